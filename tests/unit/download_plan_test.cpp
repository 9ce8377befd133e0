// The plan of a group's downloads, from the manifest and the files on disk
// alone: how each listed file is fetched, which are not (and why), and which
// leftovers of earlier runs go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manifest_from.h"
#include "scratch_dir.h"
#include "sync/download_plan.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Method = PlannedDownload::Method;

std::string record(const std::string& digest)
{
    return "tessel-resume 1\ndigest " + digest + "\nvalidator \"v\"\nend\n";
}

class DownloadPlan : public ::testing::Test {
protected:
    ScratchDir dir;
    const std::string folder = dir / "plugins/";
    const std::string big = std::string(100 * 1024, 'b');
    const std::string md5 = "0123456789abcdef0123456789abcdef";

    GroupPlan plan(const nlohmann::json& manifest, const std::string& group, bool judge_leftovers = true,
                   bool signed_manifest = false)
    {
        std::vector<PendingFile> pending;
        collect_pending(manifest_from(manifest).group(group), folder, pending);
        PlanRules rules;
        rules.judge_leftovers = judge_leftovers;
        rules.signed_manifest = signed_manifest;
        return plan_group(pending, group, folder, rules);
    }

    // The leftovers' file names, sorted.
    static std::vector<std::string> leftovers(const GroupPlan& plan)
    {
        std::vector<std::string> names;
        for (const auto& path : plan.leftovers)
            names.push_back(path.filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A download an earlier run kept is continued when its record names the
// digest still listed; kept for another digest, for a file no longer
// listed, without its record or a record without its file: it goes.
TEST_F(DownloadPlan, KeptDownloadsAreContinuedOrGo)
{
    const nlohmann::json manifest = {{"plugins", {{"kept.dll", "d1"}, {"other.dll", "d2"}}}};
    write_file(folder + "kept.dll.tessel-partial", "half");
    write_file(folder + "kept.dll.tessel-resume", record("d1"));
    write_file(folder + "other.dll.tessel-partial", "half");
    write_file(folder + "other.dll.tessel-resume", record("an older digest"));
    write_file(folder + "gone.dll.tessel-partial", "half");
    write_file(folder + "gone.dll.tessel-resume", record("d3"));
    write_file(folder + "bare.dll.tessel-partial", "half");
    write_file(folder + "lone.dll.tessel-resume", record("d4"));

    const GroupPlan plugins = plan(manifest, "plugins");
    ASSERT_EQ(plugins.downloads.size(), 2u);
    EXPECT_EQ(plugins.downloads[0].method, Method::resume);
    EXPECT_TRUE(plugins.downloads[0].kept_before);
    EXPECT_EQ(plugins.downloads[1].method, Method::whole);
    EXPECT_TRUE(plugins.downloads[1].kept_before) << "its record goes before anything is written";
    EXPECT_THAT(leftovers(plugins),
                ElementsAre("bare.dll.tessel-partial", "gone.dll.tessel-partial", "gone.dll.tessel-resume",
                            "lone.dll.tessel-resume", "other.dll.tessel-partial", "other.dll.tessel-resume"));

    // "additional" shares the folder: what "plugins" kept is not its to judge.
    const GroupPlan additional = plan({{"additional", {"a.cfg"}}}, "additional");
    EXPECT_THAT(leftovers(additional), ElementsAre("bare.dll.tessel-partial", "lone.dll.tessel-resume"));

    // A run without a manifest knows nothing of what they are for.
    EXPECT_THAT(plan(nlohmann::json(), "plugins", false).leftovers, IsEmpty());
}

// A changed file of some size installed in another version, whose chunk
// index the publisher hosts, is rebuilt from chunks; a missing, small, or
// kept one is not.
TEST_F(DownloadPlan, LargeChangedFilesWithAnIndexAreRebuiltFromChunks)
{
    write_file(folder + "big.pak", big);
    write_file(folder + "small.pak", "small");
    write_file(folder + "kept.pak", big);
    write_file(folder + "kept.pak.tessel-partial", "half");
    write_file(folder + "kept.pak.tessel-resume", record(md5));
    write_file(folder + "plain.pak", big);
    write_file(folder + "odd.pak", big);
    const nlohmann::json manifest = {
        {"plugins",
         {{"big.pak", md5}, {"small.pak", md5}, {"missing.pak", md5}, {"kept.pak", md5}, {"plain.pak", md5},
          {"odd.pak", "../x"}}},
        {"chunked", {{"plugins", {"big.pak", "small.pak", "missing.pak", "kept.pak", "odd.pak"}}}}};
    const GroupPlan plugins = plan(manifest, "plugins");
    std::vector<std::pair<std::string, Method>> methods;
    for (const auto& download : plugins.downloads)
        methods.emplace_back(download.name, download.method);
    EXPECT_THAT(methods, ElementsAre(std::pair{std::string("big.pak"), Method::delta},
                                     std::pair{std::string("kept.pak"), Method::resume},
                                     std::pair{std::string("missing.pak"), Method::whole},
                                     std::pair{std::string("odd.pak"), Method::whole},
                                     std::pair{std::string("plain.pak"), Method::whole},
                                     std::pair{std::string("small.pak"), Method::whole}));
}

// Where the manifest says the tree has objects, each file comes from the
// one its digest names; a digest no address may carry keeps the file on
// its download address, as does a tree without objects.
TEST_F(DownloadPlan, ATreeWithObjectsNamesEachFilesObject)
{
    const nlohmann::json files = {{"a.dll", md5}, {"UPPER.dll", "0123456789ABCDEF0123456789ABCDEF"},
                                  {"odd.dll", "../../etc/passwd"}, {"short.dll", "0123"}};
    const nlohmann::json additional = {"set.cfg", "other.cfg", "odd.cfg", "missing.cfg"};
    const nlohmann::json objects = {{"additional", {{"set.cfg", md5}, {"other.cfg", 7}, {"odd.cfg", "a/b"}}}};
    struct Case {
        const char* what;
        nlohmann::json objects_member;
        std::map<std::string, std::optional<std::string>> expected;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"objects",
         objects,
         {{"a.dll", md5}, {"UPPER.dll", md5}, {"odd.dll", none}, {"short.dll", none}, {"set.cfg", md5},
          {"other.cfg", none}, {"odd.cfg", none}, {"missing.cfg", none}}},
        {"objects without additional ones", nlohmann::json::object(),
         {{"a.dll", md5}, {"UPPER.dll", md5}, {"set.cfg", none}}},
        {"no objects", nullptr, {{"a.dll", none}, {"set.cfg", none}}},
        {"an objects member of another form", "objects/", {{"a.dll", none}, {"set.cfg", none}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json manifest = {{"plugins", files}, {"additional", additional}};
        if (!c.objects_member.is_null())
            manifest["objects"] = c.objects_member;
        std::map<std::string, std::optional<std::string>> found;
        for (const std::string group : {"plugins", "additional"})
            for (const auto& download : plan(manifest, group).downloads)
                found[download.name] = download.object;
        for (const auto& [name, object] : c.expected)
            EXPECT_EQ(found.at(name), object) << name;
    }
}

// Listed, but not fetched, with the reason for the log.
TEST_F(DownloadPlan, WhatCannotBeFetchedSaysWhy)
{
    fs::create_directories(folder);
    const GroupPlan plugins =
        plan({{"plugins", {{"../outside.dll", "d"}, {"missing/sub.dll", "d"}, {"fine.dll", "d"}}}}, "plugins");
    ASSERT_EQ(plugins.downloads.size(), 3u);
    EXPECT_EQ(plugins.downloads[0].skipped, "a name that would leave its folder or name no ordinary file");
    EXPECT_EQ(plugins.downloads[1].name, "fine.dll");
    EXPECT_EQ(plugins.downloads[1].skipped, "");
    EXPECT_EQ(plugins.downloads[2].skipped, "its folder does not exist");
}

// A build with keys takes each file's strong digest and size from the
// signed manifest, "additional" files included.
TEST_F(DownloadPlan, ASignedManifestGivesEveryFileItsDigestAndSize)
{
    const std::string digest(64, 'a');
    const nlohmann::json manifest = {
        {"additional", {"a.cfg"}},
        {"blake2b", {{"additional", {{"a.cfg", {{"digest", digest}, {"size", 7u}}}}}}}};
    const GroupPlan unsigned_plan = plan(manifest, "additional");
    ASSERT_EQ(unsigned_plan.downloads.size(), 1u);
    EXPECT_FALSE(unsigned_plan.downloads[0].signed_content);
    const GroupPlan signed_plan = plan(manifest, "additional", true, true);
    ASSERT_TRUE(signed_plan.downloads[0].signed_content);
    EXPECT_EQ(signed_plan.downloads[0].signed_content->strong_digest, digest);
    EXPECT_EQ(signed_plan.downloads[0].signed_content->size, 7u);
}

}  // namespace
