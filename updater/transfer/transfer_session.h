#pragma once
// Every transfer of one update, many at once: one libcurl multi handle for
// the manifest and all downloads, so that they share connections. Over
// HTTP/2 (where the server offers it) the downloads are streams of one
// connection; over HTTP/1.1 they spread over a few connections. One loop
// drives it: it waits, reads what has finished, and calls back the jobs
// (see job.h), which never wait themselves. Used by the update thread alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/curl_handles.h"
#include "transfer/job.h"
#include "transfer/transfer_options.h"
#include "transfer/update_server.h"

class FlightWindow;
class StallWatch;
class Workers;

class TransferSession final {
public:
    // Throws std::runtime_error when libcurl cannot make a multi handle.
    explicit TransferSession(const UpdateServer& server);
    ~TransferSession();
    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    // Fetches `url` into memory: at most `max_bytes` (a longer answer fails)
    // within `timeout_ms`, running the jobs meanwhile. Not to be called
    // from a job or a `done` callback.
    Fetched fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                  const FetchConditions& conditions = {});

    // A fetch under way, its answer told once it has come; while the loop
    // runs (a wait), several go on at once. When it goes before its
    // answer came, the transfer ends and nothing is told.
    class FetchUnderWay {
    public:
        ~FetchUnderWay();
        FetchUnderWay(const FetchUnderWay&) = delete;
        FetchUnderWay& operator=(const FetchUnderWay&) = delete;
        // The answer has come (or the transfer failed).
        bool done() const { return answer_->has_value(); }
        // The server has begun to answer: its status line came.
        bool answered() const;
        // The answer, once done().
        Fetched take() { return std::move(**answer_); }

    private:
        friend class TransferSession;
        FetchUnderWay(TransferSession& session, std::shared_ptr<std::optional<Fetched>> answer)
            : session_(session), answer_(std::move(answer))
        {
        }
        TransferSession& session_;
        std::shared_ptr<std::optional<Fetched>> answer_;
        JobServices::TransferId transfer_ = 0;
    };
    // Starts fetching `url` as fetch() does, without waiting for it.
    std::unique_ptr<FetchUnderWay> start_fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                                               const FetchConditions& conditions = {});

    using Done = std::function<void(const DownloadOutcome&)>;
    // Takes `job`, which starts at once; `done` hears how it ended, from
    // within a later wait. It counts as in flight until then. `bytes`: the
    // size of what it fetches, where known before asking (a signed size).
    void submit(std::unique_ptr<Job> job, Done done, std::optional<std::uint64_t> bytes = std::nullopt);
    // Whether one more job, fetching `bytes` where known, may start now:
    // fewer than the limit are in flight, the line is not already given
    // more than it can serve in a short while (flight_window.h), and what
    // libcurl may hold of paused downloads stays within its share.
    bool has_slot(std::optional<std::uint64_t> bytes = std::nullopt);
    // The downloads submitted from now on are of another kind (another
    // group, whose files are sized otherwise): has_slot() is cautious again
    // until one of their sizes is known.
    void new_kind_of_downloads();
    // Runs the loop until `ready` holds (outcomes are told on the way), or
    // until `deadline` has passed.
    using Clock = std::chrono::steady_clock;
    void wait_until(const std::function<bool()>& ready, Clock::time_point deadline = Clock::time_point::max());
    // Runs the loop until every job has ended.
    void wait_all();

