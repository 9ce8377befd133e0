#include "transfer/transfer_session.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "transfer/answer_headers.h"
#include "transfer/internal/flight_window.h"
#include "transfer/internal/stall_watch.h"
#include "transfer/internal/workers.h"

namespace {

// Flushes and reads wait for the disk, not for a core: several at once
// overlap. Each small file costs a worker its whole way to the disk (create,
// write, flush, rename: about 1.5 ms here), so at loopback speed the workers
// set the pace of many small files; 8 placed 2,000 of them 1.1x faster than 4.
constexpr unsigned worker_threads = 8;
// Downloads in flight however the line is: a few (as far as what libcurl
// may hold of them paused allows, below), so that one waiting for its
// first byte never leaves the line idle; and at first no more than one
// HTTP/2 connection takes (100 streams is the usual server's limit, nginx's
// is 128).
constexpr std::size_t least_in_flight = 4;
constexpr std::size_t one_connection = 100;
// Browsers open at most six connections to one host; so do we, when the
// server cannot multiplex.
constexpr long max_host_connections = 6;
// Fewer, larger reads and writes for big files; libcurl's default is 16 KiB.
constexpr long download_buffer_bytes = 256 * 1024;
// Temporary files open at once: each holds a descriptor and a write
// buffer. Small downloads wait in memory and need none.
constexpr std::size_t file_slots = 64;
// A paused HTTP/2 download is not a stopped one. libcurl 7.88 opens each
// stream with a window of 32 MiB and, told to pause, only stops granting
// more, so the server may still send what was granted; while another
// stream keeps the connection read, libcurl reads it into memory of its
// own. On resume it grants a whole window again before it hands over what
// it held, so a stream paused again and again holds more, up to 64 MiB, its
// cap for a paused transfer (measured: two 200 MiB downloads on a slow
// disk grew the process by 125 MiB). Over HTTP/1.1 a pause stops the
// reading, and an answer kept in memory is never paused. A disk slower
// than the line pauses every download at once, so downloads are let fly
// only while the least of each one's size and that cap stays within a
// share of memory: many small files at once, one large one beside files
// up to 32 MiB. A size not known before the answer is a guess
// (unknown_size_held()): a release whose first files are small and later
// ones large can overshoot by those under way when their answers come.
constexpr std::uint64_t paused_stream_holds = 64 * 1024 * 1024;
constexpr std::uint64_t paused_streams_share = 96 * 1024 * 1024;

struct MemorySink {
    std::string bytes;
    std::size_t max_bytes = 0;
    bool over_cap = false;
    AnswerHeaders headers;
    // Request headers, alive until the transfer ends.
    HeaderList request_headers;
};

// Write callback of an answer kept in memory. Refuses the data (which ends
// the transfer) once the body would outgrow its cap, or memory runs out.
std::size_t append_to_memory(char* data, std::size_t size, std::size_t count, void* sink) noexcept
{
    auto& memory = *static_cast<MemorySink*>(sink);
    const std::size_t bytes = size * count;
    if (bytes > memory.max_bytes - memory.bytes.size()) {
        memory.over_cap = true;
        return 0;
    }
    try {
        memory.bytes.append(data, bytes);
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

std::size_t take_memory_header(char* data, std::size_t size, std::size_t count, void* sink) noexcept
{
    try {
        static_cast<MemorySink*>(sink)->headers.take(std::string(data, size * count));
        return size * count;
    } catch (const std::exception&) {
        return 0;
    }
}

// The request headers that ask whether a held copy changed; null for none.
HeaderList conditional_headers(const FetchConditions& conditions)
{
    HeaderList list;
    const auto add = [&list](const std::string& header) {
        if (curl_slist* longer = curl_slist_append(list.get(), header.c_str())) {
            list.release();
            list.reset(longer);
        }
    };
    if (!conditions.etag.empty())
        add("If-None-Match: " + conditions.etag);
    if (!conditions.last_modified.empty())
        add("If-Modified-Since: " + conditions.last_modified);
    return list;
}

// What the stall watch is told of a transfer now.
StallWatch::Seen seen_now(std::size_t id, CURL* easy, bool paused)
{
    StallWatch::Seen seen;
    seen.id = id;
    seen.paused = paused;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &seen.received);
    // Valid from the moment the transfer is on a connection (in libcurl
    // 7.88 as in 8), which the active socket is not.
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &seen.connection.local_port);
    char* peer = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer)
        seen.connection.peer = peer;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &seen.connection.peer_port);
    return seen;
}

}  // namespace

