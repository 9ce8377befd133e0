// The program bringing itself up to date: a build the publisher names is
// fetched once the launcher has started, tried with its self-test and put
// in place of the exe, against nginx on loopback and real files. The
// system's self-test is played by the test: a build "fails" or "hangs" by
// what its bytes say.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "installation_test.h"
#include "manifest/manifest_source.h"
#include "procedure/self_test_check.h"
#include "procedure/update_thread.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "self_update/self_test_exchange.h"
#include "servers.h"
#include "signing_key.h"
#include "trust/manifest_signature.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* exe = "tessel-updater.exe";
const std::string running_build = "build 0.2.0";

std::int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The files in the installation folder itself, but for the log and the
// kept manifest.
std::vector<std::string> installation_files()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "tessel-updater.log" && name.rfind("tessel-manifest-", 0) != 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string log_text()
{
    return read_file("tessel-updater.log");
}

class SelfUpdate : public InstallationTest {
protected:
    ScratchDir release;
    ScratchDir builds;
    NginxServer server{served.path()};
    const SigningKey key = SigningKey::load(test_pki("signing-a.secret"));
    std::atomic<bool> running{true};
    std::atomic<bool> window_wanted{true};
    // What the run asked of the system, in order.
    std::vector<std::string> calls;

    SelfUpdate()
    {
        write_file(release / "files/launcher.exe", "launcher");
        write_file("files/launcher.exe", "launcher");
        write_file(exe, running_build);
    }

    // Publishes the release with `bytes` as the updater build of `version`
    // (into `into`, when given, in place of the tree `server` serves).
    void publish(const std::string& bytes, const std::string& version, bool signing = false, bool objects = false,
                 const fs::path& into = {})
    {
        write_file(builds / exe, bytes);
        published_version = version;
        ManifestSigning sign;
        sign.key = &key;
        sign.now = now();
        sign.expires = now() + 86400;
        PublishOptions options;
        options.signing = signing ? &sign : nullptr;
        options.objects = objects;
        options.updater = UpdaterBuild{builds / exe, exe, version};
        publish_tree(scan_release(release.path(), {}), into.empty() ? served.path() : into, {"win10"}, options);
    }

    std::string run(bool keys = false, const std::string& base_url = {})
    {
        UpdateServer settings = test_server_settings(base_url.empty() ? server.base_url() : base_url);
        for (const std::string& address : more_addresses)
            settings.more_addresses.push_back({address, std::nullopt});
        if (keys)
            settings.trusted_keys = {parse_public_key(read_file(test_pki("signing-a.pub"))).value()};
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        os_of_10.major_version = os.major_version;
        os.start_process = [this](const std::string& program, const std::string&, std::string&) {
            calls.push_back("start " + program);
            return true;
        };
        os.show_error = [](const std::string&, const std::string&) {};
        if (hand_over)
            os.hand_over = [this](const std::string& program, std::string& why) {
                calls.push_back("hand over " + program);
                return hand_over(program, why);
            };
        os.self_test = [this, settings](const std::string& program, const std::string& question, long limit_ms) {
            calls.push_back("self-test " + program + " within " + std::to_string(limit_ms) + " ms");
            EXPECT_FALSE(window_wanted) << "the window goes before a build is tried";
            if (killed_tests > 0) {
                --killed_tests;
                SelfTestRun killed;
                killed.end = SelfTestRun::End::exited;
                killed.exit_code = killed_with;
                return killed;
            }
            return play_self_test(program, question, settings);
        };
        const OwnProgram program{exe, "0.2.0"};
        running = true;
        window_wanted = true;
        calls.clear();
        statuses.clear();
        const std::size_t before = server.requests().size();
        run_update_procedure(settings, status, running, os, {}, &program, &window_wanted);
        EXPECT_FALSE(running);
        const auto all = server.requests();
        requests.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        return statuses.empty() ? std::string() : statuses.back();
    }

