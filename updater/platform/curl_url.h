#pragma once
// Addresses read the way libcurl reads them, with its own parser.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

struct UrlCleanup {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
// A parsed address; null when the text is not one.
using ParsedUrl = std::unique_ptr<CURLU, UrlCleanup>;

// `text` parsed as libcurl would; with `guess_scheme`, also an address
// without its scheme ("user:pw@proxy:3128"), as libcurl takes a proxy.
ParsedUrl parse_url(const std::string& text, bool guess_scheme = false);

// One part of a parsed address; nothing when it has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part);
