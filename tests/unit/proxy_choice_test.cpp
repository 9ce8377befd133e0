// Reading a Windows proxy configuration: which proxy an address's scheme
// gets from the list, and which hosts the bypass list sends direct.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proxy_choice.h"

namespace {

TEST(ProxyChoice, TheSchemesOwnEntryElseTheCommonOne)
{
    struct Case {
        const char* list;
        const char* scheme;
        std::optional<std::string> proxy;
    };
    const std::vector<Case> cases = {
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"http=web:80;https=secure:443", "https", "http://secure:443"},
        {"http=web:80;https=secure:443", "http", "http://web:80"},
        {"HTTPS=secure:443", "https", "http://secure:443"},
        {"ftp=files:21;plain:3128", "https", "http://plain:3128"},
        {"http=web:80", "https", std::nullopt},
        {"socks=tunnel:1080", "https", std::nullopt},
        {"first:1; second:2", "https", "http://first:1"},  // a PAC answer's list
        {"http://already:8080", "https", "http://already:8080"},
        {"", "https", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.proxy) << c.list << " for " << c.scheme;
}

TEST(ProxyChoice, TheBypassListMatchesHostsAsWindowsDoes)
{
    struct Case {
        const char* host;
        const char* list;
        bool direct;
    };
    const std::vector<Case> cases = {
        {"localhost", "<local>", true},
        {"updates.example.com", "<local>", false},
        {"updates.example.com", "*.example.com", true},
        {"UPDATES.Example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"updates.example.com", "intranet;*.example.com", true},
        {"updates.example.com", "https://updates.example.com:443", true},
        {"updates.example.com", "updates.*", true},
        {"updates.example.org", "*.example.com, 10.*", false},
        {"10.1.2.3", "*.example.com, 10.*", true},
        {"updates.example.com", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypassed(c.host, c.list), c.direct) << c.host << " against " << c.list;
}

TEST(ProxyChoice, TheTargetIsTheAddressesSchemeAndHostAlone)
{
    struct Case {
        const char* url;
        std::optional<std::pair<std::string, std::string>> target;
    };
    const std::vector<Case> cases = {
        {"https://updates.example.com/", std::pair{"https", "updates.example.com"}},
        {"HTTPS://Updates.Example.com:8443/tessel/", std::pair{"https", "updates.example.com"}},
        {"https://user:secret@updates.example.com/", std::pair{"https", "updates.example.com"}},
        {"http://[::1]:8080/", std::pair{"http", "[::1]"}},
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto target = proxy_target(c.url);
        ASSERT_EQ(target.has_value(), c.target.has_value()) << c.url;
        if (target) {
            EXPECT_EQ(target->scheme, c.target->first) << c.url;
            EXPECT_EQ(target->host, c.target->second) << c.url;
        }
    }
}

}  // namespace
