// The publisher's release cycle seen by installations, with nginx serving
// the tree: pruned objects are only ever ones no recent manifest names, and
// a staged release is taken by those in its share, given back when halted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "installation_test.h"
#include "manifest/kept_manifest.h"
#include "manifest/manifest_source.h"
#include "manifest/release_stage.h"
#include "procedure/update_thread.h"
#include "procedure/updater.h"
#include "publish_record.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "servers.h"
#include "signing_key.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ReleaseCycleRun : public InstallationTest {
protected:
    const SigningKey key = SigningKey::load(test_pki("signing-a.secret"));
    ScratchDir release;
    std::atomic<bool> running{true};
    std::vector<std::string> plugins{"p0.dll", "p1.dll", "p2.dll"};

    void publish(const std::string& version, std::optional<unsigned> stage = std::nullopt, bool signing = false)
    {
        fs::remove_all(release.path() / "plugins");
        write_file(release / "files/launcher.exe", "launcher " + version);
        for (const std::string& name : plugins)
            write_file(release.path() / "plugins" / name, name + " " + version);
        write_file(release / "plugins/settings.cfg", "defaults");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        ManifestSigning signed_by;
        signed_by.key = &key;
        signed_by.now = now - 60;
        signed_by.expires = now + 86400;
        PublishOptions options{1, PublishMode::copy, signing ? &signed_by : nullptr, false, true};
        options.stage = stage;
        publish_tree(scan_release(release.path(), {"settings.cfg"}), served.path(), {"win10"}, options);
    }

    std::string run(const std::string& base_url, bool signed_build = false)
    {
        UpdateServer settings = test_server_settings(base_url);
        if (signed_build)
            settings.trusted_keys = {parse_public_key(read_file(test_pki("signing-a.pub"))).value()};
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        os.start_process = [](const std::string&, const std::string&, std::string&) { return true; };
        os.show_error = [](const std::string&, const std::string&) {};
        running = true;
        statuses.clear();
        run_update_procedure(settings, status, running, os);
        return statuses.empty() ? std::string() : statuses.back();
    }

    // The release the installation holds, every file alike.
    std::string installed()
    {
        const std::string launcher = read_file("files/launcher.exe");
        const std::string version = launcher.substr(launcher.rfind(' ') + 1);
        for (const std::string& name : plugins)
            EXPECT_EQ(read_file(fs::path("plugins") / name), name + " " + version) << name;
        EXPECT_EQ(read_file("plugins/settings.cfg"), "defaults");
        return version;
    }

    // As a new installation: no files, no kept manifest (a manifest put
    // back within the same second could look unchanged to it).
    void empty_installation()
    {
        fs::remove_all("files");
        fs::remove_all("plugins");
        fs::remove(kept_manifest_path("win10/"));
    }
};

// Three releases with objects, pruned: the newest installs complete, and
// a client that read the manifest before it still finds every file while
// that publish is kept (and only then: the test would see it missing).
TEST_F(ReleaseCycleRun, APrunedTreeServesEveryManifestKept)
{
    NginxServer server(served.path());
    const fs::path manifest = served.path() / "files/win10/index.json";
    publish("v1");
    publish("v2");
    const std::string previous = read_file(manifest);
    publish("v3");
    const std::string newest = read_file(manifest);

    prune_tree(served.path(), 2, prunable_files(served.path(), 2));
    EXPECT_EQ(run(server.base_url()), text_updated);
    EXPECT_EQ(installed(), "v3");
    write_file(manifest, previous);  // as a client that fetched it just before
    empty_installation();
    EXPECT_EQ(run(server.base_url()), text_updated);
    EXPECT_EQ(installed(), "v2");

    write_file(manifest, newest);
    prune_tree(served.path(), 1, prunable_files(served.path(), 1));
    empty_installation();
    EXPECT_EQ(run(server.base_url()), text_updated);
    EXPECT_EQ(installed(), "v3");
    write_file(manifest, previous);
    empty_installation();
    EXPECT_EQ(run(server.base_url()), text_incomplete);
}

// An installation inside a stage of 99 % takes it and, when the release
// before is published again, goes back to it; one outside (1 %, the same
// release, so the same place) never leaves the release before. Signed
// and unsigned.
TEST_F(ReleaseCycleRun, AStageIsTakenWithinItsShareAndGivenBackWhenHalted)
{
    NginxServer server(served.path());
    for (const bool signing : {false, true}) {
        SCOPED_TRACE(signing ? "signed" : "unsigned");
        fs::remove_all(served.path() / "files");
        publish("v1", std::nullopt, signing);
        publish("v2", 99, signing);
        const auto stage = parse_manifest(read_file(served.path() / "files/win10/index.json"))->stage;
        ASSERT_TRUE(stage);
        // An identity whose place is within 99 % and not within 1 %.
        std::string identity;
        for (int k = 10; identity.empty(); ++k) {
            const std::string drawn = std::string(30, 'a') + std::to_string(k);
            const unsigned place = stage_place(drawn, stage->salt);
            if (place >= 100 && place < 9900)
                identity = drawn;
        }
        write_file(installation_identity_path, identity + "\n");
        EXPECT_EQ(run(server.base_url(), signing), text_updated);
        EXPECT_EQ(installed(), "v2");
        EXPECT_EQ(run(server.base_url(), signing), text_updated);
        EXPECT_EQ(installed(), "v2");
        EXPECT_THAT(read_file(support_log_path), HasSubstr("release: the stage of 99 %"));

        publish("v1", std::nullopt, signing);  // halted
        EXPECT_EQ(run(server.base_url(), signing), text_updated);
        EXPECT_EQ(installed(), "v1");

        publish("v2", 1, signing);
        EXPECT_EQ(run(server.base_url(), signing), text_updated);
        EXPECT_EQ(installed(), "v1");
        EXPECT_EQ(read_file(installation_identity_path), identity + "\n");
        fs::remove(serial_record_path);
    }
}

}  // namespace
