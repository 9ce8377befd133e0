// The transfer loop's lifetimes where a user's network reaches them: more
// large downloads over one HTTP/2 connection than there are file slots, so
// that many wait for one, and then one of the waiting downloads ends alone
// (its stream reset), the connection is cut, or the loop itself fails.
// Every download must end, whole or failed (and kept for the next run to
// continue), with no sanitizer report and every file slot free at the end
// (the session asserts that in debug builds, as the sanitizer presets are).

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "installation_test.h"
#include "names/safe_name.h"
#include "transfer/curl_handles.h"
#include "transfer/file_job.h"
#include "transfer/resume_record.h"
#include "transfer/transfer_session.h"

namespace {

namespace fs = std::filesystem;

// From the nth poll on, the loop fails as a poll the system refuses would.
std::atomic<int> polls_before_failing{-1};

}  // namespace

extern "C" CURLMcode __real_curl_multi_poll(CURLM*, curl_waitfd[], unsigned, int, int*);
extern "C" CURLMcode __wrap_curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned count, int timeout_ms,
                                            int* ready)
{
    if (polls_before_failing >= 0 && polls_before_failing-- == 0)
        return CURLM_UNRECOVERABLE_POLL;
    return __real_curl_multi_poll(multi, extra, count, timeout_ms, ready);
}

namespace {

// 90 files of 192 KiB: past the 64 KiB a download holds in memory, so each
// needs one of the 64 file slots, and more than there are.
constexpr int file_count = 90;
constexpr std::size_t file_size = 192 * 1024;
const std::string folder = "download/win10/plugins/";

class TransferLifetime : public InstallationTest {
protected:
    TransferLifetime()
    {
        std::mt19937 random(7);
        for (int k = 0; k < file_count; ++k) {
            std::string bytes(file_size, '\0');
            for (char& c : bytes)
                c = static_cast<char>(random());
            const std::string name = "p" + std::to_string(k) + ".bin";
            write_file(served.path() / folder / name, bytes);
            files[name] = bytes;
        }
        fs::create_directory("plugins");
    }

    ~TransferLifetime() override { polls_before_failing = -1; }

    // Every file at once over one connection of `server`: how each ended.
    std::map<std::string, DownloadOutcome> fetch_all(const LoopbackServer& server)
    {
        UpdateServer settings = test_server_settings(server.base_url());
        settings.limits.max_parallel_transfers = 100;
        // Waiting for a slot is no stall: only what the test does ends a
        // transfer.
        settings.limits.stall_seconds = 60;
        std::map<std::string, DownloadOutcome> outcomes;
        const CurlGlobal curl;
        TransferSession session(settings);
        for (const auto& [name, bytes] : files) {
            DownloadRequest request{server.base_url() + folder + name, "plugins/" + name, digest_of(bytes),
                                    std::nullopt};
            session.submit(make_file_job(std::move(request)),
                           [&outcomes, name = name](const DownloadOutcome& outcome) { outcomes[name] = outcome; });
        }
        session.wait_all();
        return outcomes;
    }

    // A file that did not arrive is either absent or kept for the next run:
    // a record for its digest beside the first bytes of the real file.
    void expect_whole_or_kept(const std::map<std::string, DownloadOutcome>& outcomes)
    {
        ASSERT_EQ(outcomes.size(), files.size());
        for (const auto& [name, outcome] : outcomes) {
            SCOPED_TRACE(name);
            const fs::path target = "plugins/" + name;
            if (outcome.updated) {
                EXPECT_EQ(read_file(target), files[name]);
                continue;
            }
            EXPECT_FALSE(fs::exists(target));
            const fs::path partial = target.string() + std::string(partial_suffix);
            if (!fs::exists(partial))
                continue;
            const auto record = read_resume_record(target.string());
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->digest, digest_of(files[name]));
            const std::string kept = read_file(partial);
            EXPECT_GT(kept.size(), 0u);
            EXPECT_EQ(kept, files[name].substr(0, kept.size()));
        }
    }

    std::map<std::string, std::string> files;
};

TEST_F(TransferLifetime, OneWaitingTransferEndsAloneWhileTheOthersGoOn)
{
    // The files are asked for in their names' order and served a slice each
    // in turn: p67 is the 65th, the first to find every slot taken when its
    // answer comes. It starts again once it holds one, and its stream is
    // reset past its first 72 KiB.
    const H2FaultServer server(served.path(), {{"streams", {{"/" + folder + "p67.bin", {{"reset_after", 72 * 1024}}}}},
                                               {"slice", 8192}});
    const auto outcomes = fetch_all(server);
    expect_whole_or_kept(outcomes);
    for (const auto& [name, outcome] : outcomes)
        EXPECT_EQ(outcome.updated, name != "p67.bin") << name << ": " << outcome.failure;
}

// What a rebuild from local chunks does: it takes its file slot first,
// then asks for its bytes.
class SlotFirstJob final : public Job {
public:
    explicit SlotFirstJob(std::string url) : url_(std::move(url)) {}
    void start(JobServices& services) override
    {
        services_ = &services;
        if (services.take_file_slot([this] { fetch(); }))
            fetch();
    }

private:
    void fetch()
    {
        services_->fetch(url_, 1024 * 1024, 30'000, [this](const Fetched& fetched) {
            DownloadOutcome outcome;
            outcome.updated = fetched.result.succeeded();
            outcome.failure = fetched.result.describe();
            services_->finish(outcome);
        });
    }

    JobServices* services_ = nullptr;
    std::string url_;
};

