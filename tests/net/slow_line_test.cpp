// Many large files on a slow line (a weak mobile link, rural DSL): every
// file arrives. Over HTTP/2 the server sends the streams largely one after
// the other, so a file at the back gets no byte for as long as the others
// take the line; that is no stall of its own, and it must not be given up.
// (The time it takes beside the line's own time is a benchmark's, not a
// test's: bench/wine_compare.py --rate-mbit.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "installation_test.h"
#include "servers.h"
#include "updater.h"

namespace {

class SlowLine : public InstallationTest {};

TEST_F(SlowLine, ManyLargeFilesAllArriveThoughEachWaitsLongerThanTheStallLimit)
{
    // 24 files of 192 KiB at 4 Mbit/s: the line needs about 9 s for them,
    // and the tests' stall limit is 2 s.
    nlohmann::json plugins = nlohmann::json::object();
    std::vector<std::string> contents;
    for (int k = 0; k < 24; ++k) {
        const std::string name = "p" + std::to_string(k) + ".dll";
        contents.push_back(random_bytes(192 * 1024, static_cast<unsigned>(k)));
        tree.file("win10", "plugins/" + name, contents.back());
        plugins[name] = digest_of(contents.back());
    }
    tree.manifest("win10", nlohmann::json({{"plugins", plugins}}).dump());
    NginxServer server(served.path());
    DelayProxy line(server, Link{20, 4, std::nullopt});
    OsServices os;
    os.major_version = [] { return std::optional<unsigned long>(10); };
    Updater updater(test_server_settings(line.base_url()), status, os);
    updater.sync_group("plugins", "plugins/");
    EXPECT_EQ(updater.outcome(), Updater::Outcome::updated);
    for (int k = 0; k < 24; ++k)
        EXPECT_EQ(read_file("plugins/p" + std::to_string(k) + ".dll"), contents[static_cast<std::size_t>(k)]) << k;
}

}  // namespace
