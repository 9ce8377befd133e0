// Downloading the files change detection listed for one group.
//
// A download never touches the installed file until it is known to be
// right: it goes to a temporary file beside its target, and only a complete
// 2xx answer whose bytes match the manifest replaces the target, in one
// rename. Anything else deletes the temporary file, so a failed, cut-off or
// killed update leaves each file either as it was or wholly new.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "local_path.h"
#include "safe_name.h"
#include "updater.h"

namespace fs = std::filesystem;

std::size_t write_to_stream(char* data, std::size_t size, std::size_t count, void* sink)
{
    auto& download = *static_cast<DownloadSink*>(sink);
    const std::size_t bytes = size * count;
    download.out.write(data, static_cast<std::streamsize>(bytes));
    download.md5.update(data, bytes);
    download.size += bytes;
    return bytes;
}

namespace {

constexpr long download_buffer_bytes = 256 * 1024;

// "Downloading plugins [33%]": the share of the group's listed files already
// handed to a transfer, rounded half to even.
std::string download_status(const std::string& group, int transferred, std::size_t listed)
{
    const double percent = static_cast<double>(transferred) / static_cast<double>(listed) * 100.0;
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", std::nearbyint(percent));
    return "Downloading " + group + " [" + number + "%]";
}

// The name as it goes into the download address. Bytes that cannot stand in
// a URL path (space, '%', '?', '#', anything outside ASCII, ...) are
// percent-encoded, so the server decodes back to exactly the name's bytes;
// sent raw, libcurl would refuse the address or the server misread it.
std::string url_path_escape(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') ||
                           std::string_view("-._~/!$&'()*+,;=@").find(c) != std::string_view::npos;
        if (plain) {
            escaped += c;
        } else {
            escaped += '%';
            escaped += hex[byte >> 4];
            escaped += hex[byte & 0x0f];
        }
    }
    return escaped;
}

bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[k]) != lower(b[k]))
            return false;
    }
    return true;
}

// Deletes the temporary files that an interrupted earlier run left in the folder.
void remove_partial_downloads(const fs::path& folder)
{
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (has_partial_suffix(it->path().filename().string()) && it->is_regular_file(error)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Whether the installed file may be replaced: it is missing, or we can open
// it for writing (another program holding it locked would make the final
// rename fail after a wasted download). A file marked read-only is left
// alone as well, see marked_read_only().
bool target_writable(const fs::path& target)
{
    std::error_code error;
    const auto type = fs::symlink_status(target, error).type();
    if (type == fs::file_type::not_found)
        return true;
    if (error)
        return false;
    std::fstream probe(target, std::ios::in | std::ios::out | std::ios::binary);
    return probe.is_open();
}

// A temporary file that is deleted unless it was moved into place.
class PartialFile {
public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}
    ~PartialFile()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove(to_path(path_), ignored);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::string& path() const { return path_; }
    bool move_to(const std::string& target)
    {
        if (!replace_file(path_, target))
            return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
};

}  // namespace

void Updater::sync_group(std::string group, std::string folder)
{
    const EasyHandle handle(curl_easy_init());
    if (handle) {
        // One handle for the whole group, so its connection is reused.
        set_transfer_options(handle.get(), server_);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_to_stream);
        // Fewer, larger reads and writes for big files; libcurl's default
        // is 16 KiB.
        curl_easy_setopt(handle.get(), CURLOPT_BUFFERSIZE, download_buffer_bytes);
    }
    fs::create_directory(to_path(folder));
    remove_partial_downloads(to_path(folder));
    collect_pending(group, folder);

    int transferred = 0;
    for (std::size_t index = 0; index < pending.size(); ++index) {
        status.set(download_status(group, transferred, pending.size()));
        const FileResult result = handle ? download(handle.get(), folder, index) : FileResult::not_attempted;
        if (result != FileResult::updated)
            ++failures_;
        // Counted once a transfer was made, whatever its outcome; a file
        // that could not be opened is not.
        if (result != FileResult::not_attempted)
            ++transferred;
    }
}

Updater::FileResult Updater::download(CURL* handle, const std::string& folder, std::size_t index)
{
    const std::string& name = pending[index];
    if (!is_safe_name(name))
        return FileResult::not_attempted;
    const std::string target = folder + name;
    try {
        if (!target_writable(to_path(target)) || marked_read_only(target))
            return FileResult::not_attempted;
    } catch (const std::system_error&) {
        return FileResult::not_attempted;  // bytes the platform cannot name a file with
    }

    PartialFile partial(target + std::string(partial_suffix));
    DownloadSink sink;
    sink.out.open(to_path(partial.path()), std::ios::binary | std::ios::trunc);
    if (!sink.out.is_open())
        return FileResult::not_attempted;

    const std::string url = download_base + channel + url_path_escape(folder + name);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    const TransferResult result = perform_transfer(handle);
    sink.out.close();
    if (!result.succeeded() || sink.out.fail())
        return FileResult::failed;

    const auto& expected = expected_digests_[index];
    const bool verified = expected ? equal_ignoring_case(to_hex(sink.md5.finish()), *expected) : sink.size > 0;
    if (!verified || !partial.move_to(target))
        return FileResult::failed;
    return FileResult::updated;
}
