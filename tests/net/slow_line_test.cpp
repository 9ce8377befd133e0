// Many large files on a slow line (a weak mobile link, rural DSL): every
// file arrives. Over HTTP/2 the server sends the streams largely one after
// the other, so a file at the back gets no byte for as long as the others
// take the line; that is no stall of its own, and it must not be given up.
// (The time it takes beside the line's own time is a benchmark's, not a
// test's: bench/wine_compare.py --rate-mbit.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "installation_test.h"
#include "procedure/updater.h"
#include "servers.h"

namespace {

namespace fs = std::filesystem;

class SlowLine : public InstallationTest {};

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

}  // namespace