    // The system starting the build whose bytes are `bytes` with its self-test:
    // it "hangs", is "held" by another program, "fails", "exits 0" whatever
    // it is asked, or runs the real check with the settings it would be
    // built with: those of the run, but for a build made "elsewhere" (the
    // server at `elsewhere`) or "without keys".
    SelfTestRun play_self_test(const std::string& program, const std::string& question, UpdateServer settings) const
    {
        const std::string bytes = read_file(program);
        SelfTestRun ran;
        ran.end = SelfTestRun::End::exited;
        if (bytes.find("hangs") != std::string::npos) {
            ran.end = SelfTestRun::End::too_slow;
        } else if (bytes.find("held") != std::string::npos) {
            ran.end = SelfTestRun::End::not_started;
            ran.why = "error 32: The process cannot access the file because it is being used by another process.";
        } else if (bytes.find("fails") != std::string::npos) {
            ran.exit_code = 1;
        } else if (bytes.find("exits 0") == std::string::npos) {
            if (bytes.find("elsewhere") != std::string::npos)
                settings.base_url = elsewhere;
            if (bytes.find("without keys") != std::string::npos)
                settings.trusted_keys.clear();
            const auto request = read_request(question);
            EXPECT_TRUE(request.has_value()) << question;
            // Its version resource says what it was published as, unless
            // it says "claims VERSION".
            const auto claims = bytes.find("claims ");
            const OwnProgram own{program, claims == std::string::npos ? published_version : bytes.substr(claims + 7)};
            const SelfTestAnswer answer = answer_self_test(request.value_or(SelfTestRequest{}), settings, os_of_10, own);
            ran.exit_code = answer.verdict == SelfTestVerdict::passed ? 0 : 1;
            ran.answer = write_answer(answer);
        }
        return ran;
    }

    // The requests of the last run (to `server`).
    std::vector<std::string> requests;
    // The version the last build was published as.
    std::string published_version;
    // Further addresses of the server the build is made for.
    std::vector<std::string> more_addresses;
    // Where a build made "elsewhere" looks for its manifest: nothing answers there.
    std::string elsewhere = "https://localhost:1/";
    // How many of the next self-tests are ended from outside before they
    // answer, whatever the build, and with what code.
    int killed_tests = 0;
    unsigned long killed_with = 1;
    // The system's start of a tested build to take the exe's place, where
    // a test plays one (the run otherwise renames the build itself).
    std::function<bool(const std::string& program, std::string& why)> hand_over;
    OsServices os_of_10;
};

TEST_F(SelfUpdate, ANewBuildIsTriedAfterTheLauncherStartedThenTakesTheExesPlace)
{
    publish("build 0.3.0", "0.3.0.0");
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe",
                                   ::testing::MatchesRegex("self-test tessel-updater\\.exe\\.[0-9a-f]{16}\\.new "
                                                           "within 30000 ms")));
    EXPECT_THAT(requests, Contains("/download/win10/updater/tessel-updater.exe"));
    EXPECT_EQ(read_file(exe), "build 0.3.0");
    // Renamed over the old one, which this system lets go on running
    // without a name (Windows does not: see the Wine suite). The old one is
    // kept, as a way back, until the new one has made a whole run.
    EXPECT_THAT(installation_files(), ElementsAre(exe, "tessel-updater.exe.prev"));
    EXPECT_EQ(read_file("tessel-updater.exe.prev"), running_build);
    EXPECT_EQ(fs::status("tessel-updater.exe.prev").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Its check asked the server for the manifest again, as a start does.
    EXPECT_THAT(log_text(), HasSubstr("its self-test passed: manifest: " + server.base_url() + "files/win10/: "));
    EXPECT_THAT(log_text(), HasSubstr("is in place for the next start: it took the place of tessel-updater.exe in "
                                      "one rename"));

    // The next start is the new build: nothing more is fetched, and once
    // its run is whole the old build goes.
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_THAT(requests, ElementsAre("/files/win10/"));
    EXPECT_TRUE(window_wanted);
    EXPECT_THAT(installation_files(), ElementsAre(exe));
    EXPECT_THAT(log_text(), HasSubstr("removed tessel-updater.exe.prev, kept as a way back before the last hand-over"));
}

