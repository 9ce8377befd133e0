#include "delta/delta_job.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "delta/content_chunks.h"
#include "delta/delta_plan.h"
#include "digest/download_digest.h"
#include "digest/read_through.h"
#include "names/local_path.h"
#include "names/safe_name.h"
#include "platform/os.h"
#include "transfer/answer_headers.h"
#include "transfer/file_job.h"

namespace {

// An index is a few bytes per 64 KiB of file: 16 MiB covers files of
// tens of GiB, and keeps a hostile server from filling memory.
constexpr std::size_t max_index_bytes = 16 * 1024 * 1024;
// Range requests in flight at once.
constexpr std::size_t ranges_at_once = 8;


// The temporary file the new version is built in; removed unless moved into
// place.
class BuildFile {
public:
    explicit BuildFile(std::string target)
        : target_(std::move(target)), path_(target_ + std::string(partial_suffix)), file_(open_exclusive(path_, "w+b"))
    {
    }
    ~BuildFile() { discard(); }
    BuildFile(const BuildFile&) = delete;
    BuildFile& operator=(const BuildFile&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    bool write_at(std::uint64_t offset, const void* data, std::size_t size)
    {
        return seek_file(file_.get(), offset) && std::fwrite(data, 1, size, file_.get()) == size;
    }
    // Whether what the file holds, read back whole, is `content`.
    bool holds(const ExpectedContent& content)
    {
        Digest digest = content.new_digest();
        std::uint64_t size = 0;
        if (std::fflush(file_.get()) != 0 || !seek_file(file_.get(), 0) ||
            !read_through(file_.get(), [&](const std::uint8_t* bytes, std::size_t got) {
                update(digest, bytes, got);
                size += got;
                return true;
            }))
            return false;
        return content.matches(finish_hex(digest), size);
    }
    bool place()
    {
        placed_ = commit_file(file_, path_, target_) == Commit::done;
        return placed_;
    }
    void discard()
    {
        if (!file_ && (placed_ || path_.empty()))
            return;
        file_.reset();
        if (!placed_)
            remove_quietly(path_);
        path_.clear();
    }

private:
    std::string target_;
    std::string path_;
    FileHandle file_;
    bool placed_ = false;
};

// One Range request's answer, written where it belongs and checked chunk by
// chunk against the index as it arrives.
struct RangeWriter {
    BuildFile* file = nullptr;
    const std::vector<Chunk>* chunks = nullptr;
    FetchRange range;
    std::string range_text;
    std::size_t chunk = 0;  // the chunk being received
    std::vector<std::uint8_t> chunk_bytes;
    std::uint64_t received = 0;
    AnswerHeaders answer;
    bool refused = false;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept
    {
        auto& writer = *static_cast<RangeWriter*>(self);
        try {
            writer.answer.take(std::string(data, size * count));
            return size * count;
        } catch (const std::exception&) {
            return 0;
        }
    }

    // Only the range asked for, as a 206 answer: a server that ignores
    // ranges would send the whole file here.
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept
    {
        auto& writer = *static_cast<RangeWriter*>(self);
        try {
            return writer.take(reinterpret_cast<const std::uint8_t*>(data), size * count) ? size * count : 0;
        } catch (const std::exception&) {
            writer.refused = true;
            return 0;
        }
    }

    bool refuse()
    {
        refused = true;
        return false;
    }

    bool take(const std::uint8_t* in, std::size_t bytes)
    {
        if (refused || answer.status() != 206 || answer.range_first() != range.first)
            return refuse();
        for (std::size_t used = 0; used < bytes;) {
            if (chunk >= range.end_chunk)
                return refuse();  // more than asked for
            const Chunk& expected = (*chunks)[chunk];
            const std::size_t take = std::min<std::size_t>(bytes - used, expected.length - chunk_bytes.size());
            chunk_bytes.insert(chunk_bytes.end(), in + used, in + used + take);
            used += take;
            if (chunk_bytes.size() == expected.length) {
                if (chunk_digest(chunk_bytes.data(), chunk_bytes.size()) != expected.digest ||
                    !file->write_at(expected.offset, chunk_bytes.data(), chunk_bytes.size()))
                    return refuse();
                chunk_bytes.clear();
                ++chunk;
            }
        }
        received += bytes;
        return true;
    }

    bool whole() const { return !refused && chunk == range.end_chunk; }
};

class DeltaJob final : public Job {
public:
    DeltaJob(DownloadRequest request, std::string index_url, long timeout_ms)
        : request_(std::move(request)), index_url_(std::move(index_url)), timeout_ms_(timeout_ms)
    {
    }
    void start(JobServices& services) override;

private:
    void index_arrived(Fetched fetched);
    void build_from_local();
    void fetch_ranges();
    void range_ended(std::size_t k, const TransferResult& result);
    void verify_and_place();
    // Gives way to the whole-file download.
    void fall_back();
    void hand_over();
    void give_slot();

