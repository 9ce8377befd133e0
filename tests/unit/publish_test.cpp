// The publisher: the tree it writes, its stable output, and what it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

#include "md5.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class Publisher : public ::testing::Test {
protected:
    ScratchDir release;
    ScratchDir output;

    Publisher()
    {
        write_file(release.path() / "files/launcher.exe", "launcher");
        write_file(release.path() / "files/lib/core.dll", "core");
        write_file(release.path() / "plugins/b.dll", "b");
        write_file(release.path() / "plugins/A.dll", "A");
        write_file(release.path() / "plugins/settings.cfg", "defaults");
    }

    PublishReport publish(const fs::path& to, unsigned jobs = 2, PublishMode mode = PublishMode::copy)
    {
        const auto files = scan_release(release.path(), {"settings.cfg"});
        return publish_tree(files, to, {"win10", "win7"}, jobs, mode);
    }
};

TEST_F(Publisher, WritesTheManifestAndEveryFileForEachChannel)
{
    const PublishReport report = publish(output.path());
    EXPECT_EQ(report.launcher_files, 2u);
    EXPECT_EQ(report.plugin_files, 2u);
    EXPECT_EQ(report.additional_files, 1u);

    for (const std::string channel : {"win10", "win7"}) {
        const auto manifest = nlohmann::json::parse(read_file(output.path() / "files" / channel / "index.json"));
        EXPECT_EQ(manifest, nlohmann::json::parse(R"({
            "launcher": {"launcher.exe": ")" + digest_of("launcher") + R"(", "lib/core.dll": ")" +
                                                  digest_of("core") + R"("},
            "plugins": {"A.dll": ")" + digest_of("A") + R"(", "b.dll": ")" + digest_of("b") + R"("},
            "additional": ["settings.cfg"]})"));
        const fs::path download = output.path() / "download" / channel;
        EXPECT_EQ(read_file(download / "files/launcher.exe"), "launcher");
        EXPECT_EQ(read_file(download / "files/lib/core.dll"), "core");
        EXPECT_EQ(read_file(download / "plugins/b.dll"), "b");
        EXPECT_EQ(read_file(download / "plugins/settings.cfg"), "defaults");
    }
}

TEST_F(Publisher, TheSameReleaseGivesTheSameBytesWhateverTheThreads)
{
    ScratchDir again;
    publish(output.path(), 1);
    publish(again.path(), 8);
    for (const auto& entry : fs::recursive_directory_iterator(output.path())) {
        if (!entry.is_regular_file())
            continue;
        const fs::path twin = again.path() / entry.path().lexically_relative(output.path());
        EXPECT_EQ(read_file(entry.path()), read_file(twin)) << twin;
    }
    // Publishing over an earlier tree replaces it in place.
    write_file(release.path() / "plugins/b.dll", "b v2");
    publish(output.path());
    EXPECT_EQ(read_file(output.path() / "download/win7/plugins/b.dll"), "b v2");
    EXPECT_THAT(read_file(output.path() / "files/win7/index.json"), HasSubstr(digest_of("b v2")));
}

// Linking gives the same tree as copying, without a second copy of the
// bytes: the served file is the release's own.
TEST_F(Publisher, LinkingGivesTheSameTreeSharingTheReleaseFiles)
{
    ScratchDir linked;
    publish(output.path());
    publish(linked.path(), 2, PublishMode::hard_link);
    for (const auto& entry : fs::recursive_directory_iterator(output.path())) {
        if (!entry.is_regular_file())
            continue;
        const fs::path twin = linked.path() / entry.path().lexically_relative(output.path());
        EXPECT_EQ(read_file(entry.path()), read_file(twin)) << twin;
    }
    EXPECT_TRUE(fs::equivalent(linked.path() / "download/win10/plugins/b.dll", release.path() / "plugins/b.dll"));
    EXPECT_TRUE(fs::equivalent(linked.path() / "download/win7/plugins/b.dll", release.path() / "plugins/b.dll"));
    EXPECT_FALSE(fs::equivalent(output.path() / "download/win10/plugins/b.dll", release.path() / "plugins/b.dll"));
}

TEST_F(Publisher, RefusesWhatTheUpdaterCouldNotInstall)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::set<std::string> additional;
        const char* complaint;
    };
    const std::vector<Case> cases = {
        {"a Windows device name", [](const fs::path& r) { write_file(r / "plugins/aux.dll", "x"); }, {},
         "plugins/aux.dll: a name the updater refuses"},
        {"an alternate data stream", [](const fs::path& r) { write_file(r / "files/a.exe:zone", "x"); }, {},
         "files/a.exe:zone: a name the updater refuses"},
        {"an empty file", [](const fs::path& r) { write_file(r / "plugins/empty.dll", ""); }, {},
         "plugins/empty.dll: empty"},
        {"a symbolic link",
         [](const fs::path& r) { fs::create_symlink("/etc/passwd", r / "plugins/link.dll"); }, {},
         "plugins/link.dll: not a regular file"},
        {"an additional name that is not there", [](const fs::path&) {}, {"missing.cfg"},
         "plugins/missing.cfg: listed as additional but not in the release"},
        {"no files folder", [](const fs::path& r) { fs::remove_all(r / "files"); }, {}, "files: missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir spoiled;
        fs::copy(release.path(), spoiled.path(), fs::copy_options::recursive);
        c.spoil(spoiled.path());
        try {
            scan_release(spoiled.path(), c.additional);
            ADD_FAILURE() << "published anyway";
        } catch (const ReleaseError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.complaint));
        }
    }
}

}  // namespace
