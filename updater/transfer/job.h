#pragma once
// One file's way through the transfer session: a job is a small state
// machine that the session's one loop drives. It starts transfers and work
// on other threads through its JobServices and is called back on the
// loop's thread when they end; it never waits for anything itself, and
// nothing it is called back from waits either.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transfer/curl_handles.h"
#include "transfer/download_request.h"
#include "transfer/transfer_options.h"

class Job;

// An answer kept in memory.
struct Fetched {
    TransferResult result;
    std::string body;
    // The answer's validators, for asking again whether it changed.
    std::string etag;
    std::string last_modified;
};

// What a fetch asks beyond its address.
struct FetchConditions {
    // The validators of a copy already held, sent as If-None-Match and
    // If-Modified-Since: an unchanged answer then comes as 304, without a body.
    std::string etag;
    std::string last_modified;
    // Asks for a compressed answer (gzip, where libcurl can decode it),
    // decoded on arrival.
    bool compressed = false;
};

// What the session does for one job. Every call is made on the loop's
// thread, and every callback comes back on it, and only while the job
// lives: when the job ends (finish() or hand_over()), the session takes its
// transfers off, gives back the file slots it holds, and drops its place in
// the slots' queue and every continuation of its own not yet run.
class JobServices {
public:
    // A handle for `url` with the options every transfer shares; null when
    // libcurl cannot make one (or the build's CA bundle cannot be set on it).
    virtual EasyHandle new_handle(const std::string& url) = 0;
    // Runs `easy` (callbacks and their data set by the caller, who keeps
    // them alive until `ended`) on the multi handle; `ended` hears its
    // result, always later, from the loop: also when it could not be added
    // (the id is then 0). Returns an id for resume().
    using TransferId = std::size_t;
    virtual TransferId add_transfer(EasyHandle easy, std::function<void(TransferResult)> ended) = 0;
    // The job's write callback is pausing `transfer` (it returns
    // CURL_WRITEFUNC_PAUSE): until resume(), the silence on it is the job's,
    // not the server's, and is not judged a stall.
    virtual void paused(TransferId transfer) = 0;
    // Lets a transfer whose write callback paused it go on. A pause is for
    // a moment (the disk catching up): a server that cannot send on a
    // stream for its send timeout resets it, and libcurl may go on reading
    // a paused stream into memory of its own.
    virtual void resume(TransferId transfer) = 0;
    // The body of `transfer` is known to be `bytes` long before its answer
    // says so (a signed size): it counts so when the session weighs whether
    // the line has room for more.
    virtual void expect(TransferId transfer, std::uint64_t bytes) = 0;
    // Fetches `url` into memory: at most `max_bytes` (a longer answer
    // fails) within `timeout_ms`.
    virtual void fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                       std::function<void(Fetched)> then) = 0;

    // Runs `work` on a worker thread (slow work: reading or digesting a
    // file, flushing it to the disk), then `then` on the loop's thread:
    // `completed` is false when `work` threw (nothing it would have said is
    // to be trusted). The job does not end while its work runs.
    virtual void on_worker(std::function<void()> work, std::function<void(bool completed)> then) = 0;
    // The same for bulk work that may take seconds of a core or the disk
    // (chunking or reading back a large file): it runs one at a time, and
    // yields to the transfers and the other work.
    virtual void on_background(std::function<void()> work, std::function<void(bool completed)> then) = 0;

    // Open temporary files are few (each holds a descriptor and a write
    // buffer): a download takes a slot before it opens one, and gives it
    // back when the file is closed. False when none is free; `when_free` is
    // then called once one is, holding it (the jobs waiting longest first).
    // A job waits for a slot before it starts the transfer that needs it,
    // never with one running: a transfer held for a slot goes silent for
    // as long as others take to free one, and the connection it holds may
    // be one the slot's holder needs.
    virtual bool take_file_slot(std::function<void()> when_free) = 0;
    virtual void give_file_slot() = 0;
    // How many file slots all jobs hold now (what shares the memory for
    // blocks on their way to the disk).
    virtual std::size_t files_open() const = 0;

    // The job has ended with `outcome`; the session tells it and then
    // destroys the job.
    virtual void finish(DownloadOutcome outcome) = 0;
    // The job gives way to `next`, which ends in its place.
    virtual void hand_over(std::unique_ptr<Job> next) = 0;

protected:
    ~JobServices() = default;
};

class Job {
public:
    virtual ~Job() = default;
    // Called once, on the loop's thread, when the session takes the job.
    virtual void start(JobServices& services) = 0;
};
