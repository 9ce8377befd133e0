// The whole update procedure, from the manifest fetch to the launcher start,
// against real HTTPS servers on loopback and real files on disk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest/md5.h"
#include "installation_test.h"
#include "log/support_log.h"
#include "procedure/update_thread.h"
#include "procedure/updater.h"
#include "servers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Operating-system services that record what the procedure asks of them.
class UpdateProcedure : public InstallationTest {
protected:
    std::atomic<bool> running{true};

    std::optional<unsigned long> os_major = 10;
    bool launcher_starts = true;
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<std::pair<std::string, std::string>> errors_shown;

    OsServices os()
    {
        OsServices services;
        services.major_version = [this] { return os_major; };
        services.start_process = [this](const std::string& program, const std::string& dir, std::string& why) {
            why = "refused by the test";
            started.emplace_back(program, dir);
            return launcher_starts;
        };
        services.show_error = [this](const std::string& text, const std::string& caption) {
            EXPECT_TRUE(running) << "the run flag must stay set while the error is shown";
            errors_shown.emplace_back(text, caption);
        };
        return services;
    }

    void run(const UpdateServer& server) { run_update_procedure(server, status, running, os()); }

    void expect_launcher_started()
    {
        EXPECT_THAT(started, ElementsAre(std::pair<std::string, std::string>("files/launcher.exe", "files/")));
        EXPECT_FALSE(running);
    }

    // The release the tests publish: a launcher, two plugins, one additional file.
    nlohmann::json publish_release(const std::string& channel)
    {
        tree.file(channel, "files/launcher.exe", "launcher v2");
        tree.file(channel, "plugins/a.dll", "plugin a v2");
        tree.file(channel, "plugins/b.dll", "plugin b v2");
        tree.file(channel, "plugins/settings.cfg", "default settings");
        const nlohmann::json manifest = {
            {"launcher", {{"launcher.exe", digest_of("launcher v2")}}},
            {"plugins", {{"a.dll", digest_of("plugin a v2")}, {"b.dll", digest_of("plugin b v2")}}},
            {"additional", {"settings.cfg"}}};
        tree.manifest(channel, manifest.dump());
        return manifest;
    }

    // The installation as it stood before the release: up to date but for
    // plugin b, with the user's own settings.
    void install_previous_release()
    {
        write_file("files/launcher.exe", "launcher v2");
        write_file("plugins/a.dll", "plugin a v2");
        write_file("plugins/b.dll", "plugin b v1");
        write_file("plugins/settings.cfg", "the user's settings");
    }
};

TEST_F(UpdateProcedure, OneChangedPluginIsAllThatIsFetched)
{
    NginxServer server(served.path());
    publish_release("win10");
    install_previous_release();
    run(test_server_settings(server.base_url()));

    EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]", "Succesfully updated"));
    EXPECT_THAT(server.requests(2), ElementsAre("/files/win10/", "/download/win10/plugins/b.dll"));
    EXPECT_EQ(read_file("plugins/b.dll"), "plugin b v2");
    EXPECT_EQ(read_file("plugins/settings.cfg"), "the user's settings");
    expect_launcher_started();
    EXPECT_THAT(errors_shown, IsEmpty());
}

// A tree with objects, in a build without keys: each file comes from the
// object its digest names and is checked by that digest, an "additional"
// one too (its group lists no digest, the objects member does).
TEST_F(UpdateProcedure, ObjectsAreCheckedByTheDigestTheyAreNamedBy)
{
    NginxServer server(served.path());
    nlohmann::json manifest = publish_release("win10");
    manifest["objects"] = {{"additional", {{"settings.cfg", digest_of("default settings")}}}};
    tree.manifest("win10", manifest.dump());
    for (const std::string content : {"launcher v2", "plugin a v2", "plugin b v2"})
        write_file(served.path() / "objects" / digest_of(content), content);
    // Not the bytes its name says: refused, nothing installed in their place.
    write_file(served.path() / "objects" / digest_of("default settings"), "other settings");
    run(test_server_settings(server.base_url()));
    EXPECT_EQ(status.get(), "Update incomplete");
    EXPECT_EQ(read_file("plugins/a.dll"), "plugin a v2");
    EXPECT_FALSE(fs::exists("plugins/settings.cfg"));
    for (const auto& path : server.requests(5))
        EXPECT_EQ(path.rfind("/download/", 0), std::string::npos) << path;
}

