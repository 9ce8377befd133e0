// One group's downloads against real HTTPS servers on loopback, with files
// on disk checked afterwards.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "installation_test.h"
#include "log/support_log.h"
#include "names/safe_name.h"
#include "procedure/updater.h"
#include "servers.h"
#include "transfer/file_job.h"
#include "transfer/transfer_session.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Updaters that have fetched a manifest, so that the tests run the group
// download alone.
class GroupDownload : public InstallationTest {
protected:
    OsServices os;

    GroupDownload()
    {
        os.major_version = [] { return std::optional<unsigned long>(10); };
    }

    // Publishes `manifest` and returns an Updater that has fetched it from
    // `base_url`, ready to sync groups.
    std::unique_ptr<Updater> updater_for(const std::string& base_url, const nlohmann::json& manifest)
    {
        tree.manifest("win10", manifest.dump());
        auto updater = std::make_unique<Updater>(test_server_settings(base_url), status, os);
        EXPECT_NE(updater->outcome(), Updater::Outcome::not_checked);
        return updater;
    }

    // The downloads the server saw (the manifest request left out), once
    // the `expected` ones have been logged.
    static std::vector<std::string> downloads(const NginxServer& server, std::size_t expected = 0)
    {
        std::vector<std::string> paths;
        for (const auto& path : server.requests(expected + 1))
            if (path.rfind("/download/", 0) == 0)
                paths.push_back(path);
        return paths;
    }

    static std::string folder(const std::string& name) { return name; }

    static std::vector<std::string> read_lines(const fs::path& path)
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(GroupDownload, NothingPendingCreatesTheFolderAndFetchesNothing)
{
    NginxServer server(served.path());
    write_file(folder("files/launcher.exe"), "abc");
    auto updater = updater_for(server.base_url(), {{"launcher", {{"launcher.exe", digest_of("abc")}}}});
    updater->sync_group("plugins", folder("plugins/"));
    updater->sync_group("launcher", folder("files/"));

    EXPECT_TRUE(fs::is_directory(folder("plugins")));
    EXPECT_THAT(statuses, IsEmpty());
    EXPECT_THAT(downloads(server), IsEmpty());
    EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
}

struct PercentCase {
    int files;
    std::vector<std::string> percents;
};

// "Downloading plugins [N%]": N is the share of the listed files that have
// arrived, rising as they arrive, each value once, never 100.
TEST_F(GroupDownload, StatusShowsTheShareOfFilesArrived)
{
    NginxServer server(served.path());
    const std::vector<PercentCase> cases = {
        {1, {"0"}},
        {3, {"0", "33", "67"}},
        // Halves round to the even neighbour: 12.5 -> 12, 37.5 -> 38.
        {8, {"0", "12", "25", "38", "50", "62", "75", "88"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files");
        statuses.clear();
        nlohmann::json group = nlohmann::json::object();
        for (int k = 0; k < c.files; ++k) {
            const std::string name = std::to_string(c.files) + "-" + std::to_string(k) + ".dll";
            tree.file("win10", "plugins/" + name, "content of " + name);
            group[name] = digest_of("content of " + name);
        }
        auto updater = updater_for(server.base_url(), {{"plugins", group}});
        updater->sync_group("plugins", folder("plugins/"));

        std::vector<std::string> expected;
        for (const auto& percent : c.percents)
            expected.push_back("Downloading plugins [" + percent + "%]");
        EXPECT_EQ(statuses, expected);
        for (const auto& [name, digest] : group.items())
            EXPECT_EQ(read_file(folder("plugins/" + name)), "content of " + name);
        EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
    }
}

// Every file is handed to a transfer at once; behind a slow server they
// arrive one by one, and each value is shown only once that share of the
// files is in place, not when it was handed over.
TEST_F(GroupDownload, TheShareShownIsOfFilesInPlaceNotOfFilesHandedOver)
{
    constexpr int count = 5;
    nlohmann::json group = nlohmann::json::object();
    nlohmann::json rules = nlohmann::json::object();
    for (int k = 0; k < count; ++k) {
        const std::string name = "f" + std::to_string(k) + ".dll";
        tree.file("win10", "plugins/" + name, std::string(20, static_cast<char>('a' + k)));
        group[name] = digest_of(std::string(20, static_cast<char>('a' + k)));
        // File k takes about (k + 1) * 0.2 s.
        rules["/download/win10/plugins/" + name] = {{"action", "drip"}, {"interval", 0.01 * (k + 1)}};
    }
    const auto in_place = [&] {
        int found = 0;
        for (int k = 0; k < count; ++k) {
            const std::string name = folder("plugins/f" + std::to_string(k) + ".dll");
            found += fs::exists(name) && read_file(name) == std::string(20, static_cast<char>('a' + k));
        }
        return found;
    };
    std::vector<int> in_place_when_shown;
    status.set_listener([&](const std::string& text) {
        statuses.push_back(text);
        in_place_when_shown.push_back(in_place());
    });
    FaultServer server(served.path(), rules);
    auto updater = updater_for(server.base_url(), {{"plugins", group}});
    updater->sync_group("plugins", folder("plugins/"));

    EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]", "Downloading plugins [20%]",
                                      "Downloading plugins [40%]", "Downloading plugins [60%]",
                                      "Downloading plugins [80%]"));
    ASSERT_EQ(in_place_when_shown.size(), statuses.size());
    for (std::size_t k = 0; k < statuses.size(); ++k)
        EXPECT_GE(in_place_when_shown[k], static_cast<int>(k)) << statuses[k];
    EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
}

