// Many large files on a slow line (a weak mobile link, rural DSL): every
// file arrives. Over HTTP/2 the server sends the streams largely one after
// the other, so a file at the back gets no byte for as long as the others
// take the line; that is no stall of its own, and it must not be given up.
// (The time it takes beside the line's own time is a benchmark's, not a
// test's: bench/wine_compare.py --rate-mbit.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "installation_test.h"
#include "procedure/updater.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "servers.h"
#include "signing_key.h"
#include "trust/manifest_signature.h"

namespace {

namespace fs = std::filesystem;

class SlowLine : public InstallationTest {};

std::int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_F(SlowLine, ManyFilesAllArriveThoughEachWaitsForTheOthers)
{
    // On a 4 Mbit/s line: large files, each waiting longer than the tests'
    // 2 s stall limit for its first byte; and small files, which end
    // between two looks at the line's progress and must count all the same
    // (a stall limit of 20 kB/s, which the line passes 25 times over).
    const struct {
        int count;
        std::size_t size;
        long stall_bytes_per_second;
    } cases[] = {{24, 192 * 1024, 100}, {300, 8 * 1024, 20'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        fs::remove_all("plugins");
        nlohmann::json plugins = nlohmann::json::object();
        std::vector<std::string> contents;
        for (int k = 0; k < c.count; ++k) {
            const std::string name = "p" + std::to_string(k) + ".dll";
            contents.push_back(random_bytes(c.size, static_cast<unsigned>(k)));
            tree.file("win10", "plugins/" + name, contents.back());
            plugins[name] = digest_of(contents.back());
        }
        tree.manifest("win10", nlohmann::json({{"plugins", plugins}}).dump());
        NginxServer server(served.path());
        DelayProxy line(server, Link{20, 4, std::nullopt});
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        UpdateServer settings = test_server_settings(line.base_url());
        settings.limits.stall_bytes_per_second = c.stall_bytes_per_second;
        Updater updater(settings, status, os);
        updater.sync_group("plugins", "plugins/");
        EXPECT_EQ(updater.outcome(), Updater::Outcome::updated);
        for (int k = 0; k < c.count; ++k)
            EXPECT_EQ(read_file("plugins/p" + std::to_string(k) + ".dll"), contents[static_cast<std::size_t>(k)]) << k;
    }
}

// More large files than the session has file slots, on a line whose
// buffer takes all that the server sends (a deep queue in front of the
// bottleneck). Whatever the updater has asked for, the server sends at once
// into that queue; a stream it then cannot send on for its send timeout
// (5 s here, 60 s by default) it resets, be it behind the others in the
// queue or held silent by the updater (waiting for a file slot, or for the
// disk). Every file must arrive, each asked for once and sent whole: from
// a manifest that says only digests (sizes come with the answers), and
// from a signed one, which gives every size before any answer.
TEST_F(SlowLine, MoreLargeFilesThanFileSlotsAllArriveOnADeepLine)
{
    constexpr int count = 100;
    constexpr std::size_t size = 512 * 1024;
    std::vector<std::string> contents;
    ScratchDir release;
    nlohmann::json plugins = nlohmann::json::object();
    for (int k = 0; k < count; ++k) {
        const std::string name = "p" + std::to_string(k) + ".bin";
        contents.push_back(random_bytes(size, static_cast<unsigned>(k)));
        tree.file("win10", "plugins/" + name, contents.back());
        write_file(release.path() / "plugins" / name, contents.back());
        plugins[name] = digest_of(contents.back());
    }
    // A small launcher first, as in every update: its size says nothing of
    // the plugins'.
    tree.file("win10", "files/launcher.exe", "launcher");
    tree.manifest("win10",
                  nlohmann::json({{"launcher", {{"launcher.exe", digest_of("launcher")}}}, {"plugins", plugins}}).dump());
    write_file(release.path() / "files/launcher.exe", "launcher");
    ScratchDir signed_site;
    const SigningKey key = SigningKey::load(test_pki("signing-a.secret"));
    ManifestSigning signing;
    signing.key = &key;
    signing.now = now() - 60;
    signing.expires = now() + 86400;
    publish_tree(scan_release(release.path(), {}), signed_site.path(), {"win10"},
                 {1, PublishMode::copy, &signing, false, false});
    for (const bool signed_manifest : {false, true}) {
        SCOPED_TRACE(signed_manifest ? "signed" : "digests only");
        fs::remove_all("plugins");
        NginxServer server(signed_manifest ? signed_site.path() : served.path(), true, 5);
        // 20 Mbit/s: the 50 MiB take about 21 s, four times the send
        // timeout; the line holds up to 64 MiB of the connection on its way.
        DelayProxy line(server, Link{20, 20, std::nullopt, 64 * 1024});
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        UpdateServer settings = test_server_settings(line.base_url());
        if (signed_manifest)
            settings.trusted_keys = {parse_public_key(read_file(test_pki("signing-a.pub"))).value()};
        // A file that waits its turn is no stall; only a reset ends one here.
        settings.limits.stall_seconds = 60;
        Updater updater(settings, status, os);
        updater.sync_group("launcher", "files/");
        updater.sync_group("plugins", "plugins/");
        EXPECT_EQ(updater.outcome(), Updater::Outcome::updated);
        for (int k = 0; k < count; ++k) {
            const fs::path file = "plugins/p" + std::to_string(k) + ".bin";
            EXPECT_TRUE(fs::exists(file) && read_file(file) == contents[static_cast<std::size_t>(k)]) << file;
        }
        std::size_t files_served = 0;
        for (const ServedRequest& request : server.served(count)) {
            if (request.path.find("/plugins/") == std::string::npos)
                continue;
            ++files_served;
            EXPECT_EQ(request.body_bytes, size) << request.path;
        }
        EXPECT_EQ(files_served, static_cast<std::size_t>(count));
    }
}

}  // namespace