// The build comes from the next address when the one that gave the
// manifest cannot serve it; the bytes are checked the same.
TEST_F(SelfUpdate, ABuildTheFirstAddressCannotServeComesFromTheNext)
{
    for (const char* action : {"503", "corrupt"}) {
        SCOPED_TRACE(action);
        write_file(exe, running_build);
        publish("build 0.3.0", "0.3.0.0");
        const nlohmann::json fault = std::string(action) == "503"
                                         ? nlohmann::json{{"action", "status"}, {"code", 503}}
                                         : nlohmann::json{{"action", "replace"}, {"body", "build 0.3.1"}};
        FaultServer first(served.path(), {{"/download/win10/updater/tessel-updater.exe", fault}});
        more_addresses = {server.base_url()};
        fs::remove("tessel-updater.log");
        EXPECT_EQ(run(false, first.base_url()), "Succesfully updated");
        EXPECT_EQ(read_file(exe), "build 0.3.0");
        EXPECT_THAT(log_text(), HasSubstr("could not be fetched from " + first.base_url() +
                                          "download/win10/updater/tessel-updater.exe: "));
        EXPECT_THAT(log_text(), HasSubstr("fetched (11 bytes, from " + server.base_url()));
        // Fetched by the run, then by its self-test.
        EXPECT_THAT(requests, ElementsAre("/download/win10/updater/tessel-updater.exe",
                                          "/download/win10/updater/tessel-updater.exe"));
    }
}