// Divided, then multiplied: 46 / 80 * 100 is 57.49999... and shows 57.
std::string percent_text(std::size_t done, std::size_t listed)
{
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", static_cast<double>(done) / static_cast<double>(listed) * 100.0);
    return "Downloading plugins [" + std::string(number) + "%]";
}

// A little of everything: tiny files, files around a buffer's size, and two
// that are digested on a thread of their own while they arrive.
std::string content_of_file(std::size_t k)
{
    const std::size_t size = k % 20 == 7 ? 2 * 1024 * 1024 + k : (k * 7919) % 300000 + 1;
    std::string content(size, '\0');
    for (std::size_t at = 0; at < size; ++at)
        content[at] = static_cast<char>((at * 131 + k * 17) >> 3);
    return content;
}

// Many files at once, as streams of one HTTP/2 connection or spread over a
// few HTTP/1.1 connections: each arrives byte for byte, and the status texts
// take the same values as one file at a time would.
TEST_F(GroupDownload, ManyFilesAtOnceArriveWholeWithTheirTextsInOrder)
{
    constexpr std::size_t count = 80;
    nlohmann::json group = nlohmann::json::object();
    for (std::size_t k = 0; k < count; ++k) {
        const std::string name = "f" + std::to_string(1000 + k) + ".dll";
        tree.file("win10", "plugins/" + name, content_of_file(k));
        group[name] = digest_of(content_of_file(k));
    }
    for (const bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1 only");
        statuses.clear();
        fs::remove_all(folder("plugins"));
        NginxServer server(served.path(), http2);
        auto updater = updater_for(server.base_url(), {{"plugins", group}});
        updater->sync_group("plugins", folder("plugins/"));

        std::vector<std::string> expected;
        for (std::size_t k = 0; k < count; ++k)
            expected.push_back(percent_text(k, count));
        EXPECT_THAT(statuses, ::testing::ElementsAreArray(expected));
        for (std::size_t k = 0; k < count; ++k)
            ASSERT_EQ(read_file(folder("plugins/f" + std::to_string(1000 + k) + ".dll")), content_of_file(k)) << k;
        EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
        EXPECT_THAT(download_leftovers(install.path()), IsEmpty());

        // One connection for everything over HTTP/2; at most six, used side
        // by side, over HTTP/1.1.
        const auto served_requests = server.served(count + 1);
        ASSERT_EQ(served_requests.size(), count + 1);
        std::set<std::uint64_t> connections;
        for (const auto& request : served_requests) {
            EXPECT_EQ(request.protocol, http2 ? "HTTP/2.0" : "HTTP/1.1") << request.path;
            EXPECT_EQ(request.range, "-") << request.path;
            connections.insert(request.connection);
        }
        if (http2) {
            EXPECT_EQ(connections.size(), 1u);
        } else {
            EXPECT_GT(connections.size(), 1u);
            EXPECT_LE(connections.size(), 6u);
        }
    }
}