TEST_F(UpdateProcedure, AFreshInstallFetchesEverythingAndASecondRunNothing)
{
    NginxServer server(served.path());
    publish_release("win10");
    run(test_server_settings(server.base_url()));

    EXPECT_THAT(statuses, ElementsAre("Downloading launcher [0%]", "Downloading plugins [0%]",
                                      "Downloading plugins [50%]", "Downloading additional [0%]",
                                      "Succesfully updated"));
    EXPECT_EQ(read_file("files/launcher.exe"), "launcher v2");
    EXPECT_EQ(read_file("plugins/settings.cfg"), "default settings");

    statuses.clear();
    const auto requests_before = server.requests(5).size();
    run(test_server_settings(server.base_url()));
    EXPECT_THAT(statuses, ElementsAre("Succesfully updated"));
    EXPECT_EQ(server.requests(requests_before + 1).size(), requests_before + 1);  // the manifest alone
}

TEST_F(UpdateProcedure, TheChannelFollowsTheOperatingSystemVersion)
{
    NginxServer server(served.path());
    publish_release("win10");
    publish_release("win7");
    for (const auto& [major, channel] : std::vector<std::pair<unsigned long, std::string>>{{6, "win7"}, {10, "win10"}, {11, "win10"}}) {
        SCOPED_TRACE(major);
        fs::remove_all("files");
        const auto seen_before = server.requests().size();
        os_major = major;
        run(test_server_settings(server.base_url()));
        const auto requests = server.requests(seen_before + 2);
        ASSERT_GE(requests.size(), seen_before + 2);
        EXPECT_EQ(requests[seen_before], "/files/" + channel + "/");
        EXPECT_EQ(requests[seen_before + 1], "/download/" + channel + "/files/launcher.exe");
    }
}

TEST_F(UpdateProcedure, EmptyManifestsUpdateNothingAndSucceed)
{
    NginxServer server(served.path());
    for (const std::string manifest : {"{}", "null", R"({"launcher":null,"other":[1,2]})"}) {
        SCOPED_TRACE(manifest);
        statuses.clear();
        started.clear();
        running = true;
        tree.manifest("win10", manifest);
        run(test_server_settings(server.base_url()));
        EXPECT_THAT(statuses, ElementsAre("Succesfully updated"));
        expect_launcher_started();
    }
}

TEST_F(UpdateProcedure, WithoutAnOperatingSystemVersionNothingIsChecked)
{
    NginxServer server(served.path());
    publish_release("win10");
    os_major = std::nullopt;
    run(test_server_settings(server.base_url()));
    EXPECT_THAT(statuses, ElementsAre("Could not check for updates"));
    EXPECT_THAT(server.requests(), IsEmpty());
    expect_launcher_started();
}

// However the manifest fails to arrive, the user is told so, the installed
// files are not touched, and the launcher still starts.
struct ManifestFault {
    const char* what;
    nlohmann::json rule;                    // for the manifest's address on the fault server
    std::string cert = "server";            // the server's certificate
    std::optional<std::string> base_url{};  // instead of the fault server's
    bool trust_platform_store = false;      // no CA bundle: the system's store
};