// A transfer on the multi handle; found through CURLOPT_PRIVATE.
struct TransferSession::Transfer {
    Owner owner = no_job;
    EasyHandle easy;
    // Its body's length as its job knows it before the answer says.
    std::optional<std::uint64_t> expected;
    // Its length has been told to the flight window.
    bool sized = false;
    // Holds what the transfer's callbacks write into, when the session
    // made them (an answer kept in memory).
    std::function<void(TransferResult)> ended;
    // Its job holds it paused.
    bool paused = false;
    // Its answer is kept in memory, which never pauses it.
    bool never_paused = false;
};

// What a job sees of the session: every call is the session's, made for
// this job, so that what it leaves behind when it ends can be found.
class TransferSession::Services final : public JobServices {
public:
    Services(TransferSession& session, Owner owner) : session_(session), owner_(owner) {}

    EasyHandle new_handle(const std::string& url) override { return session_.new_handle(url); }
    TransferId add_transfer(EasyHandle easy, std::function<void(TransferResult)> ended) override
    {
        return session_.add_transfer(owner_, std::move(easy), std::move(ended));
    }
    void paused(TransferId transfer) override { session_.pause_seen(transfer); }
    void resume(TransferId transfer) override { session_.resume(transfer); }
    void expect(TransferId transfer, std::uint64_t bytes) override { session_.expect(transfer, bytes); }
    void fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
               std::function<void(Fetched)> then) override
    {
        session_.begin_fetch(owner_, url, max_bytes, timeout_ms, {}, std::move(then));
    }
    void on_worker(std::function<void()> work, std::function<void(bool)> then) override
    {
        session_.on_worker(owner_, *session_.workers_, std::move(work), std::move(then));
    }
    void on_background(std::function<void()> work, std::function<void(bool)> then) override
    {
        session_.on_worker(owner_, *session_.background_, std::move(work), std::move(then));
    }
    bool take_file_slot(std::function<void()> when_free) override
    {
        return session_.take_file_slot(owner_, std::move(when_free));
    }
    void give_file_slot() override { session_.give_file_slot(owner_); }
    std::size_t files_open() const override { return file_slots - session_.free_file_slots_; }
    void finish(DownloadOutcome outcome) override { session_.finish(owner_, std::move(outcome)); }
    void hand_over(std::unique_ptr<Job> next) override { session_.hand_over(owner_, std::move(next)); }

private:
    TransferSession& session_;
    Owner owner_;
};

// A job handed over and not yet ended. The job goes before its services,
// which it refers to for as long as it lives.
struct TransferSession::Running {
    Running(TransferSession& session, Owner number, std::unique_ptr<Job> started, Done told)
        : owner(number), services(session, number), job(std::move(started)), done(std::move(told))
    {
    }
    Owner owner;
    Services services;
    std::unique_ptr<Job> job;
    Done done;
    // File slots it holds, and what it waits for one with.
    std::size_t slots = 0;
    std::function<void()> slot_waiter;
    // Its tasks on a worker that have not returned.
    std::size_t work_in_flight = 0;
    // What libcurl may hold of it paused while it has no transfer (before
    // its first, between two, or settling): its size where known, else
    // unknown_size_held()'s guess, raised to what its answers have said
    // since; at most paused_stream_holds.
    std::uint64_t reserved = 0;
    // Scratch for in_flight(): what its transfers may leave held.
    std::optional<std::uint64_t> held;
};

