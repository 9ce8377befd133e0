/*
 * Wraps libcurl's URL parser in owning types: parse_url() yields a handle, null on failure, from
 * which url_part() copies single parts.
 */
#include "platform/curl_url.h"

namespace {

struct TextFree {
    void operator()(char* text) const noexcept { curl_free(text); }
};

}  // namespace

ParsedUrl parse_url(const std::string& text, bool guess_scheme)
{
    ParsedUrl url(curl_url());
    const unsigned int flags = guess_scheme ? CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME : CURLU_NON_SUPPORT_SCHEME;
    if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK)
        url.reset();
    return url;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocated this string; the owner frees it even if copying it into the result throws.
    const std::unique_ptr<char, TextFree> owned(text);
    return std::string(text);
}
