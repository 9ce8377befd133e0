/*
 * Keeps the order in which a run asks its server's addresses. An address is known by its index
 * into bases_, and left_ runs parallel to it. prefer and leave change what order gives, and next
 * works that out afresh at each call. Indexes are used unchecked, so compare the result of next
 * with size() first.
 */
#include "manifest/server_addresses.h"

#include <algorithm>

#include "log/support_log.h"

ServerAddresses::ServerAddresses(const UpdateServer& server, SupportLog* log) : log_(log)
{
    for (const ServerAddress& address : addresses_of(server))
        bases_.push_back(address.base_url);
    left_.assign(bases_.size(), false);
}

std::string ServerAddresses::shown(std::size_t k) const
{
    return without_credentials(bases_[k]);
}

std::vector<std::size_t> ServerAddresses::order() const
{
    std::vector<std::size_t> order;
    if (!left_[preferred_])
        order.push_back(preferred_);
    for (std::size_t k = 0; k < bases_.size(); ++k) {
        if (k != preferred_ && !left_[k])
            order.push_back(k);
    }
    // The preferred address may itself have been left; it is still given here, so the list is
    // never empty.
    if (order.empty())
        order.push_back(preferred_);
    return order;
}

std::size_t ServerAddresses::next(const std::vector<std::size_t>& tried) const
{
    for (const std::size_t k : order()) {
        if (std::find(tried.begin(), tried.end(), k) == tried.end())
            return k;
    }
    return bases_.size();
}

void ServerAddresses::prefer(std::size_t k)
{
    preferred_ = k;
}

void ServerAddresses::leave(std::size_t k, const std::string& why)
{
    // A sole address is neither marked nor logged, as there is no other to turn to.
    if (left_[k] || bases_.size() < 2)
        return;
    left_[k] = true;
    note(log_, "server: " + shown(k) + " is not asked again in this run: " + why);
}