private:
    // Who a transfer, a continuation or a posted task belongs to: a job's
    // number (numbers are never used twice), or none (the session's own).
    using Owner = std::uint64_t;
    static constexpr Owner no_job = 0;
    struct Transfer;
    struct Running;
    class Services;

    EasyHandle new_handle(const std::string& url);
    JobServices::TransferId add_transfer(Owner owner, EasyHandle easy, std::function<void(TransferResult)> ended);
    void pause_seen(JobServices::TransferId transfer);
    void resume(JobServices::TransferId transfer);
    void expect(JobServices::TransferId transfer, std::uint64_t bytes);
    // Returns the transfer's id; 0 when it could not be added (`then`
    // hears so from the loop).
    JobServices::TransferId begin_fetch(Owner owner, const std::string& url, std::size_t max_bytes, long timeout_ms,
                                        const FetchConditions& conditions, std::function<void(Fetched)> then);
    // Takes `transfer` off the multi handle, telling nobody.
    void cancel(JobServices::TransferId transfer);
    void count_received(const Transfer& transfer);
    void on_worker(Owner owner, Workers& workers, std::function<void()> work, std::function<void(bool)> then);
    // Runs `task` on the loop's thread while `owner` lives; any thread.
    void post(Owner owner, std::function<void()> task);
    bool take_file_slot(Owner owner, std::function<void()> when_free);
    void give_file_slot(Owner owner);
    // Of the jobs in flight: what libcurl may come to hold of them unread,
    // should all their downloads be paused (transfer_session.cpp), and
    // what is still to come of them.
    struct InFlight {
        std::uint64_t held_if_paused = 0;
        std::uint64_t to_come = 0;
    };
    InFlight in_flight();
    std::uint64_t unknown_size_held() const;
    void hand_out_free_slots();
    // Runs `call`, a job's code on the loop's thread: should it throw, the
    // job ends as failed (told as usual) and the loop goes on. What throws
    // outside a job (the session's own, or a job's `done`) goes on up.
    template <typename Call>
    void as_job(Owner owner, Call&& call);
    bool end_failed(Owner owner, const std::exception_ptr& error);
    void finish(Owner owner, DownloadOutcome outcome);
    void hand_over(Owner owner, std::unique_ptr<Job> next);

    Running* running(Owner owner);
    void start(std::unique_ptr<Running> running);
    // Takes `owner` out of the running jobs: its transfers off the multi
    // handle, its slots back. It is destroyed once the loop is back outside
    // its calls and no work of its own runs.
    std::unique_ptr<Running> detach(Owner owner);
    void run_until(const std::function<bool()>& done, Clock::time_point deadline = Clock::time_point::max());
    void read_finished();
    // Ends the transfers whose connection (or, before they have one, they
    // themselves) has stopped, as libcurl ends one that times out.
    void end_stalled();
    void end_stalled(JobServices::TransferId id);
    // Takes `transfer` off the multi handle and tells its owner `result`.
    void ended(JobServices::TransferId id, std::unique_ptr<Transfer> transfer, TransferResult result);
    void run_posted();
    void end_everything(CURLMcode loop);

    // What other threads post, declared first so that it is there until
    // every job and the workers (which post the continuations of what
    // they finish, also while they stop) have gone.
    std::mutex posted_mutex_;
    std::deque<std::pair<Owner, std::function<void()>>> posted_;

    UpdateServer server_;
    MultiHandle multi_;
    JobServices::TransferId next_transfer_ = 1;
    std::map<JobServices::TransferId, std::unique_ptr<Transfer>> transfers_;
    Owner next_owner_ = 1;
    std::map<Owner, std::unique_ptr<Running>> jobs_;
    // Jobs that have ended, destroyed once the loop is back at its top (a
    // job ends from within its own callbacks) and their work has returned.
    std::map<Owner, std::unique_ptr<Running>> ended_;
    // File slots: free ones, and the jobs waiting for one, longest first.
    // A job's own count is in its Running, so that its end gives back what
    // it holds.
    std::size_t free_file_slots_;
    std::deque<Owner> waiting_for_slot_;
    // The multi handle failed: every transfer ended, nothing new is added.
    bool broken_ = false;
    std::unique_ptr<StallWatch> stall_watch_;
    std::unique_ptr<FlightWindow> window_;
    // Bytes received by transfers that have ended.
    std::uint64_t received_before_ = 0;
    std::chrono::steady_clock::time_point next_stall_look_{};

    // Declared after what their tasks use, so that they stop first.
    std::unique_ptr<Workers> workers_;
    std::unique_ptr<Workers> background_;
};
