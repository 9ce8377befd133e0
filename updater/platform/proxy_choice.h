#pragma once
// Reading a Windows proxy configuration (Internet Options, WinHTTP): the
// proxy list for an address's scheme, and the bypass list. Portable, so
// that the rules are tested everywhere; os_windows.cpp asks Windows for the
// configuration and the PAC script's answer.

#include <functional>
#include <optional>
#include <string>

// The proxy the user's settings give for the server.
struct ProxySetting {
    // A libcurl proxy address; empty for a direct connection.
    std::string address;
    // The user named this proxy (a fixed one, or a PAC script at an address
    // they gave), so it may learn who they are. One that automatic
    // detection found on the network never does: anyone on a hostile
    // network can answer a WPAD lookup.
    bool user_configured = false;
};

// What a proxy is chosen by: the scheme and host name of an address.
struct ProxyTarget {
    std::string scheme;
    std::string host;
};

// The scheme and host of `url` as libcurl reads it (user name, password
// and port left out; an IPv6 address in its brackets); nothing when it is
// not an address.
std::optional<ProxyTarget> proxy_target(const std::string& url);

// The proxy to use for `scheme` ("https" or "http") from a proxy list as
// Windows gives it: "host:port", or per scheme "http=host:port;https=host:port"
// (the scheme's own entry, else the one without a scheme), or a PAC answer
// "host:port; host2:port" (the first). As a libcurl proxy address
// ("http://host:port"); nothing when the list has none for the scheme (a
// SOCKS-only list included: those are not used).
std::optional<std::string> proxy_for_scheme(const std::string& list, const std::string& scheme);

// Whether `host` is on a bypass list as Windows keeps it: entries separated
// by ';', ',' or white space, each a host name pattern with '*' wildcards
// (an optional scheme and port are ignored), compared without regard to
// case; "<local>" matches every name without a dot.
bool bypassed(const std::string& host, const std::string& bypass_list);

// The user's Internet Options, as Windows keeps them.
struct ProxySettings {
    bool auto_detect = false;              // "Automatically detect settings" (WPAD)
    std::optional<std::string> script_url; // "Use automatic configuration script"
    std::optional<std::string> fixed;      // a proxy list, as proxy_for_scheme() reads it
    std::optional<std::string> bypass;     // a bypass list, as bypassed() reads it
};

// What a PAC script answers for the address: a proxy list, or empty for a
// direct connection; nothing when there is no script or it cannot be had.
// `script_url` none: the script automatic detection finds.
using PacAnswer = std::function<std::optional<std::string>(const std::optional<std::string>& script_url)>;

// The proxy for `url` as browsers choose it from `settings`: automatic
// detection first, then the script at the address the user gave, then the
// fixed proxy unless the host is on its bypass list, else direct. A proxy
// only detection found is not the user's (no logon goes to it). Nothing
// when `url` is not an address.
std::optional<ProxySetting> choose_proxy(const std::string& url, const ProxySettings& settings,
                                         const PacAnswer& answer);
