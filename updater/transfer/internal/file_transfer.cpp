#include "file_transfer.h"

#include <cctype>
#include <cstdlib>
#include <exception>

namespace {

std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A decimal number that is all of `text`; nothing for anything else.
std::optional<std::uint64_t> whole_number(const std::string& text)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

// The first byte position and the whole length of "bytes FIRST-LAST/LENGTH";
// nothing for anything else (the length also for "*").
struct ContentRange {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> total;
};
ContentRange content_range(const std::string& value)
{
    const std::string unit = "bytes ";
    if (lower_case(value.substr(0, unit.size())) != unit)
        return {};
    const std::string rest = value.substr(unit.size());
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash)
        return {};
    return {whole_number(rest.substr(0, dash)), whole_number(rest.substr(slash + 1))};
}

}  // namespace

FileTransfer::FileTransfer(DownloadRequest request, ThreadPermits* permits)
    : request_(std::move(request)), partial_(request_.target, request_.digest, request_.signed_content, request_.kept_before, permits)
{
}

bool FileTransfer::open()
{
    if (!partial_.open())
        return false;
    resume_from_ = partial_.size();
    resumed_ = resume_from_ > 0;
    return true;
}

void FileTransfer::configure(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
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
        if (!partial_.validator().empty()) {
            const std::string header = "If-Range: " + partial_.validator();
            if_range_.reset(curl_slist_append(nullptr, header.c_str()));
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, if_range_.get());
        }
    }
}

std::size_t FileTransfer::on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept
{
    auto& transfer = *static_cast<FileTransfer*>(self);
    try {
        transfer.take_header_line(std::string(data, size * count));
        return size * count;
    } catch (const std::exception&) {
        transfer.failure_ = "out of memory";
        return 0;  // ends the transfer
    }
}

void FileTransfer::take_header_line(const std::string& line)
{
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer: interim ones (1xx) come before the final one.
        const auto space = line.find(' ');
        status_ = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        range_start_.reset();
        range_total_.reset();
        content_length_.reset();
        etag_.clear();
        last_modified_.clear();
        return;
    }
    if (trimmed(line).empty()) {
        if (status_ >= 200)
            decide_body();
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = lower_case(trimmed(line.substr(0, colon)));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "etag")
        etag_ = value;
    else if (name == "last-modified")
        last_modified_ = value;
    else if (name == "content-length")
        content_length_ = whole_number(value);
    else if (name == "content-range") {
        const auto range = content_range(value);
        range_start_ = range.first;
        range_total_ = range.total;
    }
}

// Once the headers are in: the rest of a continued download, the whole file
// from its start, or an answer whose body must not touch the file. A body
// the disk has no room for is not started: it would only fill the disk
// and keep smaller files from fitting.
void FileTransfer::decide_body()
{
    if (status_ == 206) {
        if (resume_from_ > 0 && range_start_ == resume_from_) {
            size_ = range_total_;
            if (content_length_ && !partial_.has_room_for(*content_length_))
                return refuse_for_space();
            body_ = Body::written;
        } else {
            body_ = Body::refused;
            drop_partial_ = true;
            failure_ = "the server sent another range than asked for";
        }
        return;
    }
    if (status_ >= 200 && status_ < 300) {
        // The whole file: a fresh download, or a server that ignored the
        // range or has another version now. Kept bytes are not reused.
        resumed_ = false;
        size_ = content_length_;
        if (!partial_.restart(validator())) {
            body_ = Body::refused;
            failure_ = "the temporary file could not be written";
        } else if (content_length_ && !partial_.has_room_for(*content_length_)) {
            refuse_for_space();
        } else {
            body_ = Body::written;
        }
        return;
    }
    // An error page or a redirect is not the file.
    body_ = Body::refused;
    failure_ = "HTTP status " + std::to_string(status_);
    if (status_ == 416)
        drop_partial_ = true;  // the kept bytes do not fit the server's file
}

void FileTransfer::refuse_for_space()
{
    body_ = Body::refused;
    drop_partial_ = true;
    no_space_ = true;
    failure_ = "not enough disk space";
}

// If-Range needs a strong validator: an ETag that is not weak, else the
// modification date.
std::string FileTransfer::validator() const
{
    if (!etag_.empty() && etag_.rfind("W/", 0) != 0)
        return etag_;
    return last_modified_;
}

std::size_t FileTransfer::on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept
{
    auto& transfer = *static_cast<FileTransfer*>(self);
    const std::size_t bytes = size * count;
    try {
        if (transfer.body_ != Body::written)
            return 0;  // ends the transfer: nothing of this body is wanted
        if (!transfer.partial_.append(data, bytes)) {
            transfer.no_space_ = transfer.partial_.out_of_space();
            transfer.failure_ = transfer.partial_.too_long() ? "more bytes than the signed size"
                                : transfer.no_space_       ? "not enough disk space"
                                                           : "the temporary file could not be written";
            return 0;
        }
        transfer.received_ += bytes;
        return bytes;
    } catch (const std::exception&) {
        transfer.failure_ = "out of memory";
        return 0;
    }
}

DownloadOutcome FileTransfer::outcome() const
{
    DownloadOutcome outcome;
    outcome.resumed = resumed_;
    outcome.bytes_received = received_;
    outcome.size = size_;
    return outcome;
}

std::optional<DownloadOutcome> FileTransfer::settle(const TransferResult& result)
{
    DownloadOutcome outcome = this->outcome();
    const bool transferred = complete_without_transfer() || (result.succeeded() && body_ == Body::written);
    if (!transferred) {
        outcome.failure = !failure_.empty() ? failure_ : result.describe();
        outcome.no_space = no_space_;
        if (drop_partial_)
            partial_.drop();
        else
            partial_.keep_for_resume();
        return outcome;
    }
    switch (partial_.finish_and_verify()) {
    case PartialDownload::Check::right:
        return std::nullopt;
    case PartialDownload::Check::wrong_content:
        outcome.failure = request_.signed_content ? "the content does not match its signed digest and size"
                          : request_.digest       ? "the content does not match its digest"
                                                  : "the answer was empty";
        break;
    case PartialDownload::Check::not_written:
        outcome.no_space = partial_.out_of_space();
        outcome.failure = outcome.no_space ? "not enough disk space" : "the temporary file could not be written";
        break;
    }
    // Bytes that do not make the file are no use to the next run either.
    partial_.drop();
    return outcome;
}

DownloadOutcome FileTransfer::place()
{
    DownloadOutcome outcome = this->outcome();
    outcome.updated = partial_.move_into_place();
    if (!outcome.updated) {
        outcome.no_space = partial_.out_of_space();
        outcome.failure = outcome.no_space ? "not enough disk space"
                                           : "the file could not be written to the disk or replaced";
    }
    return outcome;
}

DownloadOutcome FileTransfer::abandon(const std::string& reason)
{
    failure_ = reason;
    TransferResult not_run;
    not_run.code = CURLE_FAILED_INIT;
    return *settle(not_run);
}