TEST_F(UpdateProcedure, AManifestThatCannotBeObtainedIsReportedAndNothingChanges)
{
    publish_release("win10");
    install_previous_release();
    const std::vector<ManifestFault> cases = {
        {"not found", {{"action", "status"}, {"code", 404}}},
        {"server error", {{"action", "status"}, {"code", 500}, {"body", "{}"}}},
        {"redirect", {{"action", "status"}, {"code", 302}, {"body", "{}"}}},
        {"not JSON", {{"action", "replace"}, {"body", "<html>maintenance</html>"}}},
        {"JSON with trailing bytes", {{"action", "replace"}, {"body", "{} {}"}}},
        {"a root that is an array", {{"action", "replace"}, {"body", "[]"}}},
        {"a root that is a string", {{"action", "replace"}, {"body", "\"launcher\""}}},
        {"truncated", {{"action", "truncate"}, {"send", 20}}},
        {"stalled", {{"action", "stall"}, {"send", 20}}},
        {"reset", {{"action", "reset"}, {"send", 20}}},
        {"no answer", {{"action", "silent"}}},
        {"endless (over the size cap)", {{"action", "endless"}}},
        {"unknown CA", {{"action", "serve"}}, "stranger"},
        {"self-signed", {{"action", "serve"}}, "selfsigned"},
        {"expired", {{"action", "serve"}}, "expired"},
        {"wrong host name", {{"action", "serve"}}, "wronghost"},
        {"our CA is not in the platform's store", {{"action", "serve"}}, "server", std::nullopt, true},
        {"connection refused", {{"action", "serve"}}, "server", "https://localhost:1/"},
        {"host name that does not resolve", {{"action", "serve"}}, "server", "https://updates.tessel.invalid/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        statuses.clear();
        started.clear();
        running = true;
        FaultServer server(served.path(), {{"/files/win10/", c.rule}}, c.cert);
        UpdateServer settings = test_server_settings(c.base_url.value_or(server.base_url()));
        if (c.trust_platform_store)
            settings.ca_bundle_pem.clear();
        run(settings);

        EXPECT_THAT(statuses, ElementsAre("Could not check for updates"));
        EXPECT_EQ(read_file("plugins/b.dll"), "plugin b v1");
        EXPECT_EQ(read_file("files/launcher.exe"), "launcher v2");
        expect_launcher_started();
    }
}

TEST_F(UpdateProcedure, WithTheQuickCheckAStartThatCannotCheckLeavesItsRecordAlone)
{
    install_previous_release();
    write_file("tessel-checked.txt", "what an earlier start found\n");
    CheckSettings quick;
    quick.quick = true;
    run_update_procedure(test_server_settings("https://localhost:1/"), status, running, os(), quick);
    EXPECT_THAT(statuses, ElementsAre("Could not check for updates"));
    EXPECT_EQ(read_file("tessel-checked.txt"), "what an earlier start found\n");
    expect_launcher_started();
}

TEST_F(UpdateProcedure, AGroupOfTheWrongFormEndsAloneAndIsReported)
{
    NginxServer server(served.path());
    tree.file("win10", "files/launcher.exe", "launcher");
    tree.file("win10", "plugins/extra.cfg", "extra");
    tree.manifest("win10", nlohmann::json({{"launcher", {{"launcher.exe", digest_of("launcher")}}},
                                           {"plugins", {{"a.dll", 42}}},
                                           {"additional", {"extra.cfg"}}})
                               .dump());
    run(test_server_settings(server.base_url()));

    EXPECT_THAT(statuses, ElementsAre("Downloading launcher [0%]", "Downloading additional [0%]", "Update incomplete"));
    EXPECT_EQ(read_file("files/launcher.exe"), "launcher");
    EXPECT_EQ(read_file("plugins/extra.cfg"), "extra");
    expect_launcher_started();
}

TEST_F(UpdateProcedure, AFolderThatCannotBeMadeEndsOnlyItsGroups)
{
    NginxServer server(served.path());
    publish_release("win10");
    write_file("plugins", "a file where the folder should be");
    run(test_server_settings(server.base_url()));

    EXPECT_THAT(statuses, ElementsAre("Downloading launcher [0%]", "Update incomplete"));
    EXPECT_EQ(read_file("files/launcher.exe"), "launcher v2");
    EXPECT_EQ(read_file("plugins"), "a file where the folder should be");
    expect_launcher_started();
}

TEST_F(UpdateProcedure, AFailedDownloadIsReportedAndTheOldFileKept)
{
    publish_release("win10");
    install_previous_release();
    FaultServer server(served.path(), {{"/download/win10/plugins/b.dll", {{"action", "truncate"}, {"send", 3}}}});
    run(test_server_settings(server.base_url()));

    EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]", "Update incomplete"));
    EXPECT_EQ(read_file("plugins/b.dll"), "plugin b v1");
    expect_launcher_started();
}

TEST_F(UpdateProcedure, ALauncherThatCannotStartIsReportedBeforeTheRunFlagDrops)
{
    NginxServer server(served.path());
    tree.manifest("win10", "{}");
    launcher_starts = false;
    run(test_server_settings(server.base_url()));

    EXPECT_THAT(errors_shown,
                ElementsAre(std::pair<std::string, std::string>(
                    "Process creation error\nTry restarting the process with administrator privileges", "Tessel")));
    EXPECT_THAT(statuses, ElementsAre("Succesfully updated"));
    EXPECT_FALSE(running);
}

// The platform's own process start: the launcher is found relative to our
// working directory and runs in files/.
TEST_F(UpdateProcedure, TheLauncherRunsInItsOwnFolder)
{
    write_file("files/launcher.exe", "#!/bin/sh\npwd > started-in.txt\n");
    ASSERT_EQ(chmod("files/launcher.exe", 0755), 0);
    std::string why;
    ASSERT_TRUE(system_os().start_process(launcher_program, launcher_directory, why)) << why;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists("files/started-in.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let pwd finish its line
    std::string started_in = read_file("files/started-in.txt");
    ASSERT_FALSE(started_in.empty());
    started_in.pop_back();  // the newline
    EXPECT_EQ(fs::path(started_in), fs::canonical("files"));

    EXPECT_FALSE(system_os().start_process("files/missing.exe", launcher_directory, why));
    EXPECT_FALSE(why.empty());
}

}  // namespace