// A build that ran here and failed is tried again at the next starts, and
// refused for good once it has failed at three: a moment's trouble (a scanner
// ending an unknown program, a log-off) costs one try, not the build.
TEST_F(SelfUpdate, ABuildThatRanAndFailedAtThreeStartsStaysRefusedUntilAnotherIsOffered)
{
    const struct {
        const char* way;
        const char* why;
    } ways[] = {
        {"fails", "its self-test ended with code 1 without the answer a build of this program gives"},
        {"exits 0", "its self-test ended with code 0 without the answer a build of this program gives"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        publish(std::string("build 0.3.0 ") + way.way, "0.3.0.0");
        for (int start = 1; start < 3; ++start) {
            SCOPED_TRACE(start);
            EXPECT_EQ(run(), "Succesfully updated");
            EXPECT_EQ(calls.size(), 2u);
            EXPECT_EQ(read_file(exe), running_build);
            EXPECT_THAT(installation_files(), ElementsAre(exe, "tessel-updater.failed"));
            EXPECT_THAT(log_text(), HasSubstr(std::string("not taken now: ") + way.why +
                                              "; this build stays, and a later start fetches and tries it again "
                                              "(it has failed here at " +
                                              std::to_string(start) + (start == 1 ? " start;" : " starts;")));
        }
        EXPECT_EQ(run(), "Succesfully updated");
        EXPECT_EQ(calls.size(), 2u);
        EXPECT_THAT(installation_files(), ElementsAre(exe, "tessel-updater.refused"));
        EXPECT_THAT(log_text(), HasSubstr(std::string("refused: ") + way.why + " (at 3 starts)"));

        EXPECT_EQ(run(), "Succesfully updated");
        EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
        EXPECT_THAT(requests, ElementsAre("/files/win10/"));
        EXPECT_THAT(log_text(), HasSubstr("not taken: this installation refused it before"));
        fs::remove("tessel-updater.refused");
    }
    // Another build's failures count afresh.
    publish("build 0.3.0 fails", "0.3.0.0");
    run();
    run();
    EXPECT_THAT(read_file("tessel-updater.failed"), HasSubstr(" 2 its self-test"));
    publish("build 0.3.1 fails", "0.3.1.0");
    run();
    EXPECT_THAT(read_file("tessel-updater.failed"), HasSubstr(" 1 its self-test"));
    EXPECT_THAT(installation_files(), ElementsAre(exe, "tessel-updater.failed"));
    publish("build 0.3.2", "0.3.2.0");
    run();
    EXPECT_EQ(read_file(exe), "build 0.3.2");
    EXPECT_THAT(installation_files(), ElementsAre(exe, "tessel-updater.exe.prev"));
}

// A self-test ended from outside before it could answer: by the system
// (a DLL it could not bring up, a log-off), which counts nothing against
// the build, or by a program with a code of its own, which counts one
// start. Either way a later start takes the build.
TEST_F(SelfUpdate, ASelfTestEndedFromOutsideOnceIsTakenAtALaterStart)
{
    const struct {
        unsigned long code;
        const char* why;
        const char* record;
    } ways[] = {
        {0xC0000142ul, "not taken now: its self-test was ended by the system with code 3221225794 (0xc0000142)",
         nullptr},
        {0xC000013Aul, "not taken now: its self-test was ended by the system with code 3221225786 (0xc000013a)",
         nullptr},
        {1, "not taken now: its self-test ended with code 1 without the answer", "tessel-updater.failed"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.code);
        write_file(exe, running_build);
        publish("build 0.3.0", "0.3.0.0");
        killed_tests = 1;
        killed_with = way.code;
        EXPECT_EQ(run(), "Succesfully updated");
        EXPECT_EQ(read_file(exe), running_build);
        EXPECT_THAT(log_text(), HasSubstr(way.why));
        if (way.record)
            EXPECT_THAT(installation_files(), ElementsAre(exe, way.record));
        else
            EXPECT_THAT(installation_files(), ElementsAre(exe));
        EXPECT_EQ(run(), "Succesfully updated");
        EXPECT_EQ(read_file(exe), "build 0.3.0");
        EXPECT_THAT(installation_files(), ElementsAre(exe, "tessel-updater.exe.prev"));
        fs::remove("tessel-updater.exe.prev");
    }
}

// A build that could not be tried now (held by another program, too slow)
// or whose check could not reach its own server is not held against it:
// the next start fetches it again, and takes it once it can pass.
TEST_F(SelfUpdate, ABuildThatCouldNotBeTriedIsTriedAgainLater)
{
    const struct {
        const char* way;
        const char* why;
    } ways[] = {
        {"held", "not taken now: it could not be started now (error 32: "},
        {"hangs", "not taken now: its self-test did not end within 30 s"},
        {"elsewhere", "not taken now: its self-test could not reach its update server: manifest: "
                      "https://localhost:1/files/win10/: Couldn't connect to server"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        const std::string build = std::string("build 0.3.0 ") + way.way;
        publish(build, "0.3.0.0");
        for (int start = 0; start < 2; ++start) {
            EXPECT_EQ(run(), "Succesfully updated");
            EXPECT_EQ(calls.size(), 2u);
            EXPECT_THAT(requests, Contains("/download/win10/updater/tessel-updater.exe"));
            EXPECT_EQ(read_file(exe), running_build);
            EXPECT_THAT(installation_files(), ElementsAre(exe));
            EXPECT_THAT(log_text(), HasSubstr(way.why));
        }
    }
    // The same build, once its own server serves the tree, is taken.
    NginxServer second(served.path());
    elsewhere = second.base_url();
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_EQ(read_file(exe), "build 0.3.0 elsewhere");
    EXPECT_THAT(second.requests(), Contains("/files/win10/"));
}

// The build a swap replaced stays beside the exe as a way back until a run
// of the new one has brought every file up to date; a run that could not
// check keeps it.
TEST_F(SelfUpdate, TheReplacedBuildIsKeptUntilARunIsWhole)
{
    publish("build 0.3.0", "0.3.0.0");
    run();
    ASSERT_EQ(read_file(exe), "build 0.3.0");
    EXPECT_EQ(run(false, "https://localhost:1/"), "Could not check for updates");
    EXPECT_EQ(read_file("tessel-updater.exe.prev"), running_build);
    // A file the new build cannot fetch: its run is not whole.
    write_file(release / "files/launcher.exe", "launcher 2");
    publish("build 0.3.0", "0.3.0.0");
    fs::remove_all(served.path() / "download");
    EXPECT_EQ(run(), "Update incomplete");
    EXPECT_EQ(read_file("tessel-updater.exe.prev"), running_build);
    publish("build 0.3.0", "0.3.0.0");
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_THAT(installation_files(), ElementsAre(exe));
}

// A tested build whose hand-over failed (a job that would not let it
// outlive the run, a program reading the exe) is kept: later starts hand
// it over again, with a back-off, and neither fetch nor test it again,
// until it is in place or another build is offered.
TEST_F(SelfUpdate, ABuildWhoseHandOverFailedIsHandedOverAgainWithABackOff)
{
    publish("build 0.3.0", "0.3.0.0");
    hand_over = [](const std::string&, std::string& why) {
        why = "access denied";
        return false;
    };
    const auto build_fetches = [this] {
        return std::count(requests.begin(), requests.end(), "/download/win10/updater/tessel-updater.exe");
    };
    run();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_THAT(calls[2], HasSubstr("hand over tessel-updater.exe."));
    const std::string kept = calls[2].substr(std::string("hand over ").size());
    EXPECT_EQ(read_file(kept), "build 0.3.0");
    EXPECT_THAT(log_text(), HasSubstr("could not be started to take the place of tessel-updater.exe (access denied); "
                                      "this build stays; it is kept, and handed over again"));

    // The next start hands the same file over at once, fetching nothing.
    run();
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe", "hand over " + kept));
    EXPECT_EQ(build_fetches(), 0);
    // The one after waits for its back-off.
    run();
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_EQ(build_fetches(), 0);
    EXPECT_THAT(log_text(), HasSubstr("tested and handed over 2 times, is not in place yet; it is handed over again "
                                      "from "));

    // Once it is due it is handed over again, and this time takes its place.
    std::istringstream record(read_file("tessel-updater.handover"));
    std::string md5;
    record >> md5;
    write_file("tessel-updater.handover", md5 + " 2 0 " + kept + "\n");
    hand_over = [](const std::string& program, std::string&) {
        fs::rename(program, exe);
        return true;
    };
    run();
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe", "hand over " + kept));
    EXPECT_EQ(build_fetches(), 0);
    EXPECT_EQ(read_file(exe), "build 0.3.0");
    run();
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_THAT(installation_files(), ElementsAre(exe));
}

// A signed installation reads a kept build against its signed digest and
// size before handing it over again; the build whole, it goes over.
TEST_F(SelfUpdate, ASignedRunHandsAWholeKeptBuildOverAgain)
{
    publish("build 0.3.0", "0.3.0.0", true, true);
    hand_over = [](const std::string&, std::string& why) {
        why = "access denied";
        return false;
    };
    run(true);
    ASSERT_EQ(calls.size(), 3u);
    const std::string kept = calls[2].substr(std::string("hand over ").size());
    hand_over = [](const std::string& program, std::string&) {
        fs::rename(program, exe);
        return true;
    };
    run(true);
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe", "hand over " + kept));
    EXPECT_THAT(requests, Not(Contains("/objects/" + digest_of("build 0.3.0"))));
    EXPECT_EQ(read_file(exe), "build 0.3.0");
}

// A kept build is handed over again only while it is the build offered and
// still holds its bytes; otherwise it goes, and what is offered is fetched.
TEST_F(SelfUpdate, AKeptBuildThatIsNoLongerOfferedOrWholeGoes)
{
    for (const bool changed_offer : {true, false}) {
        SCOPED_TRACE(changed_offer);
        write_file(exe, running_build);
        publish("build 0.3.0", "0.3.0.0");
        hand_over = [](const std::string&, std::string& why) {
            why = "access denied";
            return false;
        };
        run();
        ASSERT_EQ(calls.size(), 3u);
        const std::string kept = calls[2].substr(std::string("hand over ").size());
        if (changed_offer)
            publish("build 0.3.1", "0.3.1.0");
        else
            write_file(kept, "build 0.3.0 altered");
        hand_over = nullptr;
        run();
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_FALSE(fs::exists("tessel-updater.handover"));
        EXPECT_EQ(read_file(exe), changed_offer ? "build 0.3.1" : "build 0.3.0");
        EXPECT_THAT(requests, Contains("/download/win10/updater/tessel-updater.exe"));
        fs::remove("tessel-updater.exe.prev");
    }
}

// A build's self-test does what a start does with its own address: the
// manifest there must offer this very build under the version its
// resource gives, and serve it. A build that fails so is not taken; only a
// fault of its own counts against it.
TEST_F(SelfUpdate, ASelfTestProvesItsOwnServerOffersAndServesThisBuild)
{
    ScratchDir other_tree;
    const struct {
        const char* build;
        const char* why;
        bool counted;
    } cases[] = {
        {"build 0.3.0 elsewhere serving no files",
         "not taken now: its self-test could not reach its update server: manifest: ", false},
        {"build 0.3.0 elsewhere offering another build",
         "not taken now: its self-test refused its server's manifest: manifest: ", false},
        {"build 0.3.0 claims 0.4.0.0",
         "offer: the manifest offers this build as 0.3.0.0, its version resource says 0.4.0.0", true},
    };
    const std::string says[] = {"; file: ", "; offer: the manifest does not offer this build (MD5 ",
                                "not taken now: its self-test could not run: manifest: "};
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].build);
        fs::remove("tessel-updater.failed");
        // Its own address: one that serves the manifest and answers 404
        // for files, or serves a tree that offers the running build.
        publish(running_build, "0.2.0.0", false, false, other_tree.path());
        NginxServer offering_another(other_tree.path());
        publish(cases[k].build, "0.3.0.0");
        FaultServer no_files(served.path(),
                             {{"/download/win10/updater/tessel-updater.exe", {{"action", "status"}, {"code", 404}}}});
        elsewhere = k == 0 ? no_files.base_url() : offering_another.base_url();
        EXPECT_EQ(run(), "Succesfully updated");
        EXPECT_EQ(read_file(exe), running_build);
        EXPECT_THAT(log_text(), HasSubstr(cases[k].why));
        EXPECT_THAT(log_text(), HasSubstr(says[k]));
        EXPECT_EQ(fs::exists("tessel-updater.failed"), cases[k].counted);
    }
}

