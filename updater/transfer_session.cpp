#include "transfer_session.h"

#include <algorithm>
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
    Running* raw = running.get();
    running_.push_back(std::move(running));
    if (curl_multi_add_handle(multi_.get(), raw->easy.get()) != CURLM_OK) {
        running_.pop_back();
        return nullptr;
    }
    return raw;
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
    set_transfer_options(easy, server_);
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
    running_.erase(std::find_if(running_.begin(), running_.end(), [raw](const auto& r) { return r.get() == raw; }));
    return fetched;
}

EasyHandle TransferSession::new_handle() const
{
    EasyHandle easy(curl_easy_init());
    if (easy) {
        set_transfer_options(easy.get(), server_);
        curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    }
    return easy;
}

std::vector<TransferResult> TransferSession::run_all(std::vector<EasyHandle>& handles, std::size_t at_once)
{
    std::vector<TransferResult> results(handles.size());
    std::vector<Running*> added(handles.size(), nullptr);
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
    for (std::size_t k = 0; k < handles.size(); ++k) {
        if (!added[k])
            continue;
        results[k] = added[k]->result;
        handles[k] = std::move(added[k]->easy);
        const Running* raw = added[k];
        running_.erase(std::find_if(running_.begin(), running_.end(), [raw](const auto& r) { return r.get() == raw; }));
    }
    return results;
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
    auto running = std::make_unique<Running>();
    running->easy.reset(curl_easy_init());
    if (!running->easy)
        return false;
    set_transfer_options(running->easy.get(), server_);
    curl_easy_setopt(running->easy.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    file->configure(running->easy.get());
    running->file = std::move(file);
    running->done = std::move(done);
    if (!add(std::move(running)))
        return false;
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
        int still_running = 0;
        if (curl_multi_perform(multi_.get(), &still_running) != CURLM_OK)
            throw std::runtime_error("libcurl's transfer loop failed");
        settle_finished();
        tell_placed();
        if (done())
            return;
        curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
}

void TransferSession::tell_placed()
{
    for (auto& [done, outcome] : placer_.take_finished()) {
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