TransferSession::TransferSession(const UpdateServer& server)
    : server_(server),
      multi_(curl_multi_init()),
      free_file_slots_(file_slots),
      stall_watch_(std::make_unique<StallWatch>(
          std::chrono::seconds(server.limits.stall_seconds),
          static_cast<std::uint64_t>(server.limits.stall_bytes_per_second * server.limits.stall_seconds))),
      window_(std::make_unique<FlightWindow>(
          least_in_flight, one_connection, static_cast<std::size_t>(std::max(1L, server.limits.max_parallel_transfers)))),
      workers_(std::make_unique<Workers>(worker_threads,
                                         [this](std::function<void()> then) { post(no_job, std::move(then)); })),
      background_(std::make_unique<Workers>(
          1, [this](std::function<void()> then) { post(no_job, std::move(then)); }, true))
{
    if (!multi_)
        throw std::runtime_error("libcurl could not make a multi handle");
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
}

TransferSession::~TransferSession()
{
    // Work in progress ends first (its continuations are dropped), then no
    // handle may stay on the multi handle once what it writes to is gone.
    background_.reset();
    workers_.reset();
    for (const auto& [id, transfer] : transfers_)
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    transfers_.clear();
    // Every job gives back what it holds.
    for (const auto& [owner, job] : jobs_)
        free_file_slots_ += job->slots;
    jobs_.clear();
    ended_.clear();
    assert(free_file_slots_ == file_slots);
}

EasyHandle TransferSession::new_handle(const std::string& url)
{
    EasyHandle easy(curl_easy_init());
    if (easy && !set_transfer_options(easy.get(), server_, url))
        easy.reset();
    if (easy)
        curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    return easy;
}

JobServices::TransferId TransferSession::add_transfer(Owner owner, EasyHandle easy,
                                                      std::function<void(TransferResult)> ended)
{
    const JobServices::TransferId id = next_transfer_++;
    curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, reinterpret_cast<char*>(id));
    if (broken_ || curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK) {
        // Told from the loop, as every end is: a job that starts several
        // transfers must not hear of one's end while it starts the next.
        post(owner, [ended = std::move(ended)] {
            TransferResult refused;
            refused.code = CURLE_FAILED_INIT;
            ended(refused);
        });
        return 0;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->owner = owner;
    transfer->easy = std::move(easy);
    transfer->ended = std::move(ended);
    transfers_.emplace(id, std::move(transfer));
    return id;
}

void TransferSession::pause_seen(JobServices::TransferId transfer)
{
    const auto found = transfers_.find(transfer);
    if (found != transfers_.end())
        found->second->paused = true;
}

void TransferSession::resume(JobServices::TransferId transfer)
{
    const auto found = transfers_.find(transfer);
    if (found == transfers_.end())
        return;
    // Cleared first: going on, the write callback may pause it again.
    found->second->paused = false;
    curl_easy_pause(found->second->easy.get(), CURLPAUSE_CONT);
}

void TransferSession::expect(JobServices::TransferId transfer, std::uint64_t bytes)
{
    const auto found = transfers_.find(transfer);
    if (found != transfers_.end())
        found->second->expected = bytes;
}

JobServices::TransferId TransferSession::begin_fetch(Owner owner, const std::string& url, std::size_t max_bytes,
                                                     long timeout_ms, const FetchConditions& conditions,
                                                     std::function<void(Fetched)> then)
{
    EasyHandle easy(curl_easy_init());
    if (!easy || !set_transfer_options(easy.get(), server_, url)) {
        Fetched failed;
        failed.result.code = easy ? CURLE_SSL_CACERT_BADFILE : CURLE_OUT_OF_MEMORY;
        post(owner, [then = std::move(then), failed = std::move(failed)]() mutable { then(std::move(failed)); });
        return 0;
    }
    // The sink belongs to the transfer's ending, which goes (and is told)
    // only once the handle that writes into it is off the multi handle.
    auto memory = std::make_shared<MemorySink>();
    memory->max_bytes = max_bytes;
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_to_memory);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, memory.get());
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, take_memory_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, memory.get());
    memory->request_headers = conditional_headers(conditions);
    if (memory->request_headers)
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, memory->request_headers.get());
    // "" offers exactly the encodings this libcurl can decode (gzip with
    // zlib): one built without would fail on a gzip answer it asked for.
    if (conditions.compressed)
        curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
    const JobServices::TransferId id =
        add_transfer(owner, std::move(easy), [memory, then = std::move(then)](TransferResult result) {
            Fetched fetched;
            fetched.result = result;
            fetched.body = std::move(memory->bytes);
            fetched.etag = memory->headers.etag();
            fetched.last_modified = memory->headers.last_modified();
            if (memory->over_cap)
                fetched.result.code = CURLE_FILESIZE_EXCEEDED;
            then(std::move(fetched));
        });
    // An answer kept in memory (a chunk index) says nothing of the sizes
    // of the files to come.
    if (const auto found = transfers_.find(id); found != transfers_.end()) {
        found->second->sized = true;
        found->second->never_paused = true;
    }
    return id;
}

