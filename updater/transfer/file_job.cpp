#include "transfer/file_job.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "transfer/answer_headers.h"
#include "transfer/internal/partial_download.h"

namespace {

// The most of an error page that is read (and thrown away) rather than cut.
constexpr std::uint64_t error_page_bytes = 64 * 1024;

class FileJob final : public Job {
public:
    explicit FileJob(DownloadRequest request) : request_(std::move(request)) {}
    void start(JobServices& services) override;

private:
    // Where the job is: one stage at a time. While a transfer runs, the
    // stage also says what its body is for (decided once its headers are
    // in).
    enum class Stage {
        // Reading again what an earlier run kept (first waiting for the
        // slot its file needs).
        continuing,
        // No transfer runs: it starts once the sink holds its file slot.
        waiting_for_slot,
        // A transfer runs; its headers are not all in yet.
        asking,
        // The body goes to the sink.
        writing,
        // An error page, read to its end and thrown away.
        discarding,
        // The body is not wanted: the transfer ends at its first bytes.
        refusing,
        // The body needs a file and no slot is free: the transfer ends
        // unread and starts again once the sink holds one.
        deferring,
        // The transfer has ended (or none could start): the file is put in
        // place, kept or dropped.
        settling,
    };

    void continue_kept();
    // Starts the transfer once what it needs to take its bytes is there.
    void admit();
    void add_transfer();
    void configure(CURL* handle);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    std::size_t take_body(const char* data, std::size_t bytes);
    void decide_body();
    // The body is to be written: false when it needs a file and no slot is free.
    bool has_room_for_body(std::optional<std::uint64_t> length);
    void slot_for_new_start();
    void start_again();
    // Once the transfer (if any) has ended: puts a verified file in place,
    // or keeps or drops what arrived; then ends the job.
    void settle(TransferResult result);
    DownloadOutcome outcome() const;
    // Ends the job before any transfer ran: what an earlier run kept stays
    // for the next run.
    void abandon(std::string reason);
    void end(DownloadOutcome outcome);
    DownloadOutcome failed(std::string reason) const;
    // What the job learnt of a failure while the body came.
    void fail(std::string reason, bool local);

    JobServices* services_ = nullptr;
    DownloadRequest request_;
    std::unique_ptr<PartialDownload> partial_;
    Stage stage_ = Stage::continuing;
    JobServices::TransferId transfer_ = 0;
    HeaderList if_range_;
    std::string range_;
    std::uint64_t resume_from_ = 0;

    AnswerHeaders answer_;
    std::optional<std::uint64_t> size_;
    std::uint64_t received_ = 0;
    std::uint64_t discarded_ = 0;
    // What the outcome tells beyond the transfer's result.
    bool resumed_ = false;
    bool drop_partial_ = false;
    bool no_space_ = false;
    // The failure is this machine's (memory, the disk), not the server's.
    bool local_failure_ = false;
    std::string failure_;
};

void FileJob::start(JobServices& services)
{
    services_ = &services;
    partial_ = std::make_unique<PartialDownload>(services, request_);
    if (!request_.kept_before)
        return admit();
    // What an earlier run kept is a file, and reading it again takes a while.
    if (partial_->take_file_slot([this] { continue_kept(); }))
        continue_kept();
}

void FileJob::continue_kept()
{
    stage_ = Stage::continuing;
    partial_->continue_kept([this](bool opened) {
        // Another writer has it: nothing of it is touched.
        if (!opened)
            return end(failed("its temporary file could not be created or is in use"));
        resume_from_ = partial_->size();
        resumed_ = resume_from_ > 0;
        if (partial_->already_complete())
            return settle(TransferResult{});
        admit();
    });
}

// A file known to fit in memory needs no slot: many small files go at
// once, however few the slots. One known to be larger waits for its slot
// here, with no transfer running. One of unknown size starts without: its
// headers tell (has_room_for_body()).
void FileJob::admit()
{
    if (!partial_->needs_file_from_start() || partial_->take_file_slot([this] { add_transfer(); }))
        return add_transfer();
    stage_ = Stage::waiting_for_slot;
}

void FileJob::add_transfer()
{
    EasyHandle easy = services_->new_handle(request_.url);
    if (!easy)
        return abandon("libcurl could not make a transfer handle (or set the build's CA bundle)");
    configure(easy.get());
    stage_ = Stage::asking;
    transfer_ = services_->add_transfer(std::move(easy), [this](TransferResult result) {
        partial_->fed_by(0);
        settle(result);
    });
    partial_->fed_by(transfer_);
    if (transfer_ != 0 && request_.signed_content)
        services_->expect(transfer_, request_.signed_content->size - resume_from_);
}

void FileJob::configure(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    if (request_.time_limit_ms > 0)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, request_.time_limit_ms);
    // No more than the signed size: an answer that says it is longer is
    // refused before its body (the write path stops one that does not say).
    if (request_.signed_content)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(request_.signed_content->size - resume_from_));
    if (resume_from_ > 0) {
        // Only the rest, and only of the version the kept bytes came from:
        // with If-Range a server whose file has changed sends all of it.
        range_ = std::to_string(resume_from_) + "-";
        curl_easy_setopt(handle, CURLOPT_RANGE, range_.c_str());
        if (!partial_->validator().empty()) {
            const std::string header = "If-Range: " + partial_->validator();
            if_range_.reset(curl_slist_append(nullptr, header.c_str()));
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, if_range_.get());
        }
    }
}

