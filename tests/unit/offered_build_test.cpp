// What a manifest's offer of the updater's own program is, and whether a
// run takes it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "manifest/offered_build.h"
#include "manifest_from.h"

namespace {

// The first is the digest offered, the second that of the running build. Both are lowercase, the
// form a parsed offer is expected to have.
const std::string md5_a = "0123456789abcdef0123456789abcdef";
const std::string md5_b = "fedcba9876543210fedcba9876543210";
const std::string blake = std::string(64, 'a');

// The offer the manifest `document` makes, as the updater reads it; throws
// std::invalid_argument when the offer is refused.
std::optional<OfferedBuild> offered_build(const nlohmann::json& document)
{
    // A document that is no manifest at all throws the same exception type from here.
    const Manifest manifest = manifest_from(document);
    if (!manifest.offer_refused.empty())
        throw std::invalid_argument(manifest.offer_refused);
    return manifest.offered;
}

// A well-formed offer without the optional "blake2b", for the tests to alter one member at a time.
// Its MD5 is md5_a in capitals, so that reading it has to change the case.
nlohmann::json offer_member()
{
    return {{"name", "tessel-updater.exe"}, {"md5", "0123456789ABCDEF0123456789ABCDEF"}, {"size", 5u},
            {"version", "0.2.0.0"}};
}

TEST(OfferedBuild, IsReadWithItsDigestAsAnAddressTakesIt)
{
    // No "updater" member means no offer, which is not an error.
    EXPECT_FALSE(offered_build(nlohmann::json::object()));
    auto manifest = nlohmann::json{{"updater", offer_member()}};
    const auto plain = offered_build(manifest);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->md5, md5_a);
    EXPECT_EQ(plain->version, "0.2.0.0");
    EXPECT_FALSE(plain->signed_content);
    // The strong digest alone turns a plain offer into a bound one; the size that goes with it is
    // the offer's own.
    manifest["updater"]["blake2b"] = blake;
    const auto bound = offered_build(manifest);
    ASSERT_TRUE(bound && bound->signed_content);
    EXPECT_EQ(bound->signed_content->strong_digest, blake);
    EXPECT_EQ(bound->signed_content->size, 5u);
}

TEST(OfferedBuild, OfAnotherFormIsRefusedSayingWhy)
{
    const struct {
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"name", "../tessel-updater.exe"}, {"name", "sub\\tessel-updater.exe"}, {"name", 7},
        {"md5", "0123"},                   {"md5", nullptr},                    {"size", -1},
        {"size", "5"},                     {"version", "2"},                    {"version", "1.2.3.4.5"},
        {"version", "1.x"},                {"version", "1.70000"},              {"blake2b", "short"},
    };
    // Each key is tried twice: with a bad value, then left out. Leaving out "blake2b" is skipped
    // the second time because the offer is valid without it.
    for (const auto& c : cases) {
        auto member = offer_member();
        member[c.key] = c.value;
        EXPECT_THROW(offered_build({{"updater", member}}), std::invalid_argument) << c.key << " " << c.value;
        member.erase(c.key);
        if (std::string(c.key) != "blake2b") {
            EXPECT_THROW(offered_build({{"updater", member}}), std::invalid_argument) << "without " << c.key;
        }
    }
    EXPECT_THROW(offered_build({{"updater", "tessel-updater.exe"}}), std::invalid_argument);
}

TEST(OfferedBuild, VersionsCompareByTheirNumbers)
{
    EXPECT_EQ(compare_versions("0.2.0", "0.2.0.0"), 0);
    EXPECT_EQ(compare_versions("0.10.0", "0.9.9.9"), 1);
    EXPECT_EQ(compare_versions("1.0", "1.0.0.1"), -1);
    EXPECT_FALSE(compare_versions("1.0", "one"));
}

// The running build is 0.2.0 with MD5 B.
TEST(OfferedBuild, ASignedBuildTakesOnlyABoundBuildOfNoLowerVersion)
{
    // `bound` gives the offer a strong digest, `signed_build` says what kind of build is judging,
    // and `refused` is the MD5 of a build turned down earlier. A build that is not signed takes
    // even a lower version; a signed one wants a bound offer and no step back. The refused digest
    // matches md5_a whatever the case of its letters, and another digest there does not stand in
    // the way.
    const struct {
        const char* version;
        bool bound;
        bool signed_build;
        const char* refused;
        OfferVerdict verdict;
    } cases[] = {
        {"0.3.0.0", false, false, "", OfferVerdict::take},
        {"0.1.0.0", false, false, "", OfferVerdict::take},  // a publisher may go back
        {"0.1.0.0", true, true, "", OfferVerdict::lower_version},
        {"0.2.0.0", true, true, "", OfferVerdict::take},  // the same version rebuilt
        {"0.3.0.0", true, true, "", OfferVerdict::take},
        {"0.3.0.0", false, true, "", OfferVerdict::not_bound},
        {"0.3.0.0", true, true, "0123456789ABCDEF0123456789ABCDEF", OfferVerdict::refused_before},
        {"0.3.0.0", true, true, "00000000000000000000000000000000", OfferVerdict::take},
    };
    for (const auto& c : cases) {
        OfferedBuild offer{"tessel-updater.exe", md5_a, 5, c.version, std::nullopt};
        if (c.bound)
            offer.signed_content = SignedContent{blake, 5};
        EXPECT_EQ(judge_offer(offer, md5_b, "0.2.0", c.signed_build, c.refused), c.verdict)
            << c.version << (c.bound ? " bound" : "") << (c.signed_build ? " signed" : "") << " " << c.refused;
    }
    // This offer is also unbound, of a lower version and refused before, yet the verdict is
    // this_build: the comparison with the running build's digest has to come ahead of the other
    // checks, and it too ignores case.
    const OfferedBuild same{"tessel-updater.exe", md5_b, 5, "0.1.0.0", std::nullopt};
    EXPECT_EQ(judge_offer(same, "FEDCBA9876543210FEDCBA9876543210", "0.2.0", true, md5_b), OfferVerdict::this_build);
}

}  // namespace
