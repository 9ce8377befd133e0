// The publisher's release cycle: a release staged for a share of the
// installations, widened, completed or halted; pruning what no recent
// manifest names; the status of a tree.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "digest/md5.h"
#include "manifest/manifest.h"
#include "publish_record.h"
#include "publish_status.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "scratch_dir.h"
#include "signing_key.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ReleaseCycle : public ::testing::Test {
protected:
    ScratchDir release;
    ScratchDir output;

    // Release `version`: a launcher and two plugins that change with it, and
    // one plugin and the settings that never do.
    void write_release(const std::string& version)
    {
        fs::remove_all(release.path() / "files");
        fs::remove_all(release.path() / "plugins");
        write_file(release.path() / "files/launcher.exe", "launcher " + version);
        write_file(release.path() / "plugins/a.dll", "a " + version);
        write_file(release.path() / "plugins/b.dll", "b " + version);
        write_file(release.path() / "plugins/same.dll", "same");
        write_file(release.path() / "plugins/settings.cfg", "defaults");
    }

    void publish(const std::string& version, std::optional<unsigned> stage = std::nullopt,
                 const ManifestSigning* signing = nullptr)
    {
        write_release(version);
        PublishOptions options{2, PublishMode::copy, signing, false, true};
        options.stage = stage;
        publish_tree(scan_release(release.path(), {"settings.cfg"}), output.path(), {"win10", "win7"}, options);
    }

    nlohmann::json manifest(const std::string& channel = "win10") const
    {
        return nlohmann::json::parse(read_file(output.path() / "files" / channel / "index.json"));
    }

    std::set<std::string> prunable(unsigned keep) const
    {
        std::set<std::string> paths;
        for (const auto& file : prunable_files(output.path(), keep))
            paths.insert(file.path);
        return paths;
    }

    static std::string object(const std::string& content) { return "objects/" + digest_of(content); }
};

TEST_F(ReleaseCycle, AStageOffersTheReleaseToAShareAndKeepsTheOneBeforeForTheRest)
{
    publish("v1");
    const nlohmann::json before = manifest();
    publish("v2", 10);
    for (const std::string channel : {"win10", "win7"}) {
        SCOPED_TRACE(channel);
        nlohmann::json staged = manifest(channel);
        ASSERT_TRUE(staged.contains("stage"));
        const nlohmann::json stage = staged["stage"];
        staged.erase("stage");
        // Builds that know no stages read the release before, and find its
        // files where they always did.
        EXPECT_EQ(staged, before);
        EXPECT_EQ(read_file(output.path() / "download" / channel / "plugins/a.dll"), "a v1");
        EXPECT_EQ(stage["percent"], 10);
        EXPECT_EQ(stage["release"]["plugins"]["a.dll"], digest_of("a v2"));
        EXPECT_TRUE(stage["release"]["objects"].is_object());
        EXPECT_EQ(read_file(output.path() / object("a v2")), "a v2");
    }
    const auto parsed = parse_manifest(read_file(output.path() / "files/win10/index.json"));
    ASSERT_TRUE(parsed && parsed->stage);
    EXPECT_EQ(parsed->stage->percent, 10u);

    // Widening keeps the salt, so every installation in the stage stays in.
    const nlohmann::json salt = manifest()["stage"]["salt"];
    publish("v2", 50);
    EXPECT_EQ(manifest()["stage"]["percent"], 50);
    EXPECT_EQ(manifest()["stage"]["salt"], salt);
    nlohmann::json widened = manifest();
    widened.erase("stage");
    EXPECT_EQ(widened, before);

    // Another release staged in its place draws another share, and still
    // keeps the release before for the others.
    publish("v3", 50);
    EXPECT_NE(manifest()["stage"]["salt"], salt);
    EXPECT_EQ(manifest()["plugins"]["a.dll"], digest_of("a v1"));

    // Publishing without --stage makes a release everyone's: completing
    // the stage, or halting it with the release before.
    publish("v3");
    EXPECT_FALSE(manifest().contains("stage"));
    EXPECT_EQ(manifest()["plugins"]["a.dll"], digest_of("a v3"));
    EXPECT_EQ(read_file(output.path() / "download/win10/plugins/a.dll"), "a v3");
}