// One file that fails among many fails alone: the others arrive and are
// put in place, a stalled one holds nobody up, and the texts keep their order.
TEST_F(GroupDownload, OneFailingFileAmongManyFailsAlone)
{
    constexpr std::size_t count = 24;
    nlohmann::json group = nlohmann::json::object();
    for (std::size_t k = 0; k < count; ++k) {
        const std::string name = "f" + std::to_string(1000 + k) + ".dll";
        tree.file("win10", "plugins/" + name, content_of_file(k));
        group[name] = digest_of(content_of_file(k));
    }
    const std::string failing = "/download/win10/plugins/f1011.dll";
    const std::vector<std::pair<const char*, nlohmann::json>> rules = {
        {"not found", {{"action", "status"}, {"code", 404}}},
        {"connection reset", {{"action", "reset"}, {"send", 100}}},
        {"stalled body", {{"action", "stall"}, {"send", 100}}},
        {"wrong bytes", {{"action", "replace"}, {"body", "tampered"}}},
    };
    for (const auto& [what, rule] : rules) {
        SCOPED_TRACE(what);
        statuses.clear();
        fs::remove_all(folder("plugins"));
        write_file(folder("plugins/f1011.dll"), "old");
        FaultServer server(served.path(), {{failing, rule}});
        auto updater = updater_for(server.base_url(), {{"plugins", group}});
        updater->sync_group("plugins", folder("plugins/"));

        ASSERT_EQ(statuses.size(), count);
        for (std::size_t k = 0; k < count; ++k) {
            EXPECT_EQ(statuses[k], percent_text(k, count));
            const std::string name = folder("plugins/f" + std::to_string(1000 + k) + ".dll");
            EXPECT_EQ(read_file(name), k == 11 ? std::string("old") : content_of_file(k)) << k;
        }
        EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
    }
}

// A server ends a connection after so many requests (nginx: 1,000, some
// CDNs fewer), over HTTP/2 with a GOAWAY; libcurl 7.88 can fail a request
// that meets that end before any answer ("Error in the HTTP2 framing
// layer", "Failed sending data to the peer"). Such a file is asked again
// at the same address, on another connection: none of 2,000 files fails
// against a server that ends every connection after ten requests (without
// asking again, 20 to 40 do). One whose connection is hung up before any
// answer every time is asked four times in all (libcurl itself sends a
// request again once when a reused HTTP/1.1 connection brought nothing),
// then fails alone.
TEST_F(GroupDownload, ARequestItsConnectionFailedBeforeAnyAnswerIsAskedAgain)
{
    {
        constexpr std::size_t count = 2000;
        nlohmann::json group = nlohmann::json::object();
        for (std::size_t k = 0; k < count; ++k) {
            const std::string name = "g" + std::to_string(10000 + k) + ".dat";
            const std::string content = content_of_file(k).substr(0, 512);
            tree.file("win10", "plugins/" + name, content);
            group[name] = digest_of(content);
        }
        NginxServer server(served.path(), true, 60, 10);
        auto updater = updater_for(server.base_url(), {{"plugins", group}});
        updater->sync_group("plugins", folder("plugins/"));
        EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
        for (std::size_t k = 0; k < count; ++k)
            ASSERT_EQ(read_file(folder("plugins/g" + std::to_string(10000 + k) + ".dat")),
                      content_of_file(k).substr(0, 512))
                << k;
    }
    {
        fs::remove_all(folder("plugins"));
        nlohmann::json group = nlohmann::json::object();
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string name = "h" + std::to_string(k) + ".dll";
            tree.file("win10", "plugins/" + name, content_of_file(k));
            group[name] = digest_of(content_of_file(k));
        }
        const std::string failing = "/download/win10/plugins/h2.dll";
        FaultServer server(served.path(), {{failing, {{"action", "hang_up"}}}});
        auto updater = updater_for(server.base_url(), {{"plugins", group}});
        updater->sync_group("plugins", folder("plugins/"));
        EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
        const auto requests = server.requests();
        const auto asked = std::count(requests.begin(), requests.end(), failing);
        EXPECT_GE(asked, 4);
        EXPECT_LE(asked, 8);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_EQ(fs::exists(folder("plugins/h" + std::to_string(k) + ".dll")), k != 2) << k;
    }
}

