// A release offered to a share of the installations first: the stage as
// the manifest gives it, the share an installation falls in, and the
// release it takes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "log/support_log.h"
#include "manifest/manifest.h"
#include "manifest/release_stage.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string digest_v1(32, '1');
const std::string digest_v2(32, '2');

// A manifest whose own release has launcher.exe at v1 and whose stage
// (`stage`, the member's text) may offer another.
std::string manifest_with(const std::string& stage)
{
    return R"({"launcher": {"launcher.exe": ")" + digest_v1 + R"("}, "serial": 7, "channel": "win10", "stage": )" +
           stage + "}";
}

std::string sound_stage(unsigned percent, const std::string& salt = "release-2")
{
    return R"({"percent": )" + std::to_string(percent) + R"(, "salt": ")" + salt +
           R"(", "release": {"launcher": {"launcher.exe": ")" + digest_v2 + R"("}, "objects": {}}})";
}

TEST(ReleaseStage, TheManifestOffersAStageOnlyInItsOwnForm)
{
    struct Case {
        const char* what;
        std::string stage;
        const char* refused;  // empty: a stage
    };
    const std::vector<Case> cases = {
        {"sound", sound_stage(10), ""},
        {"the smallest share", sound_stage(1), ""},
        {"the largest share", sound_stage(99), ""},
        {"no share at all", sound_stage(0), "\"percent\""},
        {"everyone: a release without a stage says so", sound_stage(100), "\"percent\""},
        {"a share that is not a whole number", R"({"percent": 10.5, "salt": "s", "release": {}})", "\"percent\""},
        {"a negative share", R"({"percent": -5, "salt": "s", "release": {}})", "\"percent\""},
        {"no salt", R"({"percent": 10, "release": {}})", "\"salt\""},
        {"an empty salt", R"({"percent": 10, "salt": "", "release": {}})", "\"salt\""},
        {"no release", R"({"percent": 10, "salt": "s"})", "\"release\""},
        {"a release that is a list", R"({"percent": 10, "salt": "s", "release": []})", "\"release\""},
        {"not an object", R"("everyone")", "not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto manifest = parse_manifest(manifest_with(c.stage));
        ASSERT_TRUE(manifest);
        // The manifest's own release is read whatever its stage says.
        ASSERT_EQ(manifest->launcher.entries.size(), 1u);
        EXPECT_EQ(manifest->launcher.entries[0].md5, digest_v1);
        if (*c.refused == '\0') {
            ASSERT_TRUE(manifest->stage);
            EXPECT_TRUE(manifest->stage_refused.empty());
            ASSERT_EQ(manifest->stage->release->launcher.entries.size(), 1u);
            EXPECT_EQ(manifest->stage->release->launcher.entries[0].md5, digest_v2);
            EXPECT_TRUE(manifest->stage->release->objects);
        } else {
            EXPECT_FALSE(manifest->stage);
            EXPECT_THAT(manifest->stage_refused, HasSubstr(c.refused));
        }
    }
}

TEST(ReleaseStage, ASignedManifestMustBindTheStagesFilesToo)
{
    const std::string bound_v1 = R"("blake2b": {"launcher": {"launcher.exe": {"digest": ")" + std::string(64, 'a') +
                                 R"(", "size": 3}}})";
    const auto unbound = parse_manifest(R"({"launcher": {"launcher.exe": ")" + digest_v1 + R"("}, )" + bound_v1 +
                                        R"(, "stage": )" + sound_stage(10) + "}");
    ASSERT_TRUE(unbound && unbound->stage);
    EXPECT_TRUE(unbound->launcher.bound);
    EXPECT_FALSE(unbound->binds_every_file());
}

// The identities of `count` installations, each in its own folder of
// `root`, as their first start makes them.
std::vector<std::string> identities(const fs::path& root, int count)
{
    std::vector<std::string> made;
    for (int k = 0; k < count; ++k) {
        const auto identity = installation_identity((root / ("installation-" + std::to_string(k))).string());
        EXPECT_TRUE(identity);
        made.push_back(identity.value_or(""));
    }
    return made;
}

bool in_stage(const std::string& identity, const std::string& salt, unsigned percent)
{
    return stage_place(identity, salt) < percent * (stage_places / 100);
}

