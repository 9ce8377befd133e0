#pragma once
// The update procedure: fetch the channel's manifest, bring each file group
// up to date, and tell honestly how it went.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os.h"
#include "status_text.h"
#include "curl_handles.h"
#include "transfer_options.h"
#include "update_server.h"

class SupportLog;
class TransferSession;
struct DownloadOutcome;
struct DownloadRequest;

// The three texts that end an update, one for each way it can end.
inline constexpr const char* text_updated = "Succesfully updated";
inline constexpr const char* text_incomplete = "Update incomplete";
inline constexpr const char* text_not_checked = "Could not check for updates";

// Where an installation keeps the highest manifest serial it has accepted
// per channel (signed manifests only), relative to the working directory.
inline constexpr const char* serial_record_path = "tessel-serials.json";

// The platform channel for an operating system's major version: "win10/"
// from 10 on, "win7/" below, empty when the version is unknown.
std::string platform_channel(std::optional<unsigned long> major_version);

// The manifest in `body`: strict JSON (nothing after the root value, no
// comments) whose root is an object or null. Nothing when it is not one.
std::optional<nlohmann::json> parse_manifest(const std::string& body);

// One update, used by the update thread alone. Construction picks the
// channel and fetches and parses the manifest; run() brings the groups up to
// date. Nothing it does throws past run(): failures end up in outcome().
class Updater {
public:
    enum class Outcome { updated, incomplete, not_checked };

    // Picks the platform channel and fetches the manifest from `server`.
    // A manifest that cannot be fetched or read leaves `manifest` null and
    // the outcome "not checked". What happens goes to `log`, when given.
    // Throws only std::bad_alloc.
    Updater(const UpdateServer& server, StatusText& status, const OsServices& os, SupportLog* log = nullptr);
    ~Updater();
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
    bool signature_verified(const std::string& manifest_url, const std::string& body);
    bool claims_accepted(const nlohmann::json& parsed, const std::string& body);
    // The download of the pending entry `index`, or nothing when it may not
    // be attempted (unsafe name, target locked, read-only or unnameable).
    std::optional<DownloadRequest> download_request(const std::string& group, const std::string& folder,
                                                    std::size_t index) const;
    // Clears what earlier runs left in the folder that no download can
    // continue, and notes in kept_downloads_ what one can.
    void remove_unusable_partials(const std::string& group, const std::string& folder);
    std::set<std::string> chunk_indexed_names(const std::string& group) const;
    bool worth_a_delta(std::size_t index, const DownloadRequest& request) const;

    // Sets "Downloading GROUP [N%]" for the files arrived so far, unless shown.
    void show_progress();
    enum class Attempt { first, last };
    void hand_over(const std::string& folder, std::size_t index, Attempt attempt);
    void retry_short_of_space(const std::string& folder);
    void note(const std::string& text) const;
    void note_outcome(const std::string& name, const DownloadOutcome& outcome, std::chrono::steady_clock::duration took,
                      bool tried_again = false) const;

    UpdateServer server_;
    SupportLog* log_;
    // libcurl's global state outlives the session that uses it.
    std::optional<CurlGlobal> curl_;
    std::unique_ptr<TransferSession> session_;
    bool manifest_read_ = false;
    // For each entry of `pending`, the digest text the manifest gives it;
    // none for "additional", whose files only need to hold something.
    std::vector<std::optional<std::string>> expected_digests_;
    // For each entry of `pending`, whether change detection found no file
    // there (so there is nothing that could keep it from being replaced).
    std::vector<bool> known_missing_;
    // For each entry of `pending`, whether the publisher hosts its chunk index.
    std::vector<bool> chunk_indexed_;
    // The same_file_key() of the group's files whose download an earlier
    // run kept for the digest they still need.
    std::set<std::string> kept_downloads_;
    // The same_file_key() of each file being downloaded now.
    std::multiset<std::string> writing_;
    // What the status text tells of the group being synced: files listed,
    // files that have arrived (in place, or failed), entries not yet handed
    // to a transfer, and the text last shown.
    struct GroupProgress {
        std::string group;
        std::size_t listed = 0;
        std::size_t arrived = 0;
        std::size_t still_to_hand_over = 0;
        std::string shown;
    };
    GroupProgress progress_;
    // Entries of `pending` that failed for lack of space, with the size the
    // server gave, to be tried once more at the end of the group.
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> short_of_space_;
    std::size_t failures_ = 0;
};
