/*
 * Percent-encodes a name byte by byte for use in a URL path. Escape a name only once: '%' is
 * itself encoded, so "a%20b" becomes "a%2520b".
 */
#include "names/url_path.h"

#include <string_view>

std::string url_path_escape(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=@").find(c) != std::string_view::npos;
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            // The high four bits come first: byte 0x20, a space, gives "%20".
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0f];
        }
    }
    return escaped;
}