TEST_F(GroupDownload, AFileThatCannotBeOpenedIsSkippedAndNotCounted)
{
    NginxServer server(served.path());
    // "a/..." leads into a subfolder that does not exist: only the group's
    // own folder is created. It sorts first.
    nlohmann::json group = {{"a/missing-subfolder.dll", digest_of("x")}};
    for (const std::string name : {"b.dll", "c.dll", "d.dll"}) {
        tree.file("win10", "plugins/" + name, name);
        group[name] = digest_of(name);
    }
    auto updater = updater_for(server.base_url(), {{"plugins", group}});
    updater->sync_group("plugins", folder("plugins/"));

    // The file skipped never arrives: the last arrival ends the group.
    EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]", "Downloading plugins [25%]",
                                      "Downloading plugins [50%]"));
    EXPECT_EQ(read_file(folder("plugins/d.dll")), "d.dll");
    EXPECT_EQ(downloads(server, 3).size(), 3u);
    EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
}

TEST_F(GroupDownload, AdditionalFilesLandInTheFolderPluginsAlreadyMade)
{
    NginxServer server(served.path());
    tree.file("win10", "plugins/p.dll", "plugin");
    tree.file("win10", "plugins/settings.cfg", "defaults");
    write_file(folder("plugins/kept.cfg"), "the user's own");
    auto updater = updater_for(server.base_url(), {{"plugins", {{"p.dll", digest_of("plugin")}}},
                                                   {"additional", {"settings.cfg", "kept.cfg"}}});
    updater->sync_group("plugins", folder("plugins/"));
    updater->sync_group("additional", folder("plugins/"));

    EXPECT_EQ(read_file(folder("plugins/p.dll")), "plugin");
    EXPECT_EQ(read_file(folder("plugins/settings.cfg")), "defaults");
    EXPECT_EQ(read_file(folder("plugins/kept.cfg")), "the user's own");
    EXPECT_THAT(downloads(server, 2),
                ElementsAre("/download/win10/plugins/p.dll", "/download/win10/plugins/settings.cfg"));
}

TEST_F(GroupDownload, AFolderThatIsAFileFailsBeforeChangeDetection)
{
    NginxServer server(served.path());
    write_file(install / "plugins", "not a folder");
    auto updater = updater_for(server.base_url(), {{"plugins", {{"p.dll", "x"}}}});
    EXPECT_THROW(updater->sync_group("plugins", folder("plugins/")), fs::filesystem_error);
    EXPECT_THAT(downloads(server), IsEmpty());
    EXPECT_EQ(read_file(install / "plugins"), "not a folder");
}