Fetched TransferSession::fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                               const FetchConditions& conditions)
{
    // Shared with the callback: should the loop end by an exception, the
    // answer may still arrive later.
    const auto fetched = std::make_shared<std::optional<Fetched>>();
    begin_fetch(no_job, url, max_bytes, timeout_ms, conditions,
                [fetched](Fetched answer) { *fetched = std::move(answer); });
    run_until([&] { return fetched->has_value(); });
    return std::move(**fetched);
}

std::unique_ptr<TransferSession::FetchUnderWay> TransferSession::start_fetch(const std::string& url,
                                                                            std::size_t max_bytes, long timeout_ms,
                                                                            const FetchConditions& conditions)
{
    // Shared with the callback, which the session may still hold when the
    // fetch under way has gone.
    const auto answer = std::make_shared<std::optional<Fetched>>();
    std::unique_ptr<FetchUnderWay> fetch(new FetchUnderWay(*this, answer));
    fetch->transfer_ = begin_fetch(no_job, url, max_bytes, timeout_ms, conditions,
                                   [answer](Fetched fetched) { *answer = std::move(fetched); });
    return fetch;
}

TransferSession::FetchUnderWay::~FetchUnderWay()
{
    if (!done())
        session_.cancel(transfer_);
}

bool TransferSession::FetchUnderWay::answered() const
{
    if (done())
        return true;
    const auto found = session_.transfers_.find(transfer_);
    if (found == session_.transfers_.end())
        return false;
    long status = 0;
    curl_easy_getinfo(found->second->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status != 0;
}

void TransferSession::cancel(JobServices::TransferId transfer)
{
    const auto found = transfers_.find(transfer);
    if (found == transfers_.end())
        return;
    count_received(*found->second);
    curl_multi_remove_handle(multi_.get(), found->second->easy.get());
    transfers_.erase(found);
}

// What a transfer taken off unended received stays in the session's total,
// which the flight window reads as the line's rate.
void TransferSession::count_received(const Transfer& transfer)
{
    curl_off_t received = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
    received_before_ += static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
}

void TransferSession::on_worker(Owner owner, Workers& workers, std::function<void()> work,
                                std::function<void(bool)> then)
{
    Running* job = running(owner);
    if (job)
        ++job->work_in_flight;
    workers.run(std::move(work), [this, owner, then = std::move(then)](bool completed) {
        // On the loop's thread (the workers post it).
        auto found = jobs_.find(owner);
        if (found != jobs_.end()) {
            --found->second->work_in_flight;
            as_job(owner, [&] { then(completed); });
            return;
        }
        // The job ended meanwhile (the session is going): nothing to tell.
        auto gone = ended_.find(owner);
        if (gone != ended_.end())
            --gone->second->work_in_flight;
    });
}

void TransferSession::post(Owner owner, std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> lock(posted_mutex_);
        posted_.emplace_back(owner, std::move(task));
    }
    curl_multi_wakeup(multi_.get());
}

TransferSession::Running* TransferSession::running(Owner owner)
{
    const auto found = jobs_.find(owner);
    return found == jobs_.end() ? nullptr : found->second.get();
}

