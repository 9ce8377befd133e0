// Downloads that were cut off are continued by the next run, with a Range
// request, only when nothing says the bytes kept belong to another version;
// the whole file is still verified before it is put in place.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "installation_test.h"
#include "names/safe_name.h"
#include "procedure/updater.h"
#include "servers.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string big_name = "plugins/big.dll";
const std::string big_path = "/download/win10/plugins/big.dll";

class Resume : public InstallationTest {
protected:
    const std::string content = random_bytes(3 * 1024 * 1024 + 123, 1);
    OsServices os;

    Resume()
    {
        os.major_version = [] { return std::optional<unsigned long>(10); };
        publish(content);
        write_file(big_name, "old");
    }

    void publish(const std::string& bytes)
    {
        tree.file("win10", big_name, bytes);
        tree.manifest("win10", nlohmann::json({{"plugins", {{"big.dll", digest_of(bytes)}}}}).dump());
    }

    Updater::Outcome sync(const std::string& base_url)
    {
        Updater updater(test_server_settings(base_url), status, os);
        updater.sync_group("plugins", "plugins/");
        return updater.outcome();
    }

    // A first run whose connection drops after about `bytes` of the file
    // went through; returns what it kept.
    std::string cut_run(const NginxServer& server, std::uint64_t bytes)
    {
        DelayProxy cutting(server, Link{0, 0, bytes});
        EXPECT_EQ(sync(cutting.base_url()), Updater::Outcome::incomplete);
        EXPECT_EQ(read_file(big_name), "old");
        EXPECT_THAT(download_leftovers("plugins"), ElementsAre("big.dll.tessel-partial", "big.dll.tessel-resume"));
        return read_file(big_name + std::string(partial_suffix));
    }

    static std::vector<ServedRequest> downloads(const NginxServer& server, std::size_t at_least)
    {
        std::vector<ServedRequest> found;
        for (const auto& request : server.served(at_least))
            if (request.path == big_path)
                found.push_back(request);
        return found;
    }
};

TEST_F(Resume, ACutOffDownloadContinuesWhereItEnded)
{
    NginxServer server(served.path());
    const std::string kept = cut_run(server, 2 * 1024 * 1024);
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, content.substr(0, kept.size()));

    statuses.clear();
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file(big_name), content);
    EXPECT_THAT(download_leftovers("plugins"), IsEmpty());
    EXPECT_THAT(statuses, ElementsAre("Downloading plugins [0%]"));
    const auto requests = downloads(server, 4);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[1].body_bytes, content.size() - kept.size());
}

// A start that cannot check for updates (no network, a refused manifest)
// knows nothing of what a kept download is for: it leaves it, and the next
// start that can check continues it.
TEST_F(Resume, AStartThatCannotCheckLeavesTheKeptDownloadForTheNext)
{
    NginxServer server(served.path());
    const std::string kept = cut_run(server, 2 * 1024 * 1024);

    EXPECT_EQ(sync("https://localhost:1/"), Updater::Outcome::not_checked);  // refused
    EXPECT_THAT(download_leftovers("plugins"), ElementsAre("big.dll.tessel-partial", "big.dll.tessel-resume"));
    EXPECT_EQ(read_file(big_name + std::string(partial_suffix)), kept);

    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file(big_name), content);
    const auto requests = downloads(server, 4);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_EQ(requests[1].body_bytes, content.size() - kept.size());
}

// Whatever says that the kept bytes may belong to another version makes the
// next run take the whole file from its start.
TEST_F(Resume, BytesOfAnotherVersionAreNeverJoined)
{
    struct Case {
        const char* what;
        std::function<void()> between_runs;
        const char* range_asked;  // of the second run's download
        int status;
    };
    const std::string changed = random_bytes(content.size() - 1000, 2);
    const std::vector<Case> cases = {
        // The manifest names another digest: the kept bytes are dropped
        // before anything is asked.
        {"a new version was published", [&] { publish(changed); }, "-", 200},
        // Same digest, but the server's copy is not the one the bytes came
        // from (its ETag changed): If-Range makes it send the whole file.
        {"the server's copy was replaced", [&] {
             const fs::path file = served.path() / "download/win10" / big_name;
             struct utimbuf times {};
             times.actime = times.modtime = time(nullptr) + 3600;
             utime(file.c_str(), &times);
         },
         "bytes=", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("plugins");
        write_file(big_name, "old");
        publish(content);
        NginxServer server(served.path());
        cut_run(server, 1024 * 1024);
        c.between_runs();
        const std::string expected = read_file(served.path() / "download/win10" / big_name);

        EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
        EXPECT_EQ(read_file(big_name), expected);
        EXPECT_THAT(download_leftovers("plugins"), IsEmpty());
        const auto requests = downloads(server, 4);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].range.substr(0, std::string(c.range_asked).size()), c.range_asked);
        EXPECT_EQ(requests[1].status, c.status);
        EXPECT_EQ(requests[1].body_bytes, expected.size());
    }
}