// The server must find the file under exactly the name's bytes, whatever
// the name holds; the address carries them percent-encoded.
TEST_F(GroupDownload, NamesReachDiskAndServerByteForByte)
{
    NginxServer server(served.path());
    const std::vector<std::string> names = {"with space.dll", "\xc3\xa9t\xc3\xa9.dll", "100%.dll", "what?.dll",
                                            "hash#tag.dll", "plus+semi;.dll", "sub/dir.dll"};
    nlohmann::json group = nlohmann::json::object();
    for (const auto& name : names) {
        tree.file("win10", "plugins/" + name, "content of " + name);
        group[name] = digest_of("content of " + name);
    }
    fs::create_directories("plugins/sub");
    auto updater = updater_for(server.base_url(), {{"plugins", group}});
    updater->sync_group("plugins", folder("plugins/"));

    for (const auto& name : names)
        EXPECT_EQ(read_file(folder("plugins/" + name)), "content of " + name) << name;
    EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
}

TEST_F(GroupDownload, UnsafeNamesAreNeverRequestedOrWritten)
{
    NginxServer server(served.path());
    tree.file("win10", "ok.dll", "planted outside the group folder");
    tree.file("win10", "plugins/z.dll", "z");
    auto updater = updater_for(server.base_url(), {{"plugins", {{"../ok.dll", digest_of("planted outside the group folder")},
                                                                {"z.dll", digest_of("z")}}}});
    updater->sync_group("plugins", folder("plugins/"));

    EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]"));
    EXPECT_THAT(downloads(server, 1), ElementsAre("/download/win10/plugins/z.dll"));
    EXPECT_FALSE(fs::exists(install / "ok.dll"));
    EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
}

TEST_F(GroupDownload, DigestsAreVerifiedIgnoringCase)
{
    NginxServer server(served.path());
    tree.file("win10", "files/launcher.exe", "abc");
    auto updater = updater_for(server.base_url(), {{"launcher", {{"launcher.exe", "900150983CD24FB0D6963F7D28E17F72"}}}});
    updater->sync_group("launcher", folder("files/"));
    EXPECT_EQ(read_file(folder("files/launcher.exe")), "abc");
    EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
}

TEST_F(GroupDownload, LeftoverPartialDownloadsAreRemoved)
{
    NginxServer server(served.path());
    write_file(folder("plugins/old.dll") + std::string(partial_suffix), "half");
    write_file(folder("plugins/sub/deep.dll") + std::string(partial_suffix), "half");
    write_file(folder("plugins/keep.dll"), "kept");
    auto updater = updater_for(server.base_url(), nlohmann::json::object());
    updater->sync_group("plugins", folder("plugins/"));
    EXPECT_THAT(download_leftovers(install.path()), IsEmpty());
    EXPECT_EQ(read_file(folder("plugins/keep.dll")), "kept");
}

// Every way a download can go wrong leaves the installed file exactly as it
// was, still counts as a transfer, and makes the group incomplete. What was
// received of a file that was cut off is kept, with its record, for the
// next run to continue; anything else leaves nothing behind.
enum class Kept { no, yes, what_arrived };
struct FaultCase {
    const char* what;
    nlohmann::json rule;
    Kept kept;
};

