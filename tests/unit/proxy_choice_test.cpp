// Reading a Windows proxy configuration: which proxy an address's scheme
// gets from the list, and which hosts the bypass list sends direct.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/proxy_choice.h"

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

// Where the proxy comes from decides whether the user's logon may go to it:
// one automatic detection found on the network never gets it.
TEST(ProxyChoice, OnlyAProxyTheUserSetMayLearnWhoTheyAre)
{
    struct Case {
        const char* what;
        ProxySettings settings;
        std::optional<std::string> detected;  // what a WPAD script answers
        std::optional<std::string> scripted;  // what the user's script answers
        std::string address;
        bool user_configured;
    };
    ProxySettings detect_only;
    detect_only.auto_detect = true;
    ProxySettings everything = detect_only;
    everything.script_url = "http://wpad.corp/proxy.pac";
    everything.fixed = "fixed.corp:3128";
    everything.bypass = "<local>";
    ProxySettings fixed_only;
    fixed_only.fixed = "fixed.corp:3128";
    ProxySettings bypassing = fixed_only;
    bypassing.bypass = "*.example.com";
    const std::vector<Case> cases = {
        {"found by automatic detection", detect_only, "rogue:8080", std::nullopt, "http://rogue:8080", false},
        {"detection before the user's script", everything, "rogue:8080", "corp:8080", "http://rogue:8080", false},
        {"the user's script", everything, std::nullopt, "corp:8080", "http://corp:8080", true},
        {"the user's fixed proxy", everything, std::nullopt, std::nullopt, "http://fixed.corp:3128", true},
        {"a fixed proxy alone", fixed_only, std::nullopt, std::nullopt, "http://fixed.corp:3128", true},
        {"the host on the bypass list", bypassing, std::nullopt, std::nullopt, "", false},
        {"detection answers direct", detect_only, "", std::nullopt, "", false},
        {"nothing set", ProxySettings{}, std::nullopt, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = choose_proxy("https://updates.example.com/", c.settings,
                                         [&](const std::optional<std::string>& script_url) {
                                             return script_url ? c.scripted : c.detected;
                                         });
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->address, c.address);
        EXPECT_EQ(chosen->user_configured, c.user_configured);
    }
}

}  // namespace
