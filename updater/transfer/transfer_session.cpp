#include "transfer_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

#include "file_transfer.h"

namespace {

// Flushes wait for the disk, not for a core: a few at once overlap.
constexpr unsigned placing_threads = 4;

// Browsers open at most six connections to one host; so do we, when the
// server cannot multiplex.
constexpr long max_host_connections = 6;
// Fewer, larger reads and writes for big files; libcurl's default is 16 KiB.
constexpr long download_buffer_bytes = 256 * 1024;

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

}  // namespace

// A transfer on the multi handle: its easy handle, and either a file being
// downloaded or an answer kept in memory.
struct TransferSession::Running {
    EasyHandle easy;
    std::unique_ptr<FileTransfer> file;
    Done done;
    MemorySink memory;
    bool finished = false;
    TransferResult result;
};

TransferSession::TransferSession(const UpdateServer& server)
    : server_(server),
      multi_(curl_multi_init()),
      digest_threads_(digest_thread_count()),
      placer_(placing_threads, [this] { curl_multi_wakeup(multi_.get()); })
{
    if (!multi_)
        throw std::runtime_error("libcurl could not make a multi handle");
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
}

TransferSession::~TransferSession()
{
    for (const auto& running : running_)
        curl_multi_remove_handle(multi_.get(), running->easy.get());
}

TransferSession::Running* TransferSession::add(std::unique_ptr<Running> running)
{
    if (!broken_ && curl_multi_add_handle(multi_.get(), running->easy.get()) == CURLM_OK) {
        running_.push_back(std::move(running));
        return running_.back().get();
    }
    // A download that cannot be added is told so; an answer in memory is
    // told by its caller.
    if (running->file)
        running->done(running->file->abandon(broken_ ? "the transfer loop had failed"
                                                     : "libcurl could not add the transfer"));
    return nullptr;
}

TransferSession::Fetched TransferSession::fetch(const std::string& url, std::size_t max_bytes, long timeout_ms)
{
    Fetched fetched;
    auto running = std::make_unique<Running>();
    running->easy.reset(curl_easy_init());
    if (!running->easy) {
        fetched.result.code = CURLE_OUT_OF_MEMORY;
        return fetched;
    }
    CURL* easy = running->easy.get();
    running->memory.max_bytes = max_bytes;
    if (!set_transfer_options(easy, server_)) {
        fetched.result.code = CURLE_SSL_CACERT_BADFILE;
        return fetched;
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_to_memory);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &running->memory);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    Running* raw = add(std::move(running));
    if (!raw) {
        fetched.result.code = CURLE_FAILED_INIT;
        return fetched;
    }
    // It stays on the list, finished, until it has been read here.
    run_until([raw] { return raw->finished; });
    fetched.result = raw->result;
    fetched.body = std::move(raw->memory.bytes);
    if (raw->memory.over_cap)
        fetched.result.code = CURLE_FILESIZE_EXCEEDED;
    forget(raw);
    return fetched;
}

EasyHandle TransferSession::new_handle() const
{
    EasyHandle easy(curl_easy_init());
    if (easy && !set_transfer_options(easy.get(), server_))
        easy.reset();
    if (easy)
        curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    return easy;
}

std::vector<TransferResult> TransferSession::run_all(std::vector<EasyHandle>& handles, std::size_t at_once)
{
    std::vector<TransferResult> results(handles.size());
    std::vector<Running*> added(handles.size(), nullptr);
    // However this ends, even by an exception from another transfer's
    // completion, these handles leave the multi handle and the list before
    // the caller frees what their callbacks write to.
    struct TakeBack {
        TransferSession& session;
        std::vector<EasyHandle>& handles;
        std::vector<Running*>& added;
        ~TakeBack()
        {
            for (std::size_t k = 0; k < added.size(); ++k) {
                if (!added[k])
                    continue;
                curl_multi_remove_handle(session.multi_.get(), added[k]->easy.get());
                handles[k] = std::move(added[k]->easy);
                session.forget(added[k]);
            }
        }
    } take_back{*this, handles, added};

    std::size_t next = 0;
    const auto ended = [&] {
        std::size_t count = 0;
        for (std::size_t k = 0; k < next; ++k)
            count += !added[k] || added[k]->finished;
        return count;
    };
    while (ended() < handles.size()) {
        for (std::size_t in_flight = next - ended(); next < handles.size() && in_flight < at_once; ++next) {
            auto running = std::make_unique<Running>();
            running->easy = std::move(handles[next]);
            added[next] = add(std::move(running));
            if (added[next])
                ++in_flight;
            else
                results[next].code = CURLE_FAILED_INIT;
        }
        // Until one more of these has ended; other transfers' outcomes are
        // told on the way as usual.
        const std::size_t before = ended();
        if (before < next)
            run_until([&] { return ended() > before; });
    }
    for (std::size_t k = 0; k < handles.size(); ++k)
        if (added[k])
            results[k] = added[k]->result;
    return results;
}

