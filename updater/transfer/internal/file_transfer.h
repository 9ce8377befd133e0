#pragma once
// One file's download while its transfer runs: the libcurl callbacks that
// read the answer's headers and write its body, and what becomes of the
// file once the transfer has ended. Used by the transfer session only.

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "download_request.h"
#include "partial_download.h"
#include "curl_handles.h"
#include "transfer_options.h"

class FileTransfer {
public:
    FileTransfer(DownloadRequest request, ThreadPermits* permits);
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Opens the file the download is built in (continuing one an earlier
    // run kept). False when it cannot be opened.
    bool open();
    // True when what an earlier run kept is already the whole file, so no
    // transfer is needed.
    bool complete_without_transfer() const { return partial_.already_complete(); }

    // Sets this file's options on `handle`: address, callbacks, and for a
    // continued download the range to ask for. The object must stay where
    // it is while the transfer runs.
    void configure(CURL* handle);

    // Settles the file once its transfer has ended with `result` (or, when
    // complete_without_transfer(), without one): kept for the next run or
    // dropped, with the outcome; or verified, and then nothing: the file
    // waits for place().
    std::optional<DownloadOutcome> settle(const TransferResult& result);
    // Puts a verified file in place (flushed to the disk, renamed). Waits
    // for the disk, so it may run on a thread of its own.
    DownloadOutcome place();
    // Ends a download that no transfer will carry, failed for `reason`;
    // what an earlier run kept of it stays for the next run.
    DownloadOutcome abandon(const std::string& reason);

private:
    // How the body of the answer is used, decided once its headers are in.
    enum class Body { undecided, written, refused };

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;
    void take_header_line(const std::string& line);
    void decide_body();
    std::string validator() const;
    // Fails the file for lack of space; what was kept of it goes, since it
    // could not grow.
    void refuse_for_space();
    DownloadOutcome outcome() const;

    DownloadRequest request_;
    PartialDownload partial_;
    HeaderList if_range_;
    std::string range_;
    std::uint64_t resume_from_ = 0;

    // The answer being received (the last one, after any interim 1xx).
    long status_ = 0;
    std::optional<std::uint64_t> range_start_;
    std::optional<std::uint64_t> range_total_;
    std::optional<std::uint64_t> content_length_;
    std::string etag_;
    std::string last_modified_;

    Body body_ = Body::undecided;
    bool drop_partial_ = false;
    bool resumed_ = false;
    std::uint64_t received_ = 0;
    std::string failure_;
    bool no_space_ = false;
    // The whole file's size, once an answer said it.
    std::optional<std::uint64_t> size_;
};
