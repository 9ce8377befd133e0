#pragma once
// The update procedure: fetch the channel's manifest, bring each file group
// up to date, and tell honestly how it went.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "md5.h"
#include "pipelined_md5.h"
#include "os.h"
#include "status_text.h"
#include "transfer.h"
#include "update_server.h"

// The three texts that end an update, one for each way it can end.
inline constexpr const char* text_updated = "Succesfully updated";
inline constexpr const char* text_incomplete = "Update incomplete";
inline constexpr const char* text_not_checked = "Could not check for updates";

// The platform channel for an operating system's major version: "win10/"
// from 10 on, "win7/" below, empty when the version is unknown.
std::string platform_channel(std::optional<unsigned long> major_version);

// The manifest in `body`: strict JSON (nothing after the root value, no
// comments) whose root is an object or null. Nothing when it is not one.
std::optional<nlohmann::json> parse_manifest(const std::string& body);

// The manifest as it arrives, held in memory up to a cap.
struct ManifestBody {
    std::string bytes;
    std::size_t max_bytes = 0;
};

// libcurl write callback of the manifest transfer: appends the bytes to the
// ManifestBody that `body` points to. Refuses the data (which ends the
// transfer) only once the body would outgrow its cap.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* body);

// Where a file download goes: its temporary file, and the digest and size of
// what was written, so the file can be checked without reading it again.
// A large file is digested on a thread of its own while it arrives.
struct DownloadSink {
    std::ofstream out;
    PipelinedMd5 md5;
    std::uint64_t size = 0;
};

// libcurl write callback of a file download: writes the bytes to the
// DownloadSink that `sink` points to. Reports every byte as taken even when
// writing fails; the outcome is judged once the transfer has ended.
std::size_t write_to_stream(char* data, std::size_t size, std::size_t count, void* sink);

// One update, used by the update thread alone. Construction picks the
// channel and fetches and parses the manifest; run() brings the groups up to
// date. Nothing it does throws past run(): failures end up in outcome().
class Updater {
public:
    enum class Outcome { updated, incomplete, not_checked };

    // Picks the platform channel and fetches the manifest from `server`.
    // A manifest that cannot be fetched or read leaves `manifest` null and
    // the outcome "not checked". Throws only std::bad_alloc.
    Updater(const UpdateServer& server, StatusText& status, const OsServices& os);
    ~Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Pauses 100 ms, syncs "launcher" into "files/", then "plugins" and
    // "additional" into "plugins/", sets the final status text and pauses
    // 500 ms. A group that fails ends alone; the next one still runs.
    void run();

    // Brings one group's folder in line with the manifest (see group_download.cpp).
    // Throws std::filesystem::filesystem_error when the folder cannot be
    // created, and the JSON library's type_error for a group of the wrong form.
    void sync_group(std::string group, std::string folder);

    // Replaces `pending` with the group's files that are missing or differ
    // from the manifest (see manifest.cpp). Throws the JSON library's
    // type_error 305 when the manifest is not an object, and 302 at the first
    // entry that is not a string, leaving the entries listed before it.
    void collect_pending(std::string group, std::string folder);

    Outcome outcome() const;

    std::string channel;
    std::string download_base;
    StatusText& status;
    std::vector<std::string> pending;
    nlohmann::json manifest;

private:
    void fetch_manifest(const std::string& url);
    // What became of one listed file: not attempted (unsafe name, target
    // locked or unwritable), transferred but not taken (failed transfer,
    // error status, wrong bytes), or in place.
    enum class FileResult { not_attempted, failed, updated };
    FileResult download(CURL* handle, const std::string& folder, std::size_t index);

    UpdateServer server_;
    std::optional<CurlGlobal> curl_;
    bool manifest_read_ = false;
    // For each entry of `pending`, the digest text the manifest gives it;
    // none for "additional", whose files only need to hold something.
    std::vector<std::optional<std::string>> expected_digests_;
    std::size_t failures_ = 0;
};