// The self-test reaches each of its addresses through the proxy a start
// would choose for it, and the running build's choice only where the
// system has no proxy settings.
TEST_F(SelfUpdate, ASelfTestChoosesItsProxyAsAStartDoes)
{
    publish("build 0.3.0", "0.3.0.0");
    const ProxySetting dead{"http://127.0.0.1:1", true};
    for (const bool settings_known : {true, false}) {
        SCOPED_TRACE(settings_known);
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        if (settings_known)
            os.proxy_for = [](const std::string&) { return std::optional<ProxySetting>(ProxySetting{}); };
        const OwnProgram own{builds / exe, published_version};
        const SelfTestAnswer answer =
            answer_self_test({new_nonce(), 25000, dead}, test_server_settings(server.base_url()), os, own);
        EXPECT_EQ(answer.verdict, settings_known ? SelfTestVerdict::passed : SelfTestVerdict::unreachable)
            << answer.detail;
    }
}

// On a line too slow to fetch the build whole within the time a running
// build gives its check (25 s from builds before the check fetched it), the
// build's bytes flowing from its own address are enough; an address that
// sends nothing is not.
TEST_F(SelfUpdate, ASelfTestOnASlowLineNeedsTheBuildsBytesToFlowNotToEnd)
{
    publish(random_bytes(3 * 1024 * 1024, 3), "0.3.0.0");
    OsServices os;
    os.major_version = [] { return std::optional<unsigned long>(10); };
    const OwnProgram own{builds / exe, published_version};
    DelayProxy line(server, Link{20, 2, std::nullopt});
    const SelfTestAnswer slow =
        answer_self_test({new_nonce(), 5000, std::nullopt}, test_server_settings(line.base_url()), os, own);
    EXPECT_EQ(slow.verdict, SelfTestVerdict::passed) << slow.detail;
    EXPECT_THAT(slow.detail, HasSubstr("answered with the build's size and sent "));

    FaultServer silent(served.path(), {{"/download/win10/updater/tessel-updater.exe", {{"action", "stall"}, {"send", 0}}}});
    const SelfTestAnswer stalled =
        answer_self_test({new_nonce(), 5000, std::nullopt}, test_server_settings(silent.base_url()), os, own);
    EXPECT_EQ(stalled.verdict, SelfTestVerdict::unreachable) << stalled.detail;
}