std::size_t FileJob::on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept
{
    auto& job = *static_cast<FileJob*>(self);
    try {
        if (job.answer_.take(std::string(data, size * count)))
            job.decide_body();
        return job.stage_ == Stage::deferring ? 0 : size * count;
    } catch (const std::exception&) {
        job.fail("out of memory", true);
        return 0;  // ends the transfer
    }
}

// Once the headers are in: the rest of a continued download, the whole file
// from its start, or an answer whose body must not touch the file. (The
// room on the disk for what the answer says is coming is looked at when the
// file is made, off the loop.)
void FileJob::decide_body()
{
    const long status = answer_.status();
    const auto length = answer_.content_length();
    if (status == 206) {
        if (resume_from_ > 0 && answer_.range_first() == resume_from_) {
            if (!has_room_for_body(length))
                return;
            size_ = answer_.range_total();
            partial_->expect(size_);
            stage_ = Stage::writing;
        } else {
            stage_ = Stage::refusing;
            drop_partial_ = true;
            failure_ = "the server sent another range than asked for";
        }
        return;
    }
    if (status >= 200 && status < 300) {
        // The whole file: a fresh download, or a server that ignored the
        // range or has another version now. Kept bytes are not reused.
        if (!has_room_for_body(length))
            return;
        resumed_ = false;
        size_ = length;
        partial_->restart(answer_.validator(), length);
        stage_ = Stage::writing;
        return;
    }
    // An error page or a redirect is not the file. A short one is read to
    // its end all the same: over HTTP/1.1 a body left unread costs the
    // connection, and with several addresses an error answer is the way to
    // the next one, not the end of the run.
    stage_ = length && *length > error_page_bytes ? Stage::refusing : Stage::discarding;
    failure_ = "HTTP status " + std::to_string(status);
    if (status == 416)
        drop_partial_ = true;  // the kept bytes do not fit the server's file
}

// A body past what memory holds goes to a file, and a transfer never waits
// for a file slot: with none free, this one ends before its body is read,
// and the job starts it again once the sink holds a slot (in the slots'
// queue from now). That costs a request, and only when more files than
// there are slots are in flight at once.
bool FileJob::has_room_for_body(std::optional<std::uint64_t> length)
{
    // Without a length in the answer, a signed size says as much.
    const std::optional<std::uint64_t> body =
        length ? length
               : request_.signed_content ? std::optional<std::uint64_t>(request_.signed_content->size - resume_from_)
                                         : std::nullopt;
    if ((body && *body <= PartialDownload::memory_bytes) ||
        partial_->take_file_slot([this] { slot_for_new_start(); }))
        return true;
    stage_ = Stage::deferring;
    return false;
}

// The slot may come before the loop has read the deferred transfer's end:
// settle() starts it again then.
void FileJob::slot_for_new_start()
{
    if (stage_ == Stage::waiting_for_slot)
        start_again();
}

void FileJob::start_again()
{
    answer_ = AnswerHeaders();
    failure_.clear();
    add_transfer();
}

std::size_t FileJob::on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept
{
    auto& job = *static_cast<FileJob*>(self);
    try {
        return job.take_body(data, size * count);
    } catch (const std::exception&) {
        job.fail("out of memory", true);
        return 0;
    }
}

