#pragma once
// The support log: what each run did, appended to a small text file in the
// installation folder, so that "it says Update incomplete" can be answered
// with which file failed and why. Never the contents of files or secrets.
// A log that cannot be written changes nothing else: every call is quiet
// about failure.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/os.h"
#include "transfer/update_server.h"

class SupportLog {
public:
    // Appends to `path`; when it has passed `rotate_at` bytes it is first
    // renamed to `path` + ".1" (the one older file kept). An empty path
    // writes nothing.
    explicit SupportLog(const std::string& path, std::uint64_t rotate_at = 1024 * 1024);
    SupportLog(const SupportLog&) = delete;
    SupportLog& operator=(const SupportLog&) = delete;

    // One line: the time (UTC, to the millisecond), then `text` (line
    // breaks in it become spaces). Written through, so a killed run keeps
    // what it logged.
    void write(const std::string& text) noexcept;

private:
    std::mutex mutex_;
    FileHandle file_;
};

// Writes `text` to `log`, when there is one.
void note(SupportLog* log, const std::string& text) noexcept;

// `url` with any user name and password taken out, for the log.
std::string without_credentials(const std::string& url);

// The proxy libcurl will use for `server`, for the log: "direct", or the
// proxy's address without credentials (from the user's settings, or the
// usual proxy environment variables, which libcurl reads itself).
std::string describe_proxy(const UpdateServer& server);