// Servers that do not answer a Range request as asked: one that sends the
// whole file is taken from the start; one that sends another range fails
// this run, drops the kept bytes, and the next run starts clean.
TEST_F(Resume, AServerThatDoesNotHonourTheRangeIsHandled)
{
    NginxServer server(served.path());
    const std::string kept = cut_run(server, 1024 * 1024);
    {
        FaultServer ignoring(served.path(), {{big_path, {{"action", "ignore_range"}}}});
        EXPECT_EQ(sync(ignoring.base_url()), Updater::Outcome::updated);
        EXPECT_EQ(read_file(big_name), content);
        EXPECT_THAT(ignoring.ranges(), ElementsAre(big_path + " bytes=" + std::to_string(kept.size()) + "-"));
        EXPECT_THAT(download_leftovers("plugins"), IsEmpty());
    }

    write_file(big_name, "old");
    cut_run(server, 1024 * 1024);
    {
        FaultServer wrong(served.path(), {{big_path, {{"action", "wrong_range"}}}});
        EXPECT_EQ(sync(wrong.base_url()), Updater::Outcome::incomplete);
        EXPECT_EQ(read_file(big_name), "old");
        EXPECT_THAT(download_leftovers("plugins"), IsEmpty());
    }
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file(big_name), content);
}

// A run that ended after the last byte, before the file was put in place:
// the next one checks what it kept and puts it in place without a download.
TEST_F(Resume, AKeptDownloadThatIsWholeIsPutInPlaceWithoutARequest)
{
    NginxServer server(served.path());
    const std::string kept = cut_run(server, 1024 * 1024);
    std::ofstream(big_name + std::string(partial_suffix), std::ios::binary | std::ios::app)
        << content.substr(kept.size());

    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file(big_name), content);
    EXPECT_THAT(download_leftovers("plugins"), IsEmpty());
    EXPECT_EQ(downloads(server, 3).size(), 1u);  // the cut one only
}

// What earlier runs left that no download can continue goes at the start of
// the group: records in the format the program writes them.
TEST_F(Resume, LeftoversThatCannotBeContinuedAreRemoved)
{
    const auto leave = [](const std::string& name, const std::string& digest, bool with_record = true) {
        write_file("plugins/" + name + std::string(partial_suffix), "half");
        if (with_record)
            write_file("plugins/" + name + std::string(resume_suffix),
                       "tessel-resume 1\ndigest " + digest + "\nvalidator \"x\"\nend\n");
    };
    tree.file("win10", "plugins/current.dll", "current");
    tree.file("win10", "plugins/other.dll", "other");
    tree.manifest("win10", nlohmann::json({{"plugins", {{"big.dll", digest_of(content)},
                                                        {"current.dll", digest_of("current")},
                                                        {"other.dll", digest_of("other")}}}})
                               .dump());
    write_file("plugins/current.dll", "current");
    leave("current.dll", digest_of("current"));           // the file is already up to date
    leave("other.dll", digest_of("an older other"));      // kept for another digest
    leave("gone.dll", digest_of("gone"));                 // no longer listed
    leave("bare.dll", digest_of("bare"), false);          // no record
    write_file("plugins/lone.dll" + std::string(resume_suffix), "tessel-resume 1\n");  // no download

    NginxServer server(served.path());
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_THAT(download_leftovers("plugins"), IsEmpty());
    EXPECT_EQ(read_file("plugins/other.dll"), "other");
    EXPECT_EQ(read_file(big_name), content);
}

}  // namespace