TEST_F(ReleaseCycle, AStageWithoutAReleaseBeforeOrSignedOverAnUnsignedOneIsRefused)
{
    EXPECT_THROW(publish("v1", 10), ReleaseError);
    EXPECT_FALSE(fs::exists(output.path() / "files/win10/index.json"));
    EXPECT_FALSE(fs::exists(output.path() / "objects"));

    publish("v1");
    const SigningKey key = SigningKey::generate(output.path() / "secret.key");
    ManifestSigning signing;
    signing.key = &key;
    signing.now = 1'800'000'000;
    signing.expires = 1'900'000'000;
    try {
        publish("v2", 10, &signing);
        ADD_FAILURE() << "staged over an unsigned release";
    } catch (const ReleaseError& error) {
        EXPECT_THAT(error.what(), HasSubstr("the release before is not signed"));
    }

    // Signed over signed: the stage's files are bound as every other, and
    // the claims are the manifest's own.
    publish("v1", std::nullopt, &signing);
    publish("v2", 25, &signing);
    const nlohmann::json staged = manifest();
    EXPECT_EQ(staged["channel"], "win10");
    EXPECT_EQ(staged["blake2b"]["plugins"]["a.dll"]["size"], 4);
    EXPECT_EQ(staged["stage"]["release"]["blake2b"]["plugins"]["a.dll"]["size"], 4);
    EXPECT_FALSE(staged["stage"]["release"].contains("serial"));
    const auto parsed = parse_manifest(read_file(output.path() / "files/win10/index.json"));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->binds_every_file());
}

// Three releases with objects: what only the older ones name goes, what
// the kept publishes name (the release before a stage included) stays,
// and nothing but objects, chunk indexes and offered builds is touched.
TEST_F(ReleaseCycle, PruningRemovesOnlyWhatNoKeptPublishNames)
{
    publish("v1");
    publish("v2");
    publish("v3");
    EXPECT_EQ(prunable(1), (std::set<std::string>{object("launcher v1"), object("a v1"), object("b v1"),
                                                  object("launcher v2"), object("a v2"), object("b v2")}));
    EXPECT_EQ(prunable(2),
              (std::set<std::string>{object("launcher v1"), object("a v1"), object("b v1")}));
    EXPECT_TRUE(prunable(3).empty());

    prune_tree(output.path(), 2, prunable_files(output.path(), 2));
    // A client that read the previous manifest still finds every file.
    for (const std::string content : {"launcher v2", "a v2", "b v2", "launcher v3", "a v3", "same", "defaults"})
        EXPECT_EQ(read_file(output.path() / object(content)), content);
    EXPECT_FALSE(fs::exists(output.path() / object("a v1")));
    EXPECT_EQ(read_file(output.path() / "download/win10/plugins/a.dll"), "a v3");

    // A stage's release before is named by every publish of the stage.
    publish("v4", 50);
    publish("v4", 90);
    EXPECT_EQ(prunable(1), (std::set<std::string>{object("launcher v2"), object("a v2"), object("b v2")}));
    prune_tree(output.path(), 1, prunable_files(output.path(), 1));
    EXPECT_TRUE(prunable(1).empty());
    EXPECT_EQ(read_file(output.path() / object("a v3")), "a v3");
    EXPECT_EQ(read_file(output.path() / object("a v4")), "a v4");
}

TEST_F(ReleaseCycle, PruningRefusesWhereTheRecordDoesNotReachBackFarEnough)
{
    publish("v1");
    publish("v2");
    // A tree published before the record began: its older manifests may
    // name objects that no record shows.
    fs::remove(output.path() / publish_record_name);
    publish("v3");
    try {
        prunable_files(output.path(), 2);
        ADD_FAILURE() << "pruned by a record of one publish";
    } catch (const ReleaseError& error) {
        EXPECT_THAT(error.what(), HasSubstr("channel win10: 1 publishes recorded, fewer than the 2 to keep"));
    }
    EXPECT_EQ(prunable(1).size(), 6u);
    // A publish under way has written objects its record does not name yet.
    fs::create_directory(output.path() / ".staging-123");
    EXPECT_THROW(prunable_files(output.path(), 1), ReleaseError);
    fs::remove(output.path() / ".staging-123");
    // Once pruned, nothing older than the record is left: it is whole.
    prune_tree(output.path(), 1, prunable_files(output.path(), 1));
    EXPECT_TRUE(prunable(2).empty());
    EXPECT_EQ(read_file(output.path() / object("a v3")), "a v3");

    write_file(output.path() / publish_record_name, "{\"win10\": 3}");
    EXPECT_THROW(prunable_files(output.path(), 1), std::runtime_error);
    EXPECT_THROW(publish("v4"), std::runtime_error);
}

TEST_F(ReleaseCycle, TheStatusShowsEachChannelTheStoreAndWhatPruningFrees)
{
    publish("v1");
    publish("v2", 10);
    const std::string status = tree_status(output.path(), 1);
    EXPECT_THAT(status, HasSubstr("win10: unsigned, 5 files, 31 bytes\n"));
    EXPECT_THAT(status, HasSubstr("  stage: 10 % of the installations take 5 files, 31 bytes; the others the "
                                  "release above\n"));
    EXPECT_THAT(status, HasSubstr("win7: unsigned, 5 files, 31 bytes\n"));
    EXPECT_THAT(status, HasSubstr("objects: 8, 50 bytes\n"));
    // The release before a stage is still named: nothing to free.
    EXPECT_THAT(status, HasSubstr("prune --keep 1 would remove 0 files, 0 bytes\n"));
}

}  // namespace