std::size_t FileJob::take_body(const char* data, std::size_t bytes)
{
    if (stage_ == Stage::discarding) {
        discarded_ += bytes;
        return discarded_ <= error_page_bytes ? bytes : 0;
    }
    if (stage_ != Stage::writing)
        return 0;  // ends the transfer: nothing of this body is wanted
    // Back-pressure, never a wait: the sink pauses the transfer while the
    // disk is behind, and lets it go on once it has caught up.
    switch (partial_->take(data, bytes)) {
    case PartialDownload::Take::taken:
        received_ += bytes;
        return bytes;
    case PartialDownload::Take::paused:
        return CURL_WRITEFUNC_PAUSE;
    case PartialDownload::Take::full:  // a rebuild's answer, never take()'s
    case PartialDownload::Take::refused:
        break;
    }
    no_space_ = partial_->out_of_space();
    drop_partial_ = drop_partial_ || no_space_;
    if (partial_->too_long())
        fail("more bytes than the signed size", false);
    else if (partial_->longer_than_said())
        fail("more bytes than the answer said", false);
    else
        fail(no_space_ ? "not enough disk space" : "the temporary file could not be written", true);
    return 0;
}

void FileJob::fail(std::string reason, bool local)
{
    failure_ = std::move(reason);
    local_failure_ = local;
}

void FileJob::settle(TransferResult result)
{
    transfer_ = 0;
    if (stage_ == Stage::deferring) {
        // Waiting for its slot (the queue has it), or it came meanwhile.
        if (partial_->holds_file_slot())
            return start_again();
        stage_ = Stage::waiting_for_slot;
        return;
    }
    const bool transferred = partial_->already_complete() || (result.succeeded() && stage_ == Stage::writing);
    stage_ = Stage::settling;
    if (!transferred) {
        DownloadOutcome outcome = this->outcome();
        outcome.failure = !failure_.empty() ? failure_ : result.describe();
        outcome.server_fault = !local_failure_;
        outcome.unanswered = result.unanswered();
        outcome.stalled = result.stalled;
        outcome.cut_before_answer = result.cut_before_answer() && received_ == 0;
        const auto told = [this, outcome](PartialDownload::Settled settled) mutable {
            outcome.no_space = outcome.no_space || no_space_ || partial_->out_of_space();
            outcome.server_fault = outcome.server_fault && !outcome.no_space;
            outcome.kept = settled.kept;
            end(std::move(outcome));
        };
        if (drop_partial_)
            return partial_->drop(told);
        return partial_->keep(told);
    }
    partial_->place([this](PartialDownload::Settled settled) {
        DownloadOutcome outcome = this->outcome();
        outcome.no_space = partial_->out_of_space();
        switch (settled.check) {
        case PartialDownload::Check::right:
            outcome.updated = settled.placed;
            if (!outcome.updated)
                outcome.failure = outcome.no_space ? "not enough disk space"
                                                   : "the file could not be written to the disk or replaced";
            break;
        case PartialDownload::Check::wrong_content:
            outcome.server_fault = true;
            outcome.failure = request_.signed_content ? "the content does not match its signed digest and size"
                              : request_.digest       ? "the content does not match its digest"
                                                      : "the answer was empty";
            break;
        case PartialDownload::Check::not_written:
            outcome.failure = outcome.no_space ? "not enough disk space" : "the temporary file could not be written";
            break;
        }
        end(std::move(outcome));
    });
}

DownloadOutcome FileJob::outcome() const
{
    DownloadOutcome outcome;
    outcome.resumed = resumed_;
    outcome.bytes_received = received_;
    outcome.size = size_;
    return outcome;
}

DownloadOutcome FileJob::failed(std::string reason) const
{
    DownloadOutcome outcome = this->outcome();
    outcome.failure = std::move(reason);
    return outcome;
}

void FileJob::abandon(std::string reason)
{
    stage_ = Stage::settling;
    partial_->keep([this, outcome = failed(std::move(reason))](PartialDownload::Settled) mutable {
        end(std::move(outcome));
    });
}

// The sink has given its file slot back by now (it does once settled);
// the session takes back any the job still held when it ends.
void FileJob::end(DownloadOutcome outcome)
{
    services_->finish(std::move(outcome));
}

}  // namespace

std::unique_ptr<Job> make_file_job(DownloadRequest request)
{
    return std::make_unique<FileJob>(std::move(request));
}
