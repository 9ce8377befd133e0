/*
 * Decides which proxy, if any, a request goes through, working only on strings and asking for
 * script answers through a callback. choose_proxy reduces the URL to a lowercase scheme and host,
 * then tries the sources in turn. The first source that yields a list settles the matter:
 * proxy_for_scheme picks one entry from it, and an entry it cannot find becomes an empty address,
 * meaning direct.
 */
#include "platform/proxy_choice.h"

#include <vector>

#include "names/ascii.h"
#include "platform/curl_url.h"

namespace {

// Runs of separators yield no empty parts, so "a; b" gives "a" and "b".
std::vector<std::string> split(const std::string& text, const std::string& separators)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text) {
        if (separators.find(c) != std::string::npos) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// '*' matches any run of characters, everything else itself.
bool glob_match(const char* pattern, const char* text)
{
    for (; *pattern; ++pattern, ++text) {
        if (*pattern == '*') {
            // Tries the rest of the pattern at each remaining position, the terminating null
            // included, so a trailing '*' also matches nothing. With "*.corp" and "a.corp", the
            // first try fails at 'a' and the second matches ".corp".
            for (const char* rest = text;; ++rest) {
                if (glob_match(pattern + 1, rest))
                    return true;
                if (!*rest)
                    return false;
            }
        }
        if (!*text || *pattern != *text)
            return false;
    }
    return !*text;
}

}  // namespace

std::optional<ProxyTarget> proxy_target(const std::string& url)
{
    const ParsedUrl parsed = parse_url(url);
    if (!parsed)
        return std::nullopt;
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host)
        return std::nullopt;
    return ProxyTarget{ascii_lowercase(*scheme), ascii_lowercase(*host)};
}

std::optional<std::string> proxy_for_scheme(const std::string& list, const std::string& scheme)
{
    std::optional<std::string> plain;
    std::optional<std::string> for_scheme;
    for (const std::string& entry : split(list, "; \t")) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos) {
            if (!plain)
                plain = entry;
        } else if (ascii_lowercase(entry.substr(0, equals)) == scheme && !for_scheme) {
            for_scheme = entry.substr(equals + 1);
        }
    }
    std::optional<std::string> chosen = for_scheme ? for_scheme : plain;
    // An empty entry for the scheme, as in "https=", ends here too: it does not fall back to the
    // plain one.
    if (!chosen || chosen->empty())
        return std::nullopt;
    // Windows names HTTP proxies without a scheme; one given with "http://"
    // stays as it is.
    if (chosen->find("://") == std::string::npos)
        return "http://" + *chosen;
    return chosen;
}

bool bypassed(const std::string& host, const std::string& bypass_list)
{
    const std::string name = ascii_lowercase(host);
    for (std::string entry : split(ascii_lowercase(bypass_list), "; ,\t\r\n")) {
        if (entry == "<local>") {
            if (name.find('.') == std::string::npos)
                return true;
            continue;
        }
        const auto scheme = entry.find("://");
        if (scheme != std::string::npos)
            entry = entry.substr(scheme + 3);
        const auto port = entry.rfind(':');
        if (port != std::string::npos && entry.find(']') == std::string::npos)
            entry = entry.substr(0, port);
        if (glob_match(entry.c_str(), name.c_str()))
            return true;
    }
    return false;
}

std::optional<ProxySetting> choose_proxy(const std::string& url, const ProxySettings& settings,
                                         const PacAnswer& answer)
{
    const auto target = proxy_target(url);
    if (!target)
        return std::nullopt;
    const auto from_list = [&](const std::string& list, bool user_configured) {
        return ProxySetting{proxy_for_scheme(list, target->scheme).value_or(std::string()),
                            user_configured};
    };
    if (settings.auto_detect) {
        // An empty list is still an answer and means direct; only a missing one moves on to the
        // next source.
        if (auto list = answer(std::nullopt))
            return from_list(*list, false);
    }
    if (settings.script_url) {
        if (auto list = answer(settings.script_url))
            return from_list(*list, true);
    }
    if (settings.fixed) {
        if (settings.bypass && bypassed(target->host, *settings.bypass))
            return ProxySetting{};
        return from_list(*settings.fixed, true);
    }
    return ProxySetting{};
}
