#include "transfer_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "answer_headers.h"
#include "workers.h"

namespace {

// Flushes and reads wait for the disk, not for a core: several at once
// overlap. Each small file costs a worker its whole way to the disk (create,
// write, flush, rename: about 1.5 ms here), so at loopback speed the workers
// set the pace of many small files; 8 placed 2,000 of them 1.1x faster than 4.
constexpr unsigned worker_threads = 8;
// Browsers open at most six connections to one host; so do we, when the
// server cannot multiplex.
constexpr long max_host_connections = 6;
// Fewer, larger reads and writes for big files; libcurl's default is 16 KiB.
constexpr long download_buffer_bytes = 256 * 1024;
// Temporary files open at once: each holds a descriptor and a write
// buffer. Small downloads wait in memory and need none.
constexpr std::size_t file_slots = 64;

// Digesting threads beside the one that receives: one per further core.
unsigned digest_thread_count()
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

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

}  // namespace

// A transfer on the multi handle; found through CURLOPT_PRIVATE.
struct TransferSession::Transfer {
    EasyHandle easy;
    std::function<void(TransferResult)> ended;
    // An answer kept in memory (fetch), when it is one.
    std::unique_ptr<MemorySink> memory;
};

// A job handed over and not yet ended.
struct TransferSession::Running {
    std::unique_ptr<Job> job;
    Done done;
};

TransferSession::TransferSession(const UpdateServer& server)
    : server_(server),
      multi_(curl_multi_init()),
      digest_permits_(digest_thread_count()),
      free_file_slots_(file_slots),
      workers_(std::make_unique<Workers>(worker_threads, [this](std::function<void()> then) { post(std::move(then)); })),
      background_(std::make_unique<Workers>(
          1, [this](std::function<void()> then) { post(std::move(then)); }, true))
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
}

EasyHandle TransferSession::new_handle()
{
    EasyHandle easy(curl_easy_init());
    if (easy && !set_transfer_options(easy.get(), server_))
        easy.reset();
    if (easy)
        curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    return easy;
}

JobServices::TransferId TransferSession::add_transfer(EasyHandle easy, std::function<void(TransferResult)> ended)
{
    const TransferId id = next_transfer_++;
    curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, reinterpret_cast<char*>(id));
    if (broken_ || curl_multi_add_handle(multi_.get(), easy.get()) != CURLM_OK) {
        TransferResult refused;
        refused.code = CURLE_FAILED_INIT;
        ended(refused);
        return 0;
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = std::move(easy);
    transfer->ended = std::move(ended);
    transfers_.emplace(id, std::move(transfer));
    return id;
}

void TransferSession::resume(TransferId transfer)
{
    const auto found = transfers_.find(transfer);
    if (found != transfers_.end())
        curl_easy_pause(found->second->easy.get(), CURLPAUSE_CONT);
}

void TransferSession::fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                            std::function<void(Fetched)> then)
{
    start_fetch(url, max_bytes, timeout_ms, {}, std::move(then));
}

void TransferSession::start_fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                                  const FetchConditions& conditions, std::function<void(Fetched)> then)
{
    EasyHandle easy(curl_easy_init());
    if (!easy || !set_transfer_options(easy.get(), server_)) {
        Fetched failed;
        failed.result.code = easy ? CURLE_SSL_CACERT_BADFILE : CURLE_OUT_OF_MEMORY;
        return then(std::move(failed));
    }
    auto memory = std::make_unique<MemorySink>();
    memory->max_bytes = max_bytes;
    MemorySink* sink = memory.get();
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append_to_memory);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, take_memory_header);
    curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, sink);
    memory->request_headers = conditional_headers(conditions);
    if (memory->request_headers)
        curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, memory->request_headers.get());
    // "" offers exactly the encodings this libcurl can decode (gzip with
    // zlib): one built without would fail on a gzip answer it asked for.
    if (conditions.compressed)
        curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, "");
    const TransferId id = add_transfer(std::move(easy), [sink, then = std::move(then)](TransferResult result) {
        Fetched fetched;
        fetched.result = result;
        if (sink) {
            fetched.body = std::move(sink->bytes);
            fetched.etag = sink->headers.etag();
            fetched.last_modified = sink->headers.last_modified();
            if (sink->over_cap)
                fetched.result.code = CURLE_FILESIZE_EXCEEDED;
        }
        then(std::move(fetched));
    });
    if (id != 0)
        transfers_.at(id)->memory = std::move(memory);
}

