#include "manifest/offered_build.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <stdexcept>

#include "digest/md5.h"
#include "names/safe_name.h"

namespace {

using Version = std::array<unsigned long, 4>;

std::optional<Version> parse_version(const std::string& text)
{
    Version version{};
    std::size_t parts = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (parts < version.size()) {
        const auto [next, error] = std::from_chars(at, end, version[parts]);
        if (error != std::errc() || next == at || version[parts] > 0xffff)
            return std::nullopt;
        ++parts;
        if (next == end)
            return parts >= 2 ? std::optional<Version>(version) : std::nullopt;
        if (*next != '.')
            return std::nullopt;
        at = next + 1;
    }
    return std::nullopt;
}

const nlohmann::json& member(const nlohmann::json& offer, const char* key)
{
    const auto found = offer.find(key);
    if (found == offer.end())
        throw std::invalid_argument(std::string("its \"") + key + "\" is missing");
    return *found;
}

std::string text_member(const nlohmann::json& offer, const char* key)
{
    const nlohmann::json& value = member(offer, key);
    if (!value.is_string())
        throw std::invalid_argument(std::string("its \"") + key + "\" is not a text");
    return value.get<std::string>();
}

}  // namespace

std::optional<OfferedBuild> offered_build(const nlohmann::json& manifest)
{
    const auto found = manifest.is_object() ? manifest.find("updater") : manifest.end();
    if (!manifest.is_object() || found == manifest.end())
        return std::nullopt;
    const nlohmann::json& offer = *found;
    if (!offer.is_object())
        throw std::invalid_argument("it is not an object");
    OfferedBuild build;
    build.name = text_member(offer, "name");
    // A plain file name: it only ever goes into an address.
    if (!is_safe_name(build.name) || build.name.find_first_of("/\\") != std::string::npos)
        throw std::invalid_argument("its name is one the updater refuses");
    const auto md5 = md5_for_address(text_member(offer, "md5"));
    if (!md5)
        throw std::invalid_argument("its MD5 is not one");
    build.md5 = *md5;
    const nlohmann::json& size = member(offer, "size");
    if (!size.is_number_unsigned())
        throw std::invalid_argument("its size is not one");
    build.size = size.get<std::uint64_t>();
    build.version = text_member(offer, "version");
    if (!parse_version(build.version))
        throw std::invalid_argument("its version is not one");
    if (offer.contains("blake2b")) {
        const std::string strong = text_member(offer, "blake2b");
        if (!is_strong_digest_text(strong))
            throw std::invalid_argument("its BLAKE2b is not one");
        build.signed_content = SignedContent{strong, build.size};
    }
    return build;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b)
{
    const auto left = parse_version(a);
    const auto right = parse_version(b);
    if (!left || !right)
        return std::nullopt;
    return *left < *right ? -1 : *left == *right ? 0 : 1;
}

OfferVerdict judge_offer(const OfferedBuild& offer, const std::string& own_md5, const std::string& own_version,
                         bool signed_build, const std::string& refused_md5)
{
    if (equal_ignoring_case(offer.md5, own_md5))
        return OfferVerdict::this_build;
    if (!refused_md5.empty() && equal_ignoring_case(offer.md5, refused_md5))
        return OfferVerdict::refused_before;
    if (signed_build) {
        if (!offer.signed_content)
            return OfferVerdict::not_bound;
        // A version that cannot be compared is no proof of being newer.
        const auto order = compare_versions(offer.version, own_version);
        if (!order || *order < 0)
            return OfferVerdict::lower_version;
    }
    return OfferVerdict::take;
}