bool TransferSession::take_file_slot(Owner owner, std::function<void()> when_free)
{
    Running* job = running(owner);
    if (!job)
        return false;
    if (free_file_slots_ > 0 && waiting_for_slot_.empty()) {
        --free_file_slots_;
        ++job->slots;
        return true;
    }
    job->slot_waiter = std::move(when_free);
    waiting_for_slot_.push_back(owner);
    return false;
}

void TransferSession::give_file_slot(Owner owner)
{
    Running* job = running(owner);
    if (!job || job->slots == 0)
        return;
    --job->slots;
    ++free_file_slots_;
    hand_out_free_slots();
}

// Each free slot goes to the job waiting longest that still waits. It holds
// the slot from now on; it hears so from the loop, if it still lives then.
void TransferSession::hand_out_free_slots()
{
    while (free_file_slots_ > 0 && !waiting_for_slot_.empty()) {
        const Owner owner = waiting_for_slot_.front();
        waiting_for_slot_.pop_front();
        Running* job = running(owner);
        if (!job || !job->slot_waiter)
            continue;
        --free_file_slots_;
        ++job->slots;
        post(owner, std::exchange(job->slot_waiter, nullptr));
    }
}

void TransferSession::submit(std::unique_ptr<Job> job, Done done, std::optional<std::uint64_t> bytes)
{
    auto running = std::make_unique<Running>(*this, next_owner_++, std::move(job), std::move(done));
    running->reserved = std::min(bytes.value_or(unknown_size_held()), paused_stream_holds);
    start(std::move(running));
}

void TransferSession::start(std::unique_ptr<Running> running)
{
    Running& started = *running;
    jobs_.emplace(started.owner, std::move(running));
    as_job(started.owner, [&] { started.job->start(started.services); });
}

std::unique_ptr<TransferSession::Running> TransferSession::detach(Owner owner)
{
    const auto found = jobs_.find(owner);
    if (found == jobs_.end())
        return nullptr;
    std::unique_ptr<Running> running = std::move(found->second);
    jobs_.erase(found);
    // What still refers to the job goes with it: its transfers (their
    // callbacks write into it), its slots, its place in the queue.
    for (auto transfer = transfers_.begin(); transfer != transfers_.end();) {
        if (transfer->second->owner != owner) {
            ++transfer;
            continue;
        }
        count_received(*transfer->second);
        curl_multi_remove_handle(multi_.get(), transfer->second->easy.get());
        transfer = transfers_.erase(transfer);
    }
    free_file_slots_ += std::exchange(running->slots, 0);
    running->slot_waiter = nullptr;
    hand_out_free_slots();
    return running;
}

template <typename Call>
void TransferSession::as_job(Owner owner, Call&& call)
{
    try {
        call();
    } catch (...) {
        if (!end_failed(owner, std::current_exception()))
            throw;
    }
}

// A job whose code threw on the loop's thread (memory running out, say)
// cannot be trusted to end by itself: it ends here, as failed, and what it
// made is dropped as it goes. Work of its own still out keeps it (in
// ended_) until that work has returned.
bool TransferSession::end_failed(Owner owner, const std::exception_ptr& error)
{
    std::unique_ptr<Running> running = owner == no_job ? nullptr : detach(owner);
    if (!running)
        return false;
    std::string what = "an unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    DownloadOutcome outcome;
    outcome.failure = "the updater failed while handling it (" + what + ")";
    const Done done = std::move(running->done);
    ended_.emplace(owner, std::move(running));
    done(outcome);
    return true;
}

void TransferSession::finish(Owner owner, DownloadOutcome outcome)
{
    std::unique_ptr<Running> running = detach(owner);
    if (!running)
        return;
    // A job ends from its own callbacks, never with its work running.
    assert(running->work_in_flight == 0);
    const Done done = std::move(running->done);
    ended_.emplace(owner, std::move(running));
    done(outcome);
}

void TransferSession::hand_over(Owner owner, std::unique_ptr<Job> next)
{
    std::unique_ptr<Running> running = detach(owner);
    if (!running)
        return;
    assert(running->work_in_flight == 0);
    auto successor = std::make_unique<Running>(*this, next_owner_++, std::move(next), std::move(running->done));
    // The same file's download goes on: before its first transfer it may
    // still start one as large as its predecessor could.
    successor->reserved = running->reserved;
    ended_.emplace(owner, std::move(running));
    start(std::move(successor));
}