Fetched TransferSession::fetch(const std::string& url, std::size_t max_bytes, long timeout_ms,
                               const FetchConditions& conditions)
{
    // Shared with the callback: should the loop end by an exception, the
    // answer may still arrive later.
    const auto fetched = std::make_shared<std::optional<Fetched>>();
    start_fetch(url, max_bytes, timeout_ms, conditions, [fetched](Fetched answer) { *fetched = std::move(answer); });
    run_until([&] { return fetched->has_value(); });
    return std::move(**fetched);
}

void TransferSession::on_worker(std::function<void()> work, std::function<void()> then)
{
    workers_->run(std::move(work), std::move(then));
}

void TransferSession::on_background(std::function<void()> work, std::function<void()> then)
{
    background_->run(std::move(work), std::move(then));
}

void TransferSession::post(std::function<void()> task)
{
    {
        const std::lock_guard<std::mutex> lock(posted_mutex_);
        posted_.push_back(std::move(task));
    }
    curl_multi_wakeup(multi_.get());
}

bool TransferSession::take_file_slot(std::function<void()> when_free)
{
    if (free_file_slots_ > 0) {
        --free_file_slots_;
        return true;
    }
    waiting_for_slot_.push_back(std::move(when_free));
    return false;
}

void TransferSession::give_file_slot()
{
    // The slot goes straight to the one waiting longest.
    if (!waiting_for_slot_.empty()) {
        auto next = std::move(waiting_for_slot_.front());
        waiting_for_slot_.pop_front();
        post(std::move(next));
        return;
    }
    ++free_file_slots_;
}

void TransferSession::submit(std::unique_ptr<Job> job, Done done)
{
    Job& started = *job;
    auto running = std::make_unique<Running>();
    running->job = std::move(job);
    running->done = std::move(done);
    jobs_.emplace(&started, std::move(running));
    started.start(*this);
}

std::unique_ptr<TransferSession::Running> TransferSession::detach(Job& job)
{
    const auto found = jobs_.find(&job);
    if (found == jobs_.end())
        return nullptr;
    std::unique_ptr<Running> running = std::move(found->second);
    jobs_.erase(found);
    ended_.push_back(std::move(running->job));
    return running;
}

void TransferSession::finish(Job& job, DownloadOutcome outcome)
{
    if (const std::unique_ptr<Running> running = detach(job))
        running->done(outcome);
}

void TransferSession::hand_over(Job& job, std::unique_ptr<Job> next)
{
    std::unique_ptr<Running> running = detach(job);
    if (!running)
        return;
    Job& started = *next;
    running->job = std::move(next);
    jobs_.emplace(&started, std::move(running));
    started.start(*this);
}

bool TransferSession::has_slot() const
{
    return jobs_.size() < static_cast<std::size_t>(std::max(1L, server_.limits.max_parallel_transfers));
}

void TransferSession::wait_until(const std::function<bool()>& ready)
{
    run_until(ready);
}

void TransferSession::wait_all()
{
    run_until([&] { return jobs_.empty(); });
}

void TransferSession::run_until(const std::function<bool()>& done)
{
    while (!done()) {
        ended_.clear();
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
            run_posted();
            if (done())
                return;
            loop = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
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
        const auto found = transfers_.find(reinterpret_cast<TransferId>(id));
        if (found == transfers_.end())
            continue;
        TransferResult result;
        result.code = message->data.result;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &result.http_status);
        curl_multi_remove_handle(multi_.get(), easy);
        std::unique_ptr<Transfer> transfer = std::move(found->second);
        transfers_.erase(found);
        transfer->ended(result);
    }
}

void TransferSession::run_posted()
{
    for (;;) {
        std::function<void()> task;
        {
            const std::lock_guard<std::mutex> lock(posted_mutex_);
            if (posted_.empty())
                return;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
    }
}

// The multi handle failed: no transfer on it can be trusted to go on. Each
// ends as failed, told to its owner as usual, and nothing new is added.
void TransferSession::end_everything(CURLMcode loop)
{
    broken_ = true;
    auto ending = std::move(transfers_);
    transfers_.clear();
    for (auto& [id, transfer] : ending) {
        curl_multi_remove_handle(multi_.get(), transfer->easy.get());
        TransferResult result;
        result.loop = loop;
        transfer->ended(result);
    }
}