TEST_F(GroupDownload, AFailedDownloadLeavesTheInstalledFileAsItWas)
{
    const std::string fresh(64 * 1024, 'n');
    tree.file("win10", "plugins/a.dll", fresh);
    tree.file("win10", "plugins/b.dll", "b");
    tree.file("win10", "plugins/a.cfg", "");
    const std::vector<FaultCase> cases = {
        {"not found", {{"action", "status"}, {"code", 404}}, Kept::no},
        {"server error", {{"action", "status"}, {"code", 500}}, Kept::no},
        {"redirect", {{"action", "status"}, {"code", 302}}, Kept::no},
        {"truncated body", {{"action", "truncate"}, {"send", 1000}}, Kept::yes},
        {"stalled body", {{"action", "stall"}, {"send", 1000}}, Kept::yes},
        {"drip-fed body", {{"action", "drip"}, {"interval", 0.5}}, Kept::yes},
        // A reset may reach the client before the bytes sent ahead of it.
        {"connection reset", {{"action", "reset"}, {"send", 1000}}, Kept::what_arrived},
        {"wrong bytes", {{"action", "replace"}, {"body", "tampered"}}, Kept::no},
        {"no answer at all", {{"action", "silent"}}, Kept::no},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        statuses.clear();
        fs::remove_all(folder("plugins"));
        write_file(folder("plugins/a.dll"), "old a");
        write_file(folder("plugins/b.dll"), "old b");
        FaultServer server(served.path(), {{"/download/win10/plugins/a.dll", c.rule}});
        auto updater = updater_for(server.base_url(),
                                   {{"plugins", {{"a.dll", digest_of(fresh)}, {"b.dll", digest_of("b")}}}});
        updater->sync_group("plugins", folder("plugins/"));

        EXPECT_EQ(read_file(folder("plugins/a.dll")), "old a");
        EXPECT_EQ(read_file(folder("plugins/b.dll")), "b");
        EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]", "Downloading plugins [50%]"));
        EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
        if (c.kept == Kept::yes || (c.kept == Kept::what_arrived && !download_leftovers(install.path()).empty())) {
            EXPECT_THAT(download_leftovers(install.path()), ElementsAre("a.dll.tessel-partial", "a.dll.tessel-resume"));
            const std::string kept = read_file(folder("plugins/a.dll") + std::string(partial_suffix));
            EXPECT_FALSE(kept.empty());
            EXPECT_EQ(kept, fresh.substr(0, kept.size()));
        } else {
            EXPECT_THAT(download_leftovers(install.path()), IsEmpty());
        }
    }
}

// Files without a digest ("additional") can never be checked, so what was
// received of one is never kept.
TEST_F(GroupDownload, ACutOffAdditionalFileLeavesNothingBehind)
{
    tree.file("win10", "plugins/a.cfg", std::string(5000, 'c'));
    FaultServer server(served.path(), {{"/download/win10/plugins/a.cfg", {{"action", "truncate"}, {"send", 1000}}}});
    auto updater = updater_for(server.base_url(), {{"additional", {"a.cfg"}}});
    updater->sync_group("additional", folder("plugins/"));
    EXPECT_FALSE(fs::exists(folder("plugins/a.cfg")));
    EXPECT_THAT(download_leftovers(install.path()), IsEmpty());
    EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
}

// One file never has two writers: a name listed twice is fetched twice, one
// after the other, as if the files came in order, and both count.
TEST_F(GroupDownload, ANameListedTwiceIsFetchedOnceAfterTheOther)
{
    tree.file("win10", "plugins/a.cfg", std::string(300, 'c'));
    FaultServer server(served.path(),
                       {{"/download/win10/plugins/a.cfg", {{"action", "drip"}, {"interval", 0.002}}}});
    auto updater = updater_for(server.base_url(), {{"additional", {"a.cfg", "a.cfg"}}});
    updater->sync_group("additional", folder("plugins/"));
    EXPECT_EQ(read_file(folder("plugins/a.cfg")), std::string(300, 'c'));
    EXPECT_EQ(updater->outcome(), Updater::Outcome::updated);
    EXPECT_THAT(server.requests(), ElementsAre("/files/win10/", "/download/win10/plugins/a.cfg",
                                               "/download/win10/plugins/a.cfg"));
    EXPECT_THAT(statuses, ElementsAre("Downloading additional [0%]", "Downloading additional [50%]"));
}

