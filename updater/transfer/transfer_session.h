#pragma once
// Every transfer of one update, many at once: one libcurl multi handle for
// the manifest and all downloads, so that they share connections. Over
// HTTP/2 (where the server offers it) the downloads are streams of one
// connection; over HTTP/1.1 they spread over a few connections. Used by the
// update thread alone.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download_request.h"
#include "pipelined_digest.h"
#include "placer.h"
#include "curl_handles.h"
#include "transfer_options.h"
#include "update_server.h"

class FileTransfer;

class TransferSession {
public:
    // Throws std::runtime_error when libcurl cannot make a multi handle.
    explicit TransferSession(const UpdateServer& server);
    ~TransferSession();
    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    struct Fetched {
        TransferResult result;
        std::string body;
    };
    // Fetches `url` into memory: at most `max_bytes` (a longer answer fails)
    // within `timeout_ms`. Runs the other transfers meanwhile.
    Fetched fetch(const std::string& url, std::size_t max_bytes, long timeout_ms);

    // A handle with the options every transfer shares; null when libcurl
    // cannot make one. The caller sets the rest and runs it with run_all().
    EasyHandle new_handle() const;
    // Runs `handles` to their ends, at most `at_once` of them in flight,
    // while the other transfers go on; their results, in the same order.
    std::vector<TransferResult> run_all(std::vector<EasyHandle>& handles, std::size_t at_once);

    using Done = std::function<void(const DownloadOutcome&)>;
    // Starts downloading `request`; `done` hears how it ended, from within
    // this call or a later wait. False, with nothing started and nothing
    // reported, when the file to build it in cannot be opened (or another
    // writer has it open); any later failure is told through `done`.
    bool start(DownloadRequest request, Done done);
    // Whether fewer downloads than the limit are in flight.
    bool has_slot() const;
    // Runs the transfers until `ready` holds (outcomes are told on the way).
    void wait_until(const std::function<bool()>& ready);
    // Runs the transfers until all have ended.
    void wait_all();

private:
    struct Running;
    // Puts a transfer on the multi handle; null (and nothing added) on
    // failure, a download's outcome then told.
    Running* add(std::unique_ptr<Running> running);
    // Takes a transfer that is off the multi handle off the list.
    void forget(const Running* running);
    void run_until(const std::function<bool()>& done);
    void end_everything(CURLMcode loop);
    void settle_finished();
    void tell_placed();

    UpdateServer server_;
    MultiHandle multi_;
    ThreadPermits digest_threads_;
    std::vector<std::unique_ptr<Running>> running_;
    // Placements ended and not yet told.
    std::deque<std::pair<Done, DownloadOutcome>> placed_;
    // Downloads handed over and not yet told: transferring, or being put in place.
    std::size_t downloads_in_flight_ = 0;
    // The multi handle failed: every transfer ended, nothing new is added.
    bool broken_ = false;
    // Declared after the multi handle it wakes, so it stops first.
    Placer placer_;
};
