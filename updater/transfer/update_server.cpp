/*
 * Lists a server's addresses in order of preference and finds the proxy for a request by matching
 * its URL against their bases.
 */
#include "transfer/update_server.h"

std::vector<ServerAddress> addresses_of(const UpdateServer& server)
{
    std::vector<ServerAddress> addresses{{server.base_url, server.proxy}};
    addresses.insert(addresses.end(), server.more_addresses.begin(), server.more_addresses.end());
    return addresses;
}

const std::optional<ProxySetting>& proxy_for_request(const UpdateServer& server, const std::string& url)
{
    // The longest base that the address starts with: one base may lie
    // under another ("https://cdn/" and "https://cdn/mirror/").
    const std::optional<ProxySetting>* chosen = &server.proxy;
    std::size_t longest = url.rfind(server.base_url, 0) == 0 ? server.base_url.size() : 0;
    for (const ServerAddress& address : server.more_addresses) {
        // Strictly longer, so among equal bases the earlier one keeps its proxy. The result refers
        // into `server` and must not outlive it.
        if (address.base_url.size() > longest && url.rfind(address.base_url, 0) == 0) {
            longest = address.base_url.size();
            chosen = &address.proxy;
        }
    }
    return *chosen;
}
