#include "delta/delta_job.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "delta/content_chunks.h"
#include "delta/delta_plan.h"
#include "platform/os.h"
#include "transfer/answer_headers.h"
#include "transfer/file_job.h"
#include "transfer/rebuilt_file.h"

namespace {

// An index is a few bytes per 64 KiB of file: 16 MiB covers files of
// tens of GiB, and keeps a hostile server from filling memory.
constexpr std::size_t max_index_bytes = 16 * 1024 * 1024;
// Range requests in flight at once.
constexpr std::size_t ranges_at_once = 8;

// One Range request's answer, checked chunk by chunk against the index as
// it arrives; each chunk that is what the index says goes to the file,
// which writes it off the loop. While the file's share of memory is full,
// checked chunks wait here and the transfer pauses.
struct RangeWriter {
    RebuiltFile* file = nullptr;
    // Told when the writer holds its transfer paused.
    JobServices* services = nullptr;
    const std::vector<Chunk>* chunks = nullptr;
    FetchRange range;
    std::string range_text;
    JobServices::TransferId transfer = 0;
    std::size_t chunk = 0;  // the chunk being received
    std::vector<std::uint8_t> chunk_bytes;
    // Checked chunks the file had no room for yet.
    std::deque<std::size_t> waiting_chunks;
    std::deque<std::vector<std::uint8_t>> waiting_bytes;
    std::uint64_t received = 0;
    AnswerHeaders answer;
    bool refused = false;
    bool paused = false;
    bool ended = false;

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
            if (!writer.hand_waiting()) {
                if (writer.refused)
                    return 0;
                writer.services->paused(writer.transfer);
                return CURL_WRITEFUNC_PAUSE;
            }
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

    // Hands the file what waits, in order; false while some still waits
    // (or the file refused it).
    bool hand_waiting()
    {
        while (!refused && !waiting_chunks.empty()) {
            const Chunk& expected = (*chunks)[waiting_chunks.front()];
            const std::vector<std::uint8_t>& bytes = waiting_bytes.front();
            switch (file->take_at(expected.offset, reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
            case RebuiltFile::Take::taken:
                waiting_chunks.pop_front();
                waiting_bytes.pop_front();
                break;
            case RebuiltFile::Take::full:
                paused = true;
                return false;
            case RebuiltFile::Take::refused:
                return refuse();
            }
        }
        paused = false;
        return !refused;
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
                // Checked before it goes anywhere near the file.
                if (chunk_digest(chunk_bytes.data(), chunk_bytes.size()) != expected.digest)
                    return refuse();
                waiting_chunks.push_back(chunk);
                waiting_bytes.push_back(std::move(chunk_bytes));
                chunk_bytes.clear();
                ++chunk;
                // Bytes already taken stay taken: what the file has no room
                // for waits, and the next callback pauses.
                hand_waiting();
                if (refused)
                    return false;
            }
        }
        received += bytes;
        return true;
    }

    // Every chunk of the range arrived, was checked and is with the file.
    bool whole() const { return !refused && chunk == range.end_chunk && waiting_chunks.empty(); }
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
    void plan_from_local();
    void build();
    void fetch_ranges();
    void range_ended(std::size_t k, const TransferResult& result);
    void fail();
    // The file has room again: what waits goes to it, paused ranges go on.
    void room_made();
    // Once every range has ended and handed over all it took: on with what
    // they made.
    void when_ranges_done();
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
    std::unique_ptr<RebuiltFile> file_;
    bool holds_slot_ = false;
    std::vector<std::unique_ptr<RangeWriter>> writers_;
    std::size_t next_range_ = 0;
    std::size_t ranges_running_ = 0;
    bool failed_ = false;
    // The rebuild is being placed or given up.
    bool ending_ = false;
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
        plan_from_local();
    };
    if (services_->take_file_slot(with_slot))
        with_slot();
}

// Off the loop, in the background: chunking the installed file reads all
// of it. Never more than the disk has room for (the file checks it again
// when it is made).
void DeltaJob::plan_from_local()
{
    services_->on_background(
        [this] {
            if (const auto room = free_space_beside(request_.target); room && index_->file_size > *room)
                return;
            const auto local = chunk_local_file(request_.target, *index_);
            plan_ = local ? plan_delta(*index_, *local) : std::nullopt;
        },
        [this](bool completed) {
            if (!completed || !plan_)
                return fall_back();
            build();
        });
}

// The file is made (never bigger than the disk has room for) with what the
// installed version shares, then the ranges fill the rest.
void DeltaJob::build()
{
    file_ = std::make_unique<RebuiltFile>(*services_, request_);
    file_->set_room_listener([this] { room_made(); });
    std::vector<RebuiltFile::Copy> copies;
    copies.reserve(plan_->copies.size());
    for (const LocalCopy& copy : plan_->copies)
        copies.push_back(RebuiltFile::Copy{copy.from, copy.to, copy.length});
    file_->copy_from(request_.target, std::move(copies), index_->file_size, [this](bool copied) {
        if (!copied)
            return fall_back();
        for (const FetchRange& range : plan_->ranges) {
            auto writer = std::make_unique<RangeWriter>();
            writer->file = file_.get();
            writer->services = services_;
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
            fail();
            break;
        }
        curl_easy_setopt(easy.get(), CURLOPT_RANGE, writer.range_text.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, RangeWriter::on_header);
        curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &writer);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, RangeWriter::on_body);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &writer);
        ++ranges_running_;
        writer.transfer =
            services_->add_transfer(std::move(easy), [this, k](TransferResult result) { range_ended(k, result); });
    }
    when_ranges_done();
}

void DeltaJob::range_ended(std::size_t k, const TransferResult& result)
{
    --ranges_running_;
    RangeWriter& writer = *writers_[k];
    writer.ended = true;
    writer.transfer = 0;
    // Its last chunks may still wait for room: it is whole once they are
    // with the file.
    if (!result.succeeded() || writer.refused || writer.chunk != writer.range.end_chunk)
        fail();
    fetch_ranges();
}

// The rebuild cannot end well: no range starts any more, and those that
// run are refused their next bytes (a paused one goes on to be refused).
void DeltaJob::fail()
{
    if (std::exchange(failed_, true))
        return;
    for (const auto& writer : writers_) {
        writer->refused = true;
        if (writer->paused && writer->transfer != 0) {
            writer->paused = false;
            services_->resume(writer->transfer);
        }
    }
}

void DeltaJob::room_made()
{
    for (const auto& writer : writers_) {
        if (!writer->paused && writer->waiting_chunks.empty())
            continue;
        if (!writer->hand_waiting()) {
            if (writer->refused)
                fail();
            continue;
        }
        if (writer->transfer != 0)
            services_->resume(writer->transfer);
    }
    when_ranges_done();
}

void DeltaJob::when_ranges_done()
{
    if (ranges_running_ > 0 || ending_)
        return;
    if (failed_) {
        ending_ = true;
        return fall_back();
    }
    if (next_range_ < writers_.size())
        return;
    for (const auto& writer : writers_)
        if (!writer->whole())
            return;  // its last chunks wait for room
    ending_ = true;
    verify_and_place();
}

// In the background: reading the result back and flushing it take a while.
void DeltaJob::verify_and_place()
{
    file_->place([this](bool placed) {
        if (!placed)
            return hand_over();  // the file is gone already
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
    file_->drop([this] { hand_over(); });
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
