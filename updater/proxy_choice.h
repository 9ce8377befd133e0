#pragma once
// Reading a Windows proxy configuration (Internet Options, WinHTTP): the
// proxy list for an address's scheme, and the bypass list. Portable, so
// that the rules are tested everywhere; os_windows.cpp asks Windows for the
// configuration and the PAC script's answer.

#include <optional>
#include <string>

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