// A build's self-test judges the manifest as a start does, and writes
// nothing: no serial floor and no kept manifest, signed or not; what a
// start wrote stays as it was.
TEST_F(SelfUpdate, ASelfTestWritesNothingSignedOrNot)
{
    OsServices os;
    os.major_version = [] { return std::optional<unsigned long>(10); };
    const auto self_test = [&](bool keys) {
        UpdateServer settings = test_server_settings(server.base_url());
        if (keys)
            settings.trusted_keys = {parse_public_key(read_file(test_pki("signing-a.pub"))).value()};
        const OwnProgram own{builds / exe, published_version};
        const auto before = installation_files();
        const SelfTestAnswer answer = answer_self_test({new_nonce(), 25000, std::nullopt}, settings, os, own);
        EXPECT_EQ(answer.verdict, SelfTestVerdict::passed) << answer.detail;
        // It fetched the build, and kept nothing of it here.
        EXPECT_THAT(answer.detail, HasSubstr("; file: " + server.base_url() + "download/win10/updater/" + exe));
        EXPECT_EQ(installation_files(), before);
    };
    const std::string kept = "tessel-manifest-win10.kept";
    for (const bool keys : {false, true}) {
        SCOPED_TRACE(keys);
        publish("build 0.3.0", "0.3.0.0", keys);
        self_test(keys);
        EXPECT_FALSE(fs::exists(serial_record_path));
        EXPECT_FALSE(fs::exists(kept));
    }
    run(true);
    const std::string floor = read_file(serial_record_path);
    const std::string kept_bytes = read_file(kept);
    publish("build 0.3.1", "0.3.1.0", true);
    self_test(true);
    EXPECT_EQ(read_file(serial_record_path), floor);
    EXPECT_EQ(read_file(kept), kept_bytes);
}