// A completion that throws (out of memory) while other jobs run on the loop:
// the exception leaves the wait, and the session goes on with the others,
// whose transfers write only into what their jobs own (AddressSanitizer
// checks).
TEST_F(GroupDownload, AnExceptionFromACompletionLeavesTheOtherJobsWhole)
{
    tree.file("win10", "plugins/fast.dll", "fast");
    tree.file("win10", "plugins/slow.dll", std::string(300, 's'));
    const std::string slow = "/download/win10/plugins/slow.dll";
    FaultServer server(served.path(), {{slow, {{"action", "drip"}, {"interval", 0.005}}}});
    fs::create_directory("plugins");
    CurlGlobal curl;
    TransferSession session(test_server_settings(server.base_url()));
    std::optional<DownloadOutcome> slow_outcome;
    session.submit(make_file_job({server.base_url() + slow.substr(1), "plugins/slow.dll", {}, {}}),
                   [&](const DownloadOutcome& outcome) { slow_outcome = outcome; });
    session.submit(make_file_job({server.base_url() + "download/win10/plugins/fast.dll", "plugins/fast.dll", {}, {}}),
                   [](const DownloadOutcome&) { throw std::runtime_error("no memory"); });
    EXPECT_THROW(session.wait_all(), std::runtime_error);
    EXPECT_FALSE(slow_outcome) << "the slow answer was still arriving";

    session.wait_all();
    ASSERT_TRUE(slow_outcome);
    EXPECT_TRUE(slow_outcome->updated) << slow_outcome->failure;
    EXPECT_EQ(read_file("plugins/slow.dll"), std::string(300, 's'));
    EXPECT_EQ(read_file("plugins/fast.dll"), "fast");
}

// An error page is read to its end, not cut off: over HTTP/1.1 its
// connection then serves the next request (with several addresses an
// error answer is what leads to the next one, many times a run).
TEST_F(GroupDownload, AnErrorPageLeavesItsConnectionForTheNextRequest)
{
    tree.file("win10", "plugins/b.dll", "plugin b");
    NginxServer server(served.path(), false);
    fs::create_directory("plugins");
    CurlGlobal curl;
    TransferSession session(test_server_settings(server.base_url()));
    std::vector<DownloadOutcome> outcomes;
    for (const char* name : {"a.dll", "b.dll"}) {
        session.submit(make_file_job({server.base_url() + "download/win10/plugins/" + name,
                                      std::string("plugins/") + name, {}, {}}),
                       [&](const DownloadOutcome& outcome) { outcomes.push_back(outcome); });
        session.wait_all();
    }
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].failure, "HTTP status 404");
    EXPECT_TRUE(outcomes[0].server_fault);
    EXPECT_TRUE(outcomes[1].updated) << outcomes[1].failure;
    const auto served_requests = server.served(2);
    ASSERT_EQ(served_requests.size(), 2u);
    EXPECT_EQ(served_requests[0].status, 404);
    EXPECT_EQ(served_requests[0].connection, served_requests[1].connection);
}

// A small volume (tmpfs) mounted where the test asks, unmounted with the
// object; mounting needs root, so without it the test is skipped.
class SmallVolume {
public:
    SmallVolume(const fs::path& at, const char* size)
        : at_(at), mounted_(mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::string(size)).c_str()) == 0)
    {
    }
    ~SmallVolume()
    {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_;
};

