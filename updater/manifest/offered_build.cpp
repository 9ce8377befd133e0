/*
 * Decides whether a run takes the build of itself that a manifest offers. MD5 comes first: the
 * running build and the one refused last are turned down before any version is looked at. Only a
 * signed build then also asks for signed content and a version not below its own.
 */
#include "manifest/offered_build.h"

#include <array>
#include <charconv>

#include "digest/md5.h"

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
        // A number must follow each dot: for "1.2." the next from_chars gets an empty range and
        // fails.
        at = next + 1;
    }
    // Reached when a dot follows the fourth number, as in "1.2.3.4.5".
    return std::nullopt;
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b)
{
    const auto left = parse_version(a);
    const auto right = parse_version(b);
    if (!left || !right)
        return std::nullopt;
    // Arrays compare number by number from the front, so 0.10.0 is above 0.9.5, and 1.2 equals
    // 1.2.0.0.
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
        // An equal version passes, so a signed build can move to another build of the same
        // version.
        if (!order || *order < 0)
            return OfferVerdict::lower_version;
    }
    return OfferVerdict::take;
}