namespace {

std::vector<std::string> log_lines()
{
    std::vector<std::string> lines;
    std::istringstream in(read_file("tessel-updater.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find(' ') + 1));  // without the time
    return lines;
}

// The support log: every run appended, each file with what became of it,
// and a log that cannot be written changing nothing else.
TEST_F(UpdateProcedure, TheSupportLogTellsWhatEachFileBecame)
{
    NginxServer server(served.path());
    publish_release("win10");

    // A clean fresh install names every file it put in place.
    run(test_server_settings(server.base_url()));
    for (const char* name : {"files/launcher.exe", "plugins/a.dll", "plugins/b.dll", "plugins/settings.cfg"})
        EXPECT_THAT(log_lines(), ::testing::Contains(::testing::MatchesRegex(
                                     std::string(name) + ": updated, [0-9]+ bytes received in [0-9.]+ s")));
    EXPECT_EQ(log_lines()[log_lines().size() - 2], "final status: Succesfully updated");
    fs::remove("tessel-updater.log");

    install_previous_release();
    write_file("plugins/a.dll", "plugin a v1");
    fs::remove(served.path() / "download/win10/plugins/b.dll");
    run(test_server_settings(server.base_url()));

    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("run: Tessel Updater "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("channel win10/, server " + server.base_url()));
    // The manifest has not changed since the first run, which kept it.
    EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                              "manifest: .*/files/win10/: HTTP status 304, 0 bytes, not modified: the kept copy: read"));
    EXPECT_THAT(lines, ::testing::IsSupersetOf({"launcher: 1 listed, 0 to fetch", "plugins: 2 listed, 2 to fetch",
                                                "additional: 1 listed, 0 to fetch"}));
    EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                           "plugins/a.dll: updated, 11 bytes received in [0-9.]+ s")));
    EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                           "plugins/b.dll: failed: HTTP status 404, 0 bytes received in [0-9.]+ s")));
    EXPECT_EQ(lines[lines.size() - 2], "final status: Update incomplete");
    EXPECT_EQ(lines.back(), "launcher: files/launcher.exe started");

    // The next run appends.
    run(test_server_settings(server.base_url()));
    EXPECT_GT(log_lines().size(), lines.size() + 3);
}

TEST_F(UpdateProcedure, ALogThatCannotBeWrittenChangesNothingElse)
{
    NginxServer server(served.path());
    publish_release("win10");
    fs::create_directory("tessel-updater.log");  // not a file: cannot be opened for writing
    run(test_server_settings(server.base_url()));
    EXPECT_THAT(statuses.back(), "Succesfully updated");
    EXPECT_EQ(read_file("plugins/b.dll"), "plugin b v2");
    expect_launcher_started();
}

TEST_F(UpdateProcedure, TheSupportLogIsRotatedAtOneMebibyte)
{
    NginxServer server(served.path());
    publish_release("win10");
    const std::string old(1024 * 1024 + 10, 'x');
    write_file("tessel-updater.log", old);
    run(test_server_settings(server.base_url()));
    EXPECT_EQ(read_file("tessel-updater.log.1"), old);
    EXPECT_LT(fs::file_size("tessel-updater.log"), 64 * 1024u);
    EXPECT_THAT(log_lines()[0], ::testing::StartsWith("run: "));
}

// The server's address goes to the log without any user name or password.
TEST(SupportLog, AddressesLoseTheirCredentials)
{
    EXPECT_EQ(without_credentials("https://user:secret@updates.example.com/x/"), "https://updates.example.com/x/");
    EXPECT_EQ(without_credentials("https://updates.example.com/a@b/"), "https://updates.example.com/a@b/");
    EXPECT_EQ(without_credentials("http://proxy:3128"), "http://proxy:3128");
    // Every form libcurl takes a proxy in, a bare "host:port" with credentials too.
    for (const std::string proxy : {"user:secret@proxy:3128", "http://user:secret@proxy:3128",
                                    "socks5://user:secret@proxy:1080", "user@proxy", "http://:secret@proxy:3128"})
        EXPECT_EQ(without_credentials(proxy).find("secret"), std::string::npos) << without_credentials(proxy);
    EXPECT_EQ(without_credentials("user:secret@proxy:3128").find("user"), std::string::npos);
}

}  // namespace
