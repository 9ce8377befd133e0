#pragma once
// Every transfer of one update, many at once: one libcurl multi handle for
// the manifest and all downloads, so that they share connections. Over
// HTTP/2 (where the server offers it) the downloads are streams of one
// connection; over HTTP/1.1 they spread over a few connections. One loop
// drives it: it waits, reads what has finished, and calls back the jobs
// (see job.h), which never wait themselves. Used by the update thread alone.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "curl_handles.h"
#include "job.h"
#include "pipelined_digest.h"
#include "transfer_options.h"
#include "update_server.h"

class Workers;

class TransferSession final : private JobServices {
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

    using Done = std::function<void(const DownloadOutcome&)>;
    // Takes `job`, which starts at once; `done` hears how it ended, from
    // within a later wait. It counts as in flight until then.
    void submit(std::unique_ptr<Job> job, Done done);
    // Whether fewer jobs than the limit are in flight.
    bool has_slot() const;
    // Runs the loop until `ready` holds (outcomes are told on the way).
    void wait_until(const std::function<bool()>& ready);
    // Runs the loop until every job has ended.
    void wait_all();

private:
    struct Transfer;
    struct Running;

    // JobServices
    const UpdateServer& server() const override { return server_; }
    ThreadPermits& digest_permits() override { return digest_permits_; }
    EasyHandle new_handle() override;
    TransferId add_transfer(EasyHandle easy, std::function<void(TransferResult)> ended) override;
    void resume(TransferId transfer) override;
    void fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
               std::function<void(Fetched)> then) override;
    void on_worker(std::function<void()> work, std::function<void()> then) override;
    void on_background(std::function<void()> work, std::function<void()> then) override;
    void post(std::function<void()> task) override;
    bool take_file_slot(std::function<void()> when_free) override;
    void give_file_slot() override;
    void finish(Job& job, DownloadOutcome outcome) override;
    void hand_over(Job& job, std::unique_ptr<Job> next) override;

    void start_fetch(const std::string& url, std::size_t max_bytes, long timeout_ms, const FetchConditions& conditions,
                     std::function<void(Fetched)> then);
    void run_until(const std::function<bool()>& done);
    void read_finished();
    // Takes `job` out of the running ones (it is destroyed once the loop
    // is back outside its calls); null when it is not running.
    std::unique_ptr<Running> detach(Job& job);
    void run_posted();
    void end_everything(CURLMcode loop);

    UpdateServer server_;
    MultiHandle multi_;
    ThreadPermits digest_permits_;
    TransferId next_transfer_ = 1;
    std::map<TransferId, std::unique_ptr<Transfer>> transfers_;
    std::map<const Job*, std::unique_ptr<Running>> jobs_;
    // Jobs that have ended, destroyed once the loop is back at its top: a
    // job ends from within its own callbacks.
    std::vector<std::unique_ptr<Job>> ended_;
    std::size_t free_file_slots_;
    std::deque<std::function<void()>> waiting_for_slot_;
    // The multi handle failed: every transfer ended, nothing new is added.
    bool broken_ = false;

    std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
    // Declared after what their tasks use, so that they stop first.
    std::unique_ptr<Workers> workers_;
    std::unique_ptr<Workers> background_;
};