    JobServices* services_ = nullptr;
    DownloadRequest request_;
    std::string index_url_;
    long timeout_ms_;
    std::uint64_t index_bytes_ = 0;
    std::optional<ChunkIndex> index_;
    std::optional<DeltaPlan> plan_;
    std::unique_ptr<BuildFile> file_;
    bool holds_slot_ = false;
    std::vector<std::unique_ptr<RangeWriter>> writers_;
    std::size_t next_range_ = 0;
    std::size_t ranges_running_ = 0;
    bool failed_ = false;
    bool placed_ = false;
    bool fell_back_ = false;
};

void DeltaJob::start(JobServices& services)
{
    services_ = &services;
    if (!request_.digest)
        return fall_back();
    services.fetch(index_url_, max_index_bytes, timeout_ms_, [this](Fetched fetched) { index_arrived(std::move(fetched)); });
}

void DeltaJob::index_arrived(Fetched fetched)
{
    index_bytes_ = fetched.body.size();
    if (!fetched.result.succeeded())
        return fall_back();
    index_ = decode_chunk_index(fetched.body);
    if (!index_ || !(index_->parameters == ChunkParameters{}) || index_->file_size == 0)
        return fall_back();
    // The index says how much the plan writes: no more than the signed size.
    if (request_.signed_content && index_->file_size != request_.signed_content->size)
        return fall_back();
    const auto with_slot = [this] {
        holds_slot_ = true;
        build_from_local();
    };
    if (services_->take_file_slot(with_slot))
        with_slot();
}

// Off the loop, in the background: chunking the installed file and copying
// what it shares reads all of it. Never more than the disk has room for.
void DeltaJob::build_from_local()
{
    services_->on_background(
        [this] {
            try {
                if (const auto room = free_space_beside(request_.target); room && index_->file_size > *room)
                    return;
                const auto local = chunk_local_file(request_.target, *index_);
                plan_ = local ? plan_delta(*index_, *local) : std::nullopt;
                if (!plan_)
                    return;
                file_ = std::make_unique<BuildFile>(request_.target);
                const FileHandle installed = open_file(request_.target, "rb");
                if (!*file_ || !installed) {
                    plan_.reset();
                    return;
                }
                std::vector<std::uint8_t> buffer;
                for (const LocalCopy& copy : plan_->copies) {
                    buffer.resize(copy.length);
                    if (!seek_file(installed.get(), copy.from) ||
                        std::fread(buffer.data(), 1, buffer.size(), installed.get()) != buffer.size() ||
                        !file_->write_at(copy.to, buffer.data(), buffer.size())) {
                        plan_.reset();
                        return;
                    }
                }
            } catch (const std::exception&) {
                plan_.reset();
            }
        },
        [this](bool completed) {
            if (!completed || !plan_)
                return fall_back();
            for (const FetchRange& range : plan_->ranges) {
                auto writer = std::make_unique<RangeWriter>();
                writer->file = file_.get();
                writer->chunks = &index_->chunks;
                writer->range = range;
                writer->range_text = std::to_string(range.first) + "-" + std::to_string(range.last);
                writer->chunk = range.first_chunk;
                writers_.push_back(std::move(writer));
            }
            fetch_ranges();
        });
}

void DeltaJob::fetch_ranges()
{
    while (!failed_ && next_range_ < writers_.size() && ranges_running_ < ranges_at_once) {
        const std::size_t k = next_range_++;
        RangeWriter& writer = *writers_[k];
        EasyHandle easy = services_->new_handle(request_.url);
        if (!easy) {
            failed_ = true;
            break;
        }
        curl_easy_setopt(easy.get(), CURLOPT_RANGE, writer.range_text.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, RangeWriter::on_header);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &writer);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, RangeWriter::on_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &writer);
        ++ranges_running_;
        services_->add_transfer(std::move(easy), [this, k](TransferResult result) { range_ended(k, result); });
    }
    if (ranges_running_ > 0)
        return;
    // Every range has ended (or none could start): on with what they made.
    if (failed_)
        return fall_back();
    verify_and_place();
}

void DeltaJob::range_ended(std::size_t k, const TransferResult& result)
{
    --ranges_running_;
    if (!result.succeeded() || !writers_[k]->whole())
        failed_ = true;
    fetch_ranges();
}

// Off the loop, in the background: reading the result back and flushing it
// take a while.
void DeltaJob::verify_and_place()
{
    services_->on_background(
        [this] {
            try {
                placed_ = file_->holds({request_.digest, request_.signed_content}) && file_->place();
            } catch (const std::exception&) {
                placed_ = false;
            }
            if (!placed_)
                file_->discard();
        },
        [this](bool completed) {
            if (!completed || !placed_)
                return fall_back();
            give_slot();
            DownloadOutcome outcome;
            outcome.updated = true;
            outcome.delta = true;
            outcome.bytes_received = index_bytes_;
            for (const auto& writer : writers_)
                outcome.bytes_received += writer->received;
            outcome.size = index_->file_size;
            services_->finish(std::move(outcome));
        });
}

void DeltaJob::fall_back()
{
    // One way out, once: the whole-file download replaces this job.
    assert(!fell_back_);
    if (std::exchange(fell_back_, true))
        return;
    // The whole-file download builds in the same temporary file: this one
    // is gone (off the loop) before it starts.
    if (!file_)
        return hand_over();
    services_->on_background([this] { file_->discard(); }, [this](bool) { hand_over(); });
}

void DeltaJob::hand_over()
{
    give_slot();
    services_->hand_over(make_file_job(request_));
}

void DeltaJob::give_slot()
{
    if (holds_slot_) {
        holds_slot_ = false;
        services_->give_file_slot();
    }
}

}  // namespace

std::unique_ptr<Job> make_delta_job(DownloadRequest request, std::string index_url, long timeout_ms)
{
    return std::make_unique<DeltaJob>(std::move(request), std::move(index_url), timeout_ms);
}