// Over HTTP/1.1 a download holds one of six connections. Six downloads
// take them, then 64 jobs take every file slot and wait for a connection:
// a download that then waited for a slot with its connection held would
// wait for ever (until the stall limit gives it up). Each takes the slot
// first, or gives its connection back before it waits for one.
TEST_F(TransferLifetime, SlotsAndConnectionsAreTakenInOneOrder)
{
    const NginxServer server(served.path(), false);
    const CurlGlobal curl;
    TransferSession session(test_server_settings(server.base_url()));
    std::map<std::string, DownloadOutcome> outcomes;
    auto name = files.begin();
    for (int k = 0; k < 6; ++k, ++name) {
        DownloadRequest request{server.base_url() + folder + name->first, "plugins/" + name->first,
                                digest_of(name->second), std::nullopt};
        session.submit(make_file_job(std::move(request)),
                       [&outcomes, name = name->first](const DownloadOutcome& outcome) { outcomes[name] = outcome; });
    }
    for (int k = 0; k < 64; ++k, ++name) {
        session.submit(std::make_unique<SlotFirstJob>(server.base_url() + folder + name->first),
                       [&outcomes, name = name->first](const DownloadOutcome& outcome) { outcomes[name] = outcome; });
    }
    session.wait_all();
    ASSERT_EQ(outcomes.size(), 70u);
    for (const auto& [fetched, outcome] : outcomes)
        EXPECT_TRUE(outcome.updated) << fetched << ": " << outcome.failure;
}

TEST_F(TransferLifetime, ACutConnectionEndsEveryDownloadWholeOrKept)
{
    const H2FaultServer server(served.path(), {{"cut_after", 9 * 1024 * 1024}, {"slice", 8192}});
    const auto outcomes = fetch_all(server);
    expect_whole_or_kept(outcomes);
    std::size_t arrived = 0;
    for (const auto& [name, outcome] : outcomes)
        arrived += outcome.updated ? 1 : 0;
    EXPECT_LT(arrived, outcomes.size());
}

TEST_F(TransferLifetime, ALoopThatFailsEndsEveryDownloadWholeOrKept)
{
    const H2FaultServer server(served.path(), {{"slice", 8192}, {"pause", 0.001}});
    polls_before_failing = 40;
    const auto outcomes = fetch_all(server);
    expect_whole_or_kept(outcomes);
    for (const auto& [name, outcome] : outcomes) {
        if (!outcome.updated) {
            EXPECT_NE(outcome.failure.find("the transfer loop failed"), std::string::npos) << outcome.failure;
        }
    }
}

// A job whose work on a worker throws (memory running out there): the
// worker goes on, the job hears that its work did not complete and ends
// as failed, and the process does not.
class ThrowingJob final : public Job {
public:
    void start(JobServices& services) override
    {
        services.on_worker([] { throw std::bad_alloc(); },
                           [&services](bool completed) {
                               DownloadOutcome outcome;
                               outcome.failure = completed ? "it ran" : "its work did not complete";
                               services.finish(outcome);
                           });
    }
};

TEST_F(TransferLifetime, ATaskThatThrowsOnAWorkerFailsItsFileAlone)
{
    const CurlGlobal curl;
    TransferSession session(test_server_settings("https://localhost:1/"));
    std::vector<std::string> told;
    for (int k = 0; k < 3; ++k)
        session.submit(std::make_unique<ThrowingJob>(),
                       [&told](const DownloadOutcome& outcome) { told.push_back(outcome.failure); });
    session.wait_all();
    EXPECT_EQ(told, std::vector<std::string>(3, "its work did not complete"));
}

// A job whose own code throws on the loop's thread (memory running out
// there): when it starts, when its transfer has ended, or when its work on
// a worker has returned.
class ThrowingOnTheLoop final : public Job {
public:
    enum class Where { starting, transfer_ended, work_returned };
    explicit ThrowingOnTheLoop(Where where) : where_(where) {}
    void start(JobServices& services) override
    {
        switch (where_) {
        case Where::starting:
            throw std::bad_alloc();
        case Where::transfer_ended:
            services.fetch("https://localhost:1/", 1024, 5'000, [](const Fetched&) { throw std::bad_alloc(); });
            break;
        case Where::work_returned:
            services.on_worker([] {}, [](bool) { throw std::bad_alloc(); });
            break;
        }
    }

private:
    Where where_;
};

// The job ends as failed, told as any other, and the session goes on with
// the rest: no later wait is left waiting for a job that can never end.
TEST_F(TransferLifetime, AJobThatThrowsOnTheLoopEndsAsFailedAndTheRestGoOn)
{
    const ThrowingOnTheLoop::Where wheres[] = {ThrowingOnTheLoop::Where::starting,
                                               ThrowingOnTheLoop::Where::transfer_ended,
                                               ThrowingOnTheLoop::Where::work_returned};
    for (const auto where : wheres) {
        SCOPED_TRACE(static_cast<int>(where));
        const CurlGlobal curl;
        TransferSession session(test_server_settings("https://localhost:1/"));
        std::vector<std::string> told;
        const auto tell = [&told](const DownloadOutcome& outcome) { told.push_back(outcome.failure); };
        // What escapes is caught as the update thread's top would, and the
        // caller waits again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto all_told = [&told] { return told.size() == 2; };
        try {
            session.submit(std::make_unique<ThrowingOnTheLoop>(where), tell);
        } catch (const std::bad_alloc&) {
        }
        session.submit(std::make_unique<ThrowingJob>(), tell);
        while (!all_told() && std::chrono::steady_clock::now() < deadline) {
            try {
                session.wait_until(all_told, deadline);
            } catch (const std::bad_alloc&) {
            }
        }
        ASSERT_EQ(told.size(), 2u);
        EXPECT_NE(std::find(told.begin(), told.end(), "its work did not complete"), told.end());
        EXPECT_NE(std::find(told.begin(), told.end(), "the updater failed while handling it (std::bad_alloc)"),
                  told.end());
        session.wait_all();
    }
}

}  // namespace