// plugins/ on a 2 MiB volume holding a 1 MiB old big.pak: the new 6 MiB
// big.pak cannot fit, the missing 30 KB a.dll can. a.dll is installed,
// big.pak keeps its old version, nothing is left behind, and the support
// log names lack of space for big.pak and nothing else for a.dll. With the
// size known the large file is refused before a byte is written; without
// it, it fills the disk first, and a.dll may fail beside it and is tried
// again at the end of the group.
TEST_F(GroupDownload, AFullDiskFailsOnlyTheFilesThatDoNotFit)
{
    const std::string big = random_bytes(6 * 1024 * 1024, 3);
    const std::string small = random_bytes(30000, 4);
    tree.file("win10", "plugins/big.pak", big);
    tree.file("win10", "plugins/a.dll", small);
    const nlohmann::json manifest = {{"plugins", {{"a.dll", digest_of(small)}, {"big.pak", digest_of(big)}}}};
    const std::string unsized = "/download/win10/plugins/big.pak";
    for (const bool size_known : {true, false}) {
        SCOPED_TRACE(size_known ? "the server says the size" : "the server sends no size");
        fs::create_directories(folder("plugins"));
        SmallVolume volume(folder("plugins"), "2m");
        if (!volume.mounted())
            GTEST_SKIP() << "mounting a small volume needs root";
        write_file(folder("plugins/big.pak"), random_bytes(1024 * 1024, 5));
        const std::string old_big = read_file(folder("plugins/big.pak"));
        std::unique_ptr<LoopbackServer> server;
        if (size_known)
            server = std::make_unique<NginxServer>(served.path());
        else
            server = std::make_unique<FaultServer>(served.path(),
                                                   nlohmann::json{{unsized, {{"action", "unsized"}}}});
        tree.manifest("win10", manifest.dump());
        ScratchDir logs;
        SupportLog log((logs.path() / "support.log").string());
        Updater updater(test_server_settings(server->base_url()), status, os, &log);
        updater.sync_group("plugins", folder("plugins/"));

        EXPECT_EQ(read_file(folder("plugins/a.dll")), small);
        EXPECT_EQ(read_file(folder("plugins/big.pak")), old_big);
        EXPECT_THAT(download_leftovers(install.path()), IsEmpty());
        EXPECT_EQ(updater.outcome(), Updater::Outcome::incomplete);
        std::vector<std::string> small_lines, big_lines;
        for (const auto& line : read_lines(logs.path() / "support.log")) {
            if (line.find("plugins/a.dll: ") != std::string::npos)
                small_lines.push_back(line);
            if (line.find("plugins/big.pak: ") != std::string::npos)
                big_lines.push_back(line);
        }
        ASSERT_FALSE(small_lines.empty());
        EXPECT_NE(small_lines.back().find(": updated"), std::string::npos) << small_lines.back();
        if (size_known) {
            EXPECT_EQ(small_lines.size(), 1u) << small_lines.front();
        }
        ASSERT_FALSE(big_lines.empty());
        for (const auto& line : big_lines)
            EXPECT_NE(line.find("failed: not enough disk space"), std::string::npos) << line;
    }
}

TEST_F(GroupDownload, AnEmptyAnswerDoesNotCountAsAnAdditionalFile)
{
    tree.file("win10", "plugins/a.cfg", "");
    FaultServer server(served.path(), nlohmann::json::object());
    auto updater = updater_for(server.base_url(), {{"additional", {"a.cfg"}}});
    updater->sync_group("additional", folder("plugins/"));
    EXPECT_FALSE(fs::exists(folder("plugins/a.cfg")));
    EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
}

}  // namespace

namespace {

// Files of several MiB are digested while they arrive, on a thread of their
// own: the right bytes are taken, and one byte off anywhere is refused.
TEST_F(GroupDownload, LargeFilesAreVerifiedWhileTheyArrive)
{
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t k = 0; k < big.size(); ++k)
        big[k] = static_cast<char>((k * 2654435761u) >> 11);
    std::string almost = big;
    almost[2 * 1024 * 1024 + 17] ^= 0x01;
    tree.file("win10", "plugins/right.dll", big);
    tree.file("win10", "plugins/wrong.dll", almost);
    write_file(folder("plugins/wrong.dll"), "old");
    NginxServer server(served.path());
    auto updater = updater_for(server.base_url(),
                               {{"plugins", {{"right.dll", digest_of(big)}, {"wrong.dll", digest_of(big)}}}});
    updater->sync_group("plugins", folder("plugins/"));

    EXPECT_EQ(read_file(folder("plugins/right.dll")), big);
    EXPECT_EQ(read_file(folder("plugins/wrong.dll")), "old");
    EXPECT_EQ(updater->outcome(), Updater::Outcome::incomplete);
    EXPECT_THAT(download_leftovers(install.path()), IsEmpty());
}

}  // namespace
