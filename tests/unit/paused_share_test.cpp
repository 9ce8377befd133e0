// Which downloads the session lets fly by what libcurl may hold of them
// paused: each counts the least of its size and 64 MiB (libcurl's cap for
// a paused transfer), one of unknown size a quarter of the share before any
// size is known, all of them together at most 96 MiB, and one always goes. The
// jobs here make no transfer, so each counts what it said before asking (or
// what a download of unknown size is taken to be), as a job that waits for
// a file slot or is handed over to another does.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "transfer/curl_handles.h"
#include "transfer/job.h"
#include "transfer/transfer_session.h"

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// A job that waits, holding its place, until the session goes.
class WaitingJob final : public Job {
public:
    explicit WaitingJob(bool* started = nullptr) : started_(started) {}
    void start(JobServices&) override
    {
        if (started_)
            *started_ = true;
    }

private:
    bool* started_;
};

// A job that hands the rest of its file over to a waiting job (a rebuild
// that falls back to the whole file).
class HandingOverJob final : public Job {
public:
    explicit HandingOverJob(bool* successor_started) : successor_started_(successor_started) {}
    void start(JobServices& services) override
    {
        services.on_worker([] {},
                           [this, &services](bool) {
                               services.hand_over(std::make_unique<WaitingJob>(successor_started_));
                           });
    }

private:
    bool* successor_started_;
};

struct Case {
    const char* what;
    // The jobs in flight: each its size where said before asking.
    std::vector<std::optional<std::uint64_t>> in_flight;
    // The first of them hands its file over to another job.
    bool handed_over;
    std::optional<std::uint64_t> next;
    bool may_start;
};

TEST(PausedShare, DownloadsFlyWhileWhatLibcurlMayHoldPausedStaysWithinItsShare)
{
    const CurlGlobal curl;
    for (const Case& c : {
             Case{"one always goes, however large", {}, false, 100 * mib, true},
             Case{"many small ones", {mib, mib, mib}, false, mib, true},
             Case{"each counts at most libcurl's cap", {100 * mib}, false, 32 * mib, true},
             Case{"a large one and one past a window", {100 * mib}, false, 33 * mib, false},
             Case{"two of 40 MiB, not a third", {40 * mib, 40 * mib}, false, 17 * mib, false},
             Case{"four start before any size is known", {std::nullopt, std::nullopt, std::nullopt}, false,
                  std::nullopt, true},
             Case{"four not said fill the share", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false,
                  1, false},
             Case{"a job handed over keeps what it counted", {64 * mib, 32 * mib}, true, 1, false},
         }) {
        SCOPED_TRACE(c.what);
        UpdateServer server;
        server.base_url = "https://localhost:1/";
        TransferSession session(server);
        bool successor_started = false;
        for (std::size_t k = 0; k < c.in_flight.size(); ++k) {
            std::unique_ptr<Job> job;
            if (k == 0 && c.handed_over)
                job = std::make_unique<HandingOverJob>(&successor_started);
            else
                job = std::make_unique<WaitingJob>();
            session.submit(std::move(job), [](const DownloadOutcome&) {}, c.in_flight[k]);
        }
        if (c.handed_over) {
            session.wait_until([&] { return successor_started; },
                               TransferSession::Clock::now() + std::chrono::seconds(30));
            ASSERT_TRUE(successor_started);
        }
        EXPECT_EQ(session.has_slot(c.next), c.may_start);
    }
}

}  // namespace