void TransferSession::forget(const Running* running)
{
    const auto it = std::find_if(running_.begin(), running_.end(), [running](const auto& r) { return r.get() == running; });
    if (it != running_.end())
        running_.erase(it);
}

bool TransferSession::start(DownloadRequest request, Done done)
{
    auto file = std::make_unique<FileTransfer>(std::move(request), &digest_threads_);
    if (!file->open())
        return false;
    if (file->complete_without_transfer()) {
        if (auto outcome = file->settle(TransferResult{}))
            done(*outcome);
        else
            done(file->place());
        return true;
    }
    // From here on the file is ours: whatever fails is told as this file's
    // outcome, and what an earlier run kept of it waits for the next run.
    auto running = std::make_unique<Running>();
    running->easy.reset(curl_easy_init());
    const char* failure = nullptr;
    if (!running->easy)
        failure = "libcurl could not make a transfer handle";
    else if (!set_transfer_options(running->easy.get(), server_))
        failure = "the build's CA bundle could not be set";
    if (failure) {
        done(file->abandon(failure));
        return true;
    }
    curl_easy_setopt(running->easy.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    file->configure(running->easy.get());
    running->file = std::move(file);
    running->done = std::move(done);
    Running* raw = add(std::move(running));
    if (!raw)
        return true;  // told by add()
    ++downloads_in_flight_;
    return true;
}

bool TransferSession::has_slot() const
{
    return downloads_in_flight_ < static_cast<std::size_t>(std::max(1L, server_.limits.max_parallel_transfers));
}

void TransferSession::wait_until(const std::function<bool()>& ready)
{
    run_until(ready);
}

void TransferSession::wait_all()
{
    run_until([&] { return downloads_in_flight_ == 0; });
}

void TransferSession::run_until(const std::function<bool()>& done)
{
    while (!done()) {
        if (broken_) {
            // Nothing runs any more; only placements already handed over
            // still end.
            tell_placed();
            if (done() || downloads_in_flight_ == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int still_running = 0;
        CURLMcode loop = curl_multi_perform(multi_.get(), &still_running);
        if (loop == CURLM_OK) {
            settle_finished();
            tell_placed();
            if (done())
                return;
            loop = curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        }
        if (loop != CURLM_OK)
            end_everything(loop);
    }
}

// The multi handle failed: no transfer on it can be trusted to go on. Each
// ends as failed, told as usual, and nothing new is started on it.
void TransferSession::end_everything(CURLMcode loop)
{
    broken_ = true;
    auto ended = std::move(running_);
    running_.clear();
    for (auto& running : ended) {
        curl_multi_remove_handle(multi_.get(), running->easy.get());
        running->result = TransferResult{};
        running->result.loop = loop;
        running->finished = true;
        if (!running->file) {
            running_.push_back(std::move(running));  // an answer in memory: its reader takes it
            continue;
        }
        --downloads_in_flight_;
        auto outcome = running->file->settle(running->result);
        running->done(outcome ? *outcome : running->file->abandon("the transfer loop failed"));
    }
}

void TransferSession::tell_placed()
{
    for (auto& finished : placer_.take_finished())
        placed_.push_back(std::move(finished));
    // One at a time: should a listener throw, the others wait for the next
    // call instead of being lost (and waited for without end).
    while (!placed_.empty()) {
        auto [done, outcome] = std::move(placed_.front());
        placed_.pop_front();
        --downloads_in_flight_;
        done(outcome);
    }
}

// Takes every transfer that has ended off the multi handle; a download's
// file is settled and its outcome told at once, whatever the others do.
void TransferSession::settle_finished()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        const auto it = std::find_if(running_.begin(), running_.end(),
                                     [easy](const auto& running) { return running->easy.get() == easy; });
        if (it == running_.end())
            continue;
        Running& running = **it;
        running.result.code = message->data.result;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &running.result.http_status);
        curl_multi_remove_handle(multi_.get(), easy);
        running.finished = true;
        if (!running.file)
            continue;  // an answer in memory: its reader takes it off the list
        std::unique_ptr<Running> owned = std::move(*it);
        running_.erase(it);
        // A verified file is flushed and renamed on a placing thread; any
        // other outcome is told at once.
        if (auto outcome = owned->file->settle(owned->result)) {
            --downloads_in_flight_;
            owned->done(*outcome);
        } else {
            placer_.submit(std::move(owned->file), std::move(owned->done));
        }
    }
}