void TransferSession::new_kind_of_downloads()
{
    window_->new_kind();
}

bool TransferSession::has_slot(std::optional<std::uint64_t> bytes)
{
    const InFlight now = in_flight();
    if (!window_->may_start(jobs_.size(), now.to_come))
        return false;
    // One always goes, however large: it has the whole share.
    const std::uint64_t next = std::min(bytes.value_or(unknown_size_held()), paused_stream_holds);
    return jobs_.empty() || now.held_if_paused + next <= paused_streams_share;
}

// A download whose size no one has said yet counts as large as those of its
// kind have been; before any has said, as a share of the few the flight
// window lets start then.
std::uint64_t TransferSession::unknown_size_held() const
{
    return window_->has_sizes() ? window_->guess() : paused_streams_share / least_in_flight;
}

// What is still to come of each transfer: what its answer said, what its
// job expects, or, before either, the size downloads of its kind have had;
// and what libcurl may hold of each, paused, counted by its job.
TransferSession::InFlight TransferSession::in_flight()
{
    for (auto& [owner, job] : jobs_)
        job->held.reset();
    InFlight now;
    for (const auto& [id, transfer] : transfers_) {
        curl_off_t length = -1;
        curl_off_t received = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &received);
        if (length >= 0 && transfer->owner != no_job && !std::exchange(transfer->sized, true))
            window_->sized(static_cast<std::uint64_t>(length));
        const std::optional<std::uint64_t> said =
            length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : transfer->expected;
        now.to_come += said ? *said - std::min(*said, static_cast<std::uint64_t>(received)) : window_->guess();
        // The whole size, not what is left by libcurl's count of bytes
        // received: that counts what it holds unread too.
        long version = 0;
        curl_easy_getinfo(transfer->easy.get(), CURLINFO_HTTP_VERSION, &version);
        const bool holds_nothing =
            transfer->never_paused || version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
        const std::uint64_t held =
            holds_nothing ? 0 : std::min(said.value_or(unknown_size_held()), paused_stream_holds);
        const auto job = jobs_.find(transfer->owner);
        if (job == jobs_.end()) {
            now.held_if_paused += held;
            continue;
        }
        job->second->held = job->second->held.value_or(0) + held;
        // A job that learnt its size may end this transfer and start
        // another as large (one deferred for a file slot).
        if (length >= 0 && !holds_nothing)
            job->second->reserved = std::max(job->second->reserved, held);
    }
    // A job between its transfers, or not yet at its first, may still
    // start one as large as it said.
    for (const auto& [owner, job] : jobs_)
        now.held_if_paused += job->held.value_or(job->reserved);
    return now;
}

void TransferSession::wait_until(const std::function<bool()>& ready, Clock::time_point deadline)
{
    run_until(ready, deadline);
}

void TransferSession::wait_all()
{
    run_until([&] { return jobs_.empty(); });
}

void TransferSession::run_until(const std::function<bool()>& done, Clock::time_point deadline)
{
    while (!done() && Clock::now() < deadline) {
        // Ended jobs go once none of their work is out.
        for (auto gone = ended_.begin(); gone != ended_.end();)
            gone = gone->second->work_in_flight == 0 ? ended_.erase(gone) : std::next(gone);
        if (broken_) {
            // Nothing runs any more; only work already handed to the workers
            // still ends.
            run_posted();
            if (done() || jobs_.empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int still_running = 0;
        CURLMcode loop = curl_multi_perform(multi_.get(), &still_running);
        if (loop == CURLM_OK) {
            read_finished();
            end_stalled();
            run_posted();
            if (done())
                return;
            // At least once a second (the stall look), and at the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 1000));
            loop = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
        }
        if (loop != CURLM_OK)
            end_everything(loop);
    }
}

// Takes every transfer that has ended off the multi handle and tells its
// owner, one at a time: should a listener throw, the rest are still in
// libcurl's queue for the next round.
void TransferSession::read_finished()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        char* id = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &id);
        const auto found_id = reinterpret_cast<JobServices::TransferId>(id);
        const auto found = transfers_.find(found_id);
        if (found == transfers_.end())
            continue;
        TransferResult result;
        result.code = message->data.result;
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        transfers_.erase(found);
        ended(found_id, std::move(transfer), result);
    }
}