// The shares are counted over identities of a fixed list, so that the
// figures are the same at every run; the place spreads any identities
// alike, drawn ones included.
TEST(ReleaseStage, TenThousandInstallationsDrawATenthAndEachReleaseAnother)
{
    std::size_t first = 0;
    std::size_t second = 0;
    std::size_t both = 0;
    for (int k = 0; k < 10000; ++k) {
        const std::string identity = digest_of("installation " + std::to_string(k));
        const bool in_first = in_stage(identity, "release-1", 10);
        const bool in_second = in_stage(identity, "release-2", 10);
        first += in_first;
        second += in_second;
        both += in_first && in_second;
        // Widening a stage only adds installations.
        if (in_first) {
            EXPECT_TRUE(in_stage(identity, "release-1", 20));
        }
    }
    // The figures themselves, for --gtest_output.
    RecordProperty("in_first_stage_of_10_percent", static_cast<int>(first));
    RecordProperty("in_second_stage_of_10_percent", static_cast<int>(second));
    RecordProperty("in_both", static_cast<int>(both));
    EXPECT_GE(first, 900u);
    EXPECT_LE(first, 1100u);
    EXPECT_GE(second, 900u);
    EXPECT_LE(second, 1100u);
    // Independent shares overlap by about 10 % of 10 %, not by 10 %.
    EXPECT_GE(both, 50u);
    EXPECT_LE(both, 150u);
}

TEST(ReleaseStage, TenThousandInstallationsKeepTheirIdentityOverTenStarts)
{
    ScratchDir root;
    const std::vector<std::string> made = identities(root.path(), 10000);
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
    // Nine more starts of each installation read what the first one kept.
    for (int start = 2; start <= 10; ++start) {
        const std::vector<std::string> again = identities(root.path(), 10000);
        ASSERT_EQ(again, made) << "start " << start;
    }
}

TEST(ReleaseStage, AnIdentityIsKeptWholeAndOneThatIsNotOneIsMadeAgain)
{
    ScratchDir dir;
    const std::string path = dir / "tessel-installation.id";
    const auto made = installation_identity(path);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(read_file(path), *made + "\n");
    EXPECT_EQ(installation_identity(path), made);

    for (const std::string& torn : {std::string(""), made->substr(0, 20), std::string(32, 'G'), *made + *made}) {
        write_file(path, torn);
        const auto remade = installation_identity(path);
        ASSERT_TRUE(remade);
        EXPECT_NE(*remade, torn);
        EXPECT_EQ(read_file(path), *remade + "\n");
    }
    // Two installations never share one.
    ScratchDir other;
    EXPECT_NE(installation_identity(other / "tessel-installation.id"), installation_identity(path));
}

class TakingARelease : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string identity_path = dir / "tessel-installation.id";
    std::string log_path = dir / "support.log";

    // The launcher's digest in the release taken, and what the log says of it.
    std::pair<std::string, std::string> take(const std::string& manifest_text)
    {
        auto manifest = parse_manifest(manifest_text);
        EXPECT_TRUE(manifest);
        fs::remove(log_path);
        std::string taken;
        {
            SupportLog log(log_path);
            const Manifest release = take_release(std::move(*manifest), identity_path, &log);
            EXPECT_FALSE(release.stage);
            EXPECT_EQ(release.serial, 7u);
            EXPECT_EQ(release.channel, "win10");
            taken = release.launcher.entries.at(0).md5.value_or("");
        }
        return {taken, fs::exists(log_path) ? read_file(log_path) : std::string()};
    }
};

TEST_F(TakingARelease, AnInstallationWithinTheShareTakesTheStageAndOneOutsideTheReleaseBefore)
{
    const std::string identity = installation_identity(identity_path).value();
    // A salt that puts this installation at each side of a stage of 50 %.
    std::string inside;
    std::string outside;
    for (int k = 0; inside.empty() || outside.empty(); ++k) {
        const std::string salt = "release-" + std::to_string(k);
        (in_stage(identity, salt, 50) ? inside : outside) = salt;
    }
    const auto [taken, said] = take(manifest_with(sound_stage(50, inside)));
    EXPECT_EQ(taken, digest_v2);
    EXPECT_THAT(said, HasSubstr("release: the stage of 50 %: this installation's place, "));
    EXPECT_THAT(said, HasSubstr(" %, is within it"));

    const auto [kept, said_outside] = take(manifest_with(sound_stage(50, outside)));
    EXPECT_EQ(kept, digest_v1);
    EXPECT_THAT(said_outside, HasSubstr("release: the one before the stage: this installation's place, "));
    EXPECT_THAT(said_outside, HasSubstr("is outside the stage of 50 %"));
}

TEST_F(TakingARelease, AStageThatIsNotOneOrAnIdentityThatCannotBeKeptLeavesTheReleaseBefore)
{
    const auto [taken, said] = take(manifest_with(sound_stage(100)));
    EXPECT_EQ(taken, digest_v1);
    EXPECT_THAT(said, HasSubstr("the manifest's \"stage\" is not one: its \"percent\""));

    // The identity cannot be written: a choice made without it could flip
    // at the next start.
    identity_path = dir / "no-such-folder/tessel-installation.id";
    const auto [unkept, said_unkept] = take(manifest_with(sound_stage(99)));
    EXPECT_EQ(unkept, digest_v1);
    EXPECT_THAT(said_unkept, HasSubstr("can be neither read nor kept"));
}

}  // namespace
