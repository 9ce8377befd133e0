// Downloads given up for silence, and only for the server's: a machine that
// is busy for longer than the stall time (the update thread checking a
// large group, a scanner, a laptop's sleep) fails nothing; a dead connection
// is given up within the stall time however busy the others are; and an
// address whose answers stop after their headers costs one stall for the
// run, not one per wave of downloads. The tests' stall limit is 100 B/s
// for 2 s.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installation_test.h"
#include "log/support_log.h"
#include "procedure/updater.h"
#include "servers.h"

namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;

// Longer than the stall time, and than a look's usual interval.
constexpr auto hold = std::chrono::seconds(4);

class Stall : public InstallationTest {
protected:
    ScratchDir logs;
    fs::path support_log_path = logs.path() / "support.log";

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream text(read_file(support_log_path));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
    // The index of the first log line that holds `text`; the count of lines
    // when none does.
    std::size_t line_with(const std::vector<std::string>& lines, const std::string& text) const
    {
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (lines[k].find(text) != std::string::npos)
                return k;
        }
        return lines.size();
    }
    // `count` plugins of `size` bytes each, p000.dll on, and a launcher of
    // `launcher_size` bytes.
    nlohmann::json publish(int count, std::size_t size, std::size_t launcher_size = 1000)
    {
        nlohmann::json plugins = nlohmann::json::object();
        for (int k = 0; k < count; ++k) {
            const std::string name = "p" + std::to_string(1000 + k).substr(1) + ".dll";
            const std::string content = random_bytes(size, static_cast<unsigned>(k));
            tree.file("win10", "plugins/" + name, content);
            plugins[name] = digest_of(content);
        }
        const std::string launcher = random_bytes(launcher_size, 99);
        tree.file("win10", "files/launcher.exe", launcher);
        const nlohmann::json manifest = {{"launcher", {{"launcher.exe", digest_of(launcher)}}}, {"plugins", plugins}};
        tree.manifest("win10", manifest.dump());
        return plugins;
    }
    static OsServices os()
    {
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        return os;
    }
};

