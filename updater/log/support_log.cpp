/*
 * Appends timestamped single lines to a log file and prepares proxy addresses for it. The
 * constructor rotates and opens the file, and write() does nothing when that gave no file, so
 * callers need no check of their own. describe_proxy() passes each address it reports through
 * without_credentials(), which keeps passwords out of the log.
 */
#include "log/support_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "names/local_path.h"
#include "platform/curl_url.h"
#include "platform/os.h"
#include "trust/utc_time.h"

namespace {

std::string timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::string text = format_utc(ms / 1000);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
    // Puts the fraction in front of the last character of the text, where the seconds end; 1234 ms
    // gives 1 whole second and ".234".
    return text.insert(text.size() - 1, fraction);
}

}  // namespace

SupportLog::SupportLog(const std::string& path, std::uint64_t rotate_at)
{
    if (path.empty())
        return;
    try {
        std::error_code error;
        const auto local = to_path(path);
        // On failure, as for a missing file, file_size() returns the largest value and sets error,
        // so the size test passes and !error is what prevents the rename.
        if (std::filesystem::file_size(local, error) >= rotate_at && !error)
            std::filesystem::rename(local, to_path(path + ".1"), error);
    } catch (const std::exception&) {
        // A log that cannot be rotated is written on, or not at all.
    }
    file_ = open_file(path, "ab");
}

void SupportLog::write(const std::string& text) noexcept
{
    try {
        // Taken before the time is read, so lines from several threads land whole and in the order
        // they were stamped.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!file_)
            return;
        std::string line = timestamp() + " " + text;
        // Keeps one entry on one line, whatever the text holds; the real line end is added
        // afterwards.
        for (char& c : line)
            c = c == '\n' || c == '\r' ? ' ' : c;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), file_.get());
        std::fflush(file_.get());
    } catch (const std::exception&) {
    }
}

void note(SupportLog* log, const std::string& text) noexcept
{
    if (log)
        log->write(text);
}

std::string without_credentials(const std::string& url)
{
    // libcurl's parser, scheme guessed as for a proxy: credentials are found
    // wherever libcurl would find them, "user:pw@proxy:3128" included.
    if (const ParsedUrl parsed = parse_url(url, true)) {
        // With nothing to remove, the text is returned as written; rebuilding it from the parser
        // could add the guessed scheme.
        if (!url_part(parsed.get(), CURLUPART_USER) && !url_part(parsed.get(), CURLUPART_PASSWORD) &&
            !url_part(parsed.get(), CURLUPART_OPTIONS))
            return url;
        curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
        curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0);
        if (auto bare = url_part(parsed.get(), CURLUPART_URL))
            return *bare;
    }
    // Not an address libcurl takes: whatever comes before an '@' in front
    // of the path goes.
    const auto scheme = url.find("://");
    const auto host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto path_start = url.find('/', host_start);
    const auto at = url.rfind('@', path_start == std::string::npos ? url.size() : path_start);
    if (at == std::string::npos || at < host_start)
        return url;
    return url.substr(0, host_start) + url.substr(at + 1);
}

std::string describe_proxy(const UpdateServer& server)
{
    // A configured proxy entry decides alone, and an empty address in it means no proxy; the
    // environment is looked at only without such an entry.
    if (server.proxy) {
        if (server.proxy->address.empty())
            return "direct (the user's settings)";
        return without_credentials(server.proxy->address) +
               (server.proxy->user_configured ? " (the user's settings)" : " (found by automatic detection)");
    }
    const bool https = server.base_url.rfind("https://", 0) == 0;
    for (const char* name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy",
                             "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        // A variable set to an empty string is passed over like an unset one, and the next name is
        // tried.
        if (value && *value)
            return without_credentials(value) + " (from " + name + ")";
    }
    return "direct";
}
