#pragma once
// How to reach the update server, and how long to wait for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy_choice.h"
#include "trust/manifest_signature.h"

// Bounds that keep a silent or hostile server from holding the update (and
// with it the launcher start) forever, or from filling memory.
struct TransferLimits {
    // Time to set up a connection, TLS included. Generous for slow links, yet
    // short enough that an unreachable server is given up while the user
    // still watches the splash screen.
    long connect_timeout_ms = 20'000;
    // A transfer is abandoned when the connection it waits on (or, before
    // it has one, the session as a whole) brings fewer than this many bytes
    // per second for `stall_seconds`; never because other transfers on a
    // busy connection took the line first. 100 B/s is far below any link
    // worth waiting on, so only stalled or drip-fed connections hit it.
    long stall_bytes_per_second = 100;
    long stall_seconds = 30;
    // The manifest is small and held in memory: cap its size and its total time.
    long manifest_timeout_ms = 120'000;
    std::size_t manifest_max_bytes = 16 * 1024 * 1024;
    // Downloads in flight at once, at most. The session keeps in flight
    // what the line can serve in a short while (flight_window.h): a few
    // large files on a slow line; many small files far away, first as many
    // as one HTTP/2 connection takes (a second one costs another TLS set-up
    // far away) and more, on further connections (libcurl opens up to six),
    // only while round trips set the pace. Small downloads stay in memory
    // and larger ones share 64 open files, so neither files nor memory grow
    // with this.
    long max_parallel_transfers = 256;
};


// One more address that serves the same tree, and the proxy that reaches it.
struct ServerAddress {
    // Base address, ending in "/".
    std::string base_url;
    std::optional<ProxySetting> proxy;
};

struct UpdateServer {
    // Base address, ending in "/"; the endpoints are appended to it. The
    // preferred one of the server's addresses.
    std::string base_url;
    // PEM certificates to trust for the server instead of the platform's
    // store; empty means the platform's store.
    std::string ca_bundle_pem;
    // The keys one of which must have signed every manifest; empty: the
    // manifest is taken unsigned and no signature is asked for.
    std::vector<PublicKey> trusted_keys;
    // The proxy to use; nothing for libcurl's defaults (the proxy
    // environment variables). Taken from the user's settings where the
    // platform has them.
    std::optional<ProxySetting> proxy;
    // Further addresses serving the same tree (a second CDN, the origin),
    // asked in this order when the ones before fail; none by default.
    std::vector<ServerAddress> more_addresses;
    TransferLimits limits;
};

// Every address of `server`, the preferred one first.
std::vector<ServerAddress> addresses_of(const UpdateServer& server);

// The proxy for a request to `url`: the one of the address it lies under
// (the preferred address's when it lies under none).
const std::optional<ProxySetting>& proxy_for_request(const UpdateServer& server, const std::string& url);