// The machine stops watching for longer than the stall time: between the
// launcher's group and the plugins' (the plugins' check), and in the middle
// of the plugins' downloads (the loop held in a status listener, as a
// machine that does not schedule the process holds it). The launcher takes
// a few seconds on a 40 Mbit/s line, so that the loop's last look before
// the spell still sees it, as it nearly always does on a real line.
TEST_F(Stall, AMachineBusyForLongerThanTheStallTimeFailsNothing)
{
    const struct {
        const char* name;
        bool between_groups;
    } cases[] = {{"between two groups", true}, {"in the middle of downloads", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("plugins");
        fs::remove_all("files");
        const nlohmann::json plugins = publish(20, 192 * 1024, 10 * 1024 * 1024);
        NginxServer server(served.path());
        DelayProxy line(server, Link{10, 40, std::nullopt});
        const OsServices services = os();
        bool held = false;
        status.set_listener([&](const std::string& text) {
            statuses.push_back(text);
            if (!c.between_groups && !held && text == "Downloading plugins [10%]") {
                held = true;
                std::this_thread::sleep_for(hold);
            }
        });
        SupportLog log(support_log_path.string());
        Updater updater(test_server_settings(line.base_url()), status, services, &log);
        updater.sync_group("launcher", "files/");
        if (c.between_groups)
            std::this_thread::sleep_for(hold);
        updater.sync_group("plugins", "plugins/");

        EXPECT_EQ(updater.outcome(), Updater::Outcome::updated);
        EXPECT_EQ(held, !c.between_groups);
        for (const auto& [name, digest] : plugins.items())
            EXPECT_EQ(digest_of(read_file(fs::path("plugins") / name)), digest) << name;
    }
}

// Over HTTP/1.1 each download has its connection: one goes silent after a
// few bytes while another drips slowly but steadily (above the limit) for
// several stall times. The silent one is given up long before the slow one
// ends, not once it no longer hides the silence.
TEST_F(Stall, ADeadConnectionAmongLiveOnesIsGivenUpWithinTheStallTime)
{
    const std::string dead = random_bytes(5000, 1);
    const std::string slow = random_bytes(2400, 2);
    tree.file("win10", "plugins/dead.dll", dead);
    tree.file("win10", "plugins/slow.dll", slow);
    tree.manifest("win10", nlohmann::json({{"plugins", {{"dead.dll", digest_of(dead)}, {"slow.dll", digest_of(slow)}}}})
                               .dump());
    // 2,400 bytes at 400 B/s: six seconds, three stall times.
    FaultServer server(served.path(), {{"/download/win10/plugins/dead.dll", {{"action", "stall"}, {"send", 100}}},
                                       {"/download/win10/plugins/slow.dll", {{"action", "drip"}, {"interval", 0.0025}}}});
    const OsServices services = os();
    {
        SupportLog log(support_log_path.string());
        Updater updater(test_server_settings(server.base_url()), status, services, &log);
        updater.sync_group("plugins", "plugins/");
        EXPECT_EQ(updater.outcome(), Updater::Outcome::incomplete);
    }
    EXPECT_EQ(read_file("plugins/slow.dll"), slow);
    EXPECT_FALSE(fs::exists("plugins/dead.dll"));
    const auto lines = log_lines();
    const std::size_t given_up = line_with(lines, "dead.dll: failed");
    const std::size_t arrived = line_with(lines, "slow.dll: updated");
    ASSERT_LT(given_up, lines.size());
    ASSERT_LT(arrived, lines.size());
    EXPECT_LT(given_up, arrived);
}

// The connection the launcher's group downloads on goes silent halfway and
// stays open; connections made after it serve. Given up, it is closed:
// the next group's downloads go on a new connection, not back onto the
// silent one to wait out the stall time again.
TEST_F(Stall, AConnectionGivenUpIsNotUsedAgain)
{
    const nlohmann::json plugins = publish(3, 64 * 1024, 1024 * 1024);
    H2FaultServer server(served.path(), {{"silent_after", 256 * 1024}});
    const OsServices services = os();
    {
        SupportLog log(support_log_path.string());
        Updater updater(test_server_settings(server.base_url()), status, services, &log);
        updater.sync_group("launcher", "files/");
        EXPECT_FALSE(fs::exists("files/launcher.exe"));
        updater.sync_group("plugins", "plugins/");
        EXPECT_EQ(updater.outcome(), Updater::Outcome::incomplete);
    }
    for (const auto& [name, digest] : plugins.items())
        EXPECT_EQ(digest_of(read_file(fs::path("plugins") / name)), digest) << name;
    EXPECT_THAT(log_lines(), Contains(HasSubstr("files/launcher.exe: failed: stalled")));
}

// The first address answers every download with its headers and then
// nothing. The downloads in flight then wait out one stall there and go to
// the second address; every later one goes there at once.
TEST_F(Stall, HeadersThenSilenceAtOneAddressCostsOneStallForTheRun)
{
    constexpr int count = 250;
    const nlohmann::json plugins = publish(count, 16 * 1024);
    FaultServer first(served.path(),
                      {{"/files/win10/", {{"action", "serve"}}}, {"*", {{"action", "stall"}, {"send", 0}}}});
    NginxServer second(served.path());
    UpdateServer settings = test_server_settings(first.base_url());
    settings.more_addresses.push_back({second.base_url(), std::nullopt});
    const OsServices services = os();
    {
        SupportLog log(support_log_path.string());
        Updater updater(settings, status, services, &log);
        updater.sync_group("plugins", "plugins/");
        EXPECT_EQ(updater.outcome(), Updater::Outcome::updated);
    }
    for (const auto& [name, digest] : plugins.items())
        EXPECT_EQ(digest_of(read_file(fs::path("plugins") / name)), digest) << name;
    const auto lines = log_lines();
    EXPECT_THAT(lines, Contains(HasSubstr("is not asked again in this run: stalled")));
    // At most one HTTP/2 connection's worth of downloads is in flight at
    // first (a hundred); only those were handed to the first address.
    std::size_t failed_first = 0;
    for (const std::string& line : lines) {
        if (line.find(": failed at " + first.base_url()) != std::string::npos)
            ++failed_first;
    }
    EXPECT_GT(failed_first, 0u);
    EXPECT_LE(failed_first, 100u);
}

}  // namespace
