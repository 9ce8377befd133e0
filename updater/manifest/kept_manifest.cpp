#include "manifest/kept_manifest.h"

#include <sstream>

#include "platform/os.h"
#include "trust/manifest_signature.h"

namespace {

constexpr const char* first_line = "tessel-manifest 1";
// Beyond any manifest the updater would take (its fetch is capped lower).
constexpr std::size_t max_kept_bytes = 32 * 1024 * 1024;

// A header value goes back to the server in a request header: nothing that
// could end the line or start another.
bool is_header_value(const std::string& text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

}  // namespace

std::string kept_manifest_path(const std::string& channel)
{
    return "tessel-manifest-" + channel.substr(0, channel.find('/')) + ".kept";
}

// The form: a first line, "NAME VALUE" lines, a blank line, then the body,
// whose size and SHA-256 the lines give.
std::optional<KeptManifest> read_kept_manifest(const std::string& path)
{
    const auto text = read_small_file(path, max_kept_bytes);
    if (!text)
        return std::nullopt;
    const auto end_of_head = text->find("\n\n");
    if (end_of_head == std::string::npos)
        return std::nullopt;
    std::istringstream head(text->substr(0, end_of_head));
    std::string line;
    if (!std::getline(head, line) || line != first_line)
        return std::nullopt;
    KeptManifest kept;
    std::string size;
    std::string sha256;
    std::string signature;
    while (std::getline(head, line)) {
        const auto space = line.find(' ');
        const std::string name = line.substr(0, space);
        const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (name == "url")
            kept.url = value;
        else if (name == "etag")
            kept.etag = value;
        else if (name == "last-modified")
            kept.last_modified = value;
        else if (name == "signature")
            signature = value;
        else if (name == "size")
            size = value;
        else if (name == "sha256")
            sha256 = value;
        else
            return std::nullopt;
    }
    kept.body = text->substr(end_of_head + 2);
    const auto signature_raw = from_base64(signature);
    if (!signature_raw || size != std::to_string(kept.body.size()) || sha256 != manifest_sha256(kept.body) ||
        kept.url.empty() || (kept.etag.empty() && kept.last_modified.empty()) || !is_header_value(kept.etag) ||
        !is_header_value(kept.last_modified))
        return std::nullopt;
    kept.signature = *signature_raw;
    return kept;
}

bool write_kept_manifest(const std::string& path, const KeptManifest& kept)
{
    if (kept.url.find('\n') != std::string::npos || !is_header_value(kept.etag) ||
        !is_header_value(kept.last_modified))
        return false;
    std::string text = std::string(first_line) + "\nurl " + kept.url + "\netag " + kept.etag + "\nlast-modified " +
                       kept.last_modified + "\nsignature " + to_base64(kept.signature) + "\nsize " +
                       std::to_string(kept.body.size()) + "\nsha256 " + manifest_sha256(kept.body) + "\n\n" +
                       kept.body;
    // Only a cache, checked whole when read: no flush to the disk.
    return write_whole_file(path, text, false);
}