void TransferSession::ended(JobServices::TransferId id, std::unique_ptr<Transfer> transfer, TransferResult result)
{
    CURL* const easy = transfer->easy.get();
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.http_status);
    const StallWatch::Seen seen = seen_now(id, easy, transfer->paused);
    stall_watch_->ended(seen);
    received_before_ += static_cast<std::uint64_t>(seen.received);
    if (result.succeeded()) {
        curl_off_t took = 0;
        curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &took);
        // The session's own fetches (the manifest) say nothing of the
        // release's sizes.
        if (transfer->owner != no_job && !transfer->sized)
            window_->sized(static_cast<std::uint64_t>(seen.received));
        window_->ended(std::chrono::microseconds(took));
    }
    curl_multi_remove_handle(multi_.get(), easy);
    as_job(transfer->owner, [&] { transfer->ended(result); });
}

void TransferSession::end_stalled()
{
    // The loop wakes at least once a second (its poll's limit): often
    // enough for limits of many seconds, and the look costs a few
    // questions per transfer.
    const auto now = std::chrono::steady_clock::now();
    if (now < next_stall_look_)
        return;
    next_stall_look_ = now + std::chrono::seconds(1);
    std::vector<StallWatch::Seen> seen;
    seen.reserve(transfers_.size());
    std::uint64_t received = received_before_;
    for (const auto& [id, transfer] : transfers_) {
        seen.push_back(seen_now(id, transfer->easy.get(), transfer->paused));
        received += static_cast<std::uint64_t>(seen.back().received);
    }
    window_->received(now, received);
    const std::vector<std::size_t> stalled = stall_watch_->look(now, seen);
    // Their connections have stopped: libcurl must not put the next
    // transfer on one. It closes a connection only when the last transfer
    // on it leaves forbidding reuse, and a transfer's end may end its job
    // and with it others on the same connection, so every one forbids
    // reuse before any leaves.
    for (const std::size_t id : stalled) {
        const auto found = transfers_.find(id);
        if (found != transfers_.end())
            curl_easy_setopt(found->second->easy.get(), CURLOPT_FORBID_REUSE, 1L);
    }
    for (const std::size_t id : stalled)
        end_stalled(id);
}

void TransferSession::end_stalled(JobServices::TransferId id)
{
    const auto found = transfers_.find(id);
    if (found == transfers_.end())
        return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    transfers_.erase(found);
    TransferResult result;
    result.code = CURLE_OPERATION_TIMEDOUT;
    result.stalled = true;
    ended(id, std::move(transfer), result);
}

void TransferSession::run_posted()
{
    for (;;) {
        std::pair<Owner, std::function<void()>> task;
        {
            const std::lock_guard<std::mutex> lock(posted_mutex_);
            if (posted_.empty())
                return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        // A job's task runs only while the job lives.
        if (task.first == no_job || jobs_.count(task.first) != 0)
            as_job(task.first, task.second);
    }
}

// The multi handle failed: no transfer on it can be trusted to go on. Each
// ends as failed, told to its owner as usual, and nothing new is added.
void TransferSession::end_everything(CURLMcode loop)
{
    broken_ = true;
    auto ending = std::move(transfers_);
    transfers_.clear();
    for (auto& entry : ending) {
        // Not a structured binding: a lambda below takes it, which C++17
        // allows only for a variable.
        const std::unique_ptr<Transfer>& transfer = entry.second;
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
        // A job that ended while the others were told (one that threw)
        // hears nothing more: its transfers went with it.
        if (transfer->owner != no_job && !running(transfer->owner))
            continue;
        TransferResult result;
        result.loop = loop;
        as_job(transfer->owner, [&] { transfer->ended(result); });
    }
}