// A rename never replaces a read-only exe: a start fetches no build for it,
// rather than fetching and testing one at every start to fail at the end.
TEST_F(SelfUpdate, AReadOnlyExeFetchesNoBuild)
{
    publish("build 0.3.0", "0.3.0.0");
    fs::permissions(exe, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_THAT(requests, ElementsAre("/files/win10/"));
    EXPECT_THAT(log_text(), HasSubstr("not fetched: tessel-updater.exe is marked read-only, so no build can take its "
                                      "place; this build stays"));
    EXPECT_THAT(installation_files(), ElementsAre(exe));

    fs::permissions(exe, fs::perms::owner_write, fs::perm_options::add);
    run();
    EXPECT_EQ(read_file(exe), "build 0.3.0");
}

// Bytes that are not the build named (a bad upload, a stale cache) are
// never started, and not held against the build either: the next start
// fetches it again.
TEST_F(SelfUpdate, WrongBytesAreNeitherTriedNorRemembered)
{
    publish("build 0.3.0", "0.3.0.0");
    write_file(served.path() / "download/win10/updater" / exe, "build 0.3.0 tampered");
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_EQ(read_file(exe), running_build);
    EXPECT_THAT(installation_files(), ElementsAre(exe));
    run();
    EXPECT_THAT(requests, Contains("/download/win10/updater/tessel-updater.exe"));
}

// A tree with objects serves the build as one; a signed build checks it by
// its signed digest and takes no lower version.
TEST_F(SelfUpdate, ASignedBuildTakesABoundBuildFromItsObjectButNoLowerVersion)
{
    publish("build 0.1.0", "0.1.0.0", true, true);
    EXPECT_EQ(run(true), "Succesfully updated");
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_THAT(requests, Not(Contains("/objects/" + digest_of("build 0.1.0"))));
    EXPECT_THAT(log_text(), HasSubstr("not taken: a signed build takes no version below its own, 0.2.0"));

    // A build without keys is never taken by one with keys, however it is
    // bound: it would take any manifest from then on.
    publish("build 0.2.1 without keys", "0.2.1.0", true, true);
    EXPECT_EQ(run(true), "Succesfully updated");
    EXPECT_EQ(read_file(exe), running_build);
    EXPECT_THAT(log_text(), HasSubstr("refused: it would take manifests unsigned"));

    publish("build 0.2.1", "0.2.1.0", true, true);
    fs::remove(served.path() / "download/win10/updater" / exe);
    EXPECT_EQ(run(true), "Succesfully updated");
    EXPECT_THAT(requests, Contains("/objects/" + digest_of("build 0.2.1")));
    EXPECT_EQ(read_file(exe), "build 0.2.1");
    // Its check judged the signed manifest with its keys, and wrote nothing:
    // the serial floor is the run's own.
    EXPECT_THAT(log_text(), HasSubstr("its self-test passed: manifest: "));
}

// Without a network there is no manifest and so no offer: nothing is
// tried, the exe stays, and the copies of earlier swaps still go.
TEST_F(SelfUpdate, AStartWithoutANetworkTriesNothingButStillTidies)
{
    write_file("tessel-updater.exe.0123456789abcdef.old", "left");
    EXPECT_EQ(run(false, "https://localhost:1/"), "Could not check for updates");
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
    EXPECT_TRUE(window_wanted);
    EXPECT_EQ(read_file(exe), running_build);
    EXPECT_THAT(installation_files(), ElementsAre(exe));
}

// A fetched build an earlier run left that cannot be removed now (a
// self-test a killed run left still running) does not keep this run from
// fetching the build under a name of its own; only one still taking the
// exe's place would (the Wine suite holds one so).
TEST_F(SelfUpdate, ALeftoverThatCannotBeRemovedKeepsNoBuildOut)
{
    publish("build 0.3.0", "0.3.0.0");
    // A name nothing removes here, as Windows removes no running exe.
    const std::string staying = std::string(exe) + ".0123456789abcdef.new";
    write_file(fs::path(staying) / "running", "");
    EXPECT_EQ(run(), "Succesfully updated");
    EXPECT_EQ(read_file(exe), "build 0.3.0");
    EXPECT_THAT(log_text(), Not(HasSubstr("still taking the place")));
}

// A start typed with other case names its copies so; a later one still
// finds them.
TEST_F(SelfUpdate, OnlyTheCopiesEarlierSwapsLeftAreRemoved)
{
    const std::vector<std::string> leftovers = {
        "tessel-updater.exe.0123456789abcdef.old", "Tessel-Updater.EXE.0123456789abcdef.old", "tessel-updater.exe.fedcba9876543210.new",
        "tessel-updater.exe.fedcba9876543210.new.tessel-partial",
        "tessel-updater.exe.fedcba9876543210.new.tessel-resume", "tessel-updater.exe.0123456789abcdef.prev"};
    const std::vector<std::string> others = {"other.exe.0123456789abcdef.old", "tessel-updater.exe.old",
                                             "tessel-updater.exe.0123456789abcdeg.old",
                                             "tessel-updater.exe.0123456789abcdef.older"};
    for (const auto& name : leftovers)
        write_file(name, "left");
    for (const auto& name : others)
        write_file(name, "not ours");
    run();
    for (const auto& name : leftovers)
        EXPECT_FALSE(fs::exists(name)) << name;
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_THAT(calls, ElementsAre("start files/launcher.exe"));
}

}  // namespace
