// Downloading the files change detection listed for one group.
//
// A download never touches the installed file until it is known to be
// right: it goes to a temporary file beside its target, and only a complete
// 2xx answer whose bytes match the manifest replaces the target, in one
// rename. Several files are in flight at once; each is checked and put in
// place on its own as soon as its transfer ends. A download that is cut off
// is kept for the next run to continue when the manifest gives the file's
// digest; anything else that did not make the file is deleted, so a failed,
// cut-off or killed update leaves each file either as it was or wholly new.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "delta_job.h"
#include "file_job.h"
#include "local_path.h"
#include "manifest_trust.h"
#include "partial_download.h"
#include "safe_name.h"
#include "transfer_session.h"
#include "updater.h"

namespace fs = std::filesystem;

namespace {

// "Downloading plugins [33%]": the share of the group's listed files that
// have arrived, rounded half to even.
std::string download_status(const std::string& group, std::size_t arrived, std::size_t listed)
{
    const double percent = static_cast<double>(arrived) / static_cast<double>(listed) * 100.0;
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

bool is_folder(const std::string& path)
{
    std::error_code error;
    try {
        return fs::is_directory(to_path(path), error);
    } catch (const std::system_error&) {
        return false;  // bytes the platform cannot name a folder with
    }
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

void Updater::sync_group(std::string group, std::string folder)
{
    fs::create_directory(to_path(folder));
    collect_pending(group, folder);
    // Support sees what was checked, not only what changed.
    note(group + ": " + std::to_string(manifest[group].size()) + " listed, " + std::to_string(pending.size()) +
         " to fetch");
    // Without a manifest nothing says what a kept download is for: the
    // bytes stay for a run that can tell.
    if (manifest_read_)
        remove_unusable_partials(group, folder);

    progress_ = GroupProgress{};
    progress_.group = group;
    progress_.listed = pending.size();
    short_of_space_.clear();
    for (std::size_t index = 0; index < pending.size(); ++index) {
        // One writer per file: an entry whose target is being written (the
        // same name listed twice, or one file under another spelling on
        // Windows) waits for that transfer, so the last listed wins as if
        // the files came one after the other.
        const std::string key = same_file_key(pending[index]);
        if (session_)
            session_->wait_until([&] { return session_->has_slot() && writing_.count(key) == 0; });
        progress_.still_to_hand_over = pending.size() - index - 1;
        if (index == 0)
            show_progress();
        hand_over(folder, index, Attempt::first);
    }
    if (session_)
        session_->wait_all();
    retry_short_of_space(folder);
}

// Files that failed for lack of space while others filled the disk get one
// more try each, alone, now that the others' temporary files are gone; one
// whose size is known and exceeds the room left is not asked for again.
void Updater::retry_short_of_space(const std::string& folder)
{
    const auto retries = std::exchange(short_of_space_, {});
    for (const auto& [index, size] : retries) {
        const auto room = free_space(folder);
        if (size && room && *size > *room) {
            ++failures_;
            note(folder + pending[index] + ": failed: not enough disk space (" + std::to_string(*size) +
                 " bytes, " + std::to_string(*room) + " free)");
            continue;
        }
        hand_over(folder, index, Attempt::last);
        session_->wait_all();
    }
}

// Hands pending entry `index` to a transfer (or to a delta); its outcome is
// counted when it arrives. A file that cannot be opened is skipped: it
// never arrives.
void Updater::hand_over(const std::string& folder, std::size_t index, Attempt attempt)
{
    auto request = session_ ? download_request(progress_.group, folder, index) : std::nullopt;
    const std::string key = same_file_key(pending[index]);
    const auto started = std::chrono::steady_clock::now();
    const auto arrived = [this, started, key, index, attempt, name = folder + pending[index]](
                             const DownloadOutcome& outcome) {
        writing_.erase(writing_.find(key));
        const bool again = !outcome.updated && outcome.no_space && attempt == Attempt::first;
        note_outcome(name, outcome, std::chrono::steady_clock::now() - started, again);
        if (again)
            short_of_space_.emplace_back(index, outcome.size);
        else if (!outcome.updated)
            ++failures_;
        if (attempt == Attempt::last)
            return;  // arrived before, as far as the status text goes
        ++progress_.arrived;
        if (progress_.still_to_hand_over > 0 || !writing_.empty())
            show_progress();
    };
    if (!request) {
        ++failures_;
        return;
    }
    writing_.insert(key);
    // A large changed file whose chunk index the server hosts is first
    // rebuilt from what is already here.
    std::unique_ptr<Job> job;
    if (worth_a_delta(index, *request)) {
        std::string index_url = server_.base_url + "chunks/" + *request->digest + ".idx";
        job = make_delta_job(std::move(*request), std::move(index_url), server_.limits.manifest_timeout_ms);
    } else {
        job = make_file_job(std::move(*request));
    }
    session_->submit(std::move(job), arrived);
}

// The share of the group's files that have arrived, each value shown once;
// while the first files are in flight, 0.
void Updater::show_progress()
{
    std::string text = download_status(progress_.group, progress_.arrived, progress_.listed);
    if (text != progress_.shown) {
        progress_.shown = text;
        status.set(std::move(text));
    }
}

std::optional<DownloadRequest> Updater::download_request(const std::string& group, const std::string& folder,
                                                         std::size_t index) const
{
    const std::string& name = pending[index];
    if (!is_safe_name(name)) {
        note(folder + name + ": skipped: a name that would leave its folder or name no ordinary file");
        return std::nullopt;
    }
    const std::string target = folder + name;
    if (!known_missing_[index] && !may_replace(target)) {
        note(target + ": skipped: the installed file is in use, read-only or not a file");
        return std::nullopt;
    }
    // Only the group's own folder is made (subfolders come with the
    // client's installer): a name in one that is not there cannot be
    // written, and is not asked for.
    const auto slash = name.find_last_of("/\\");
    if (known_missing_[index] && slash != std::string::npos && !is_folder(folder + name.substr(0, slash))) {
        note(target + ": skipped: its folder does not exist");
        return std::nullopt;
    }
    DownloadRequest request{download_base + channel + url_path_escape(folder + name), target,
                            expected_digests_[index], std::nullopt};
    if (!server_.trusted_keys.empty())
        request.signed_content = signed_content(manifest, group, name);
    request.kept_before = kept_downloads_.count(same_file_key(name)) > 0;
    return request;
}

// One line of the support log for a file's download.
void Updater::note_outcome(const std::string& name, const DownloadOutcome& outcome,
                           std::chrono::steady_clock::duration took, bool tried_again) const
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", std::chrono::duration<double>(took).count());
    const std::string how = outcome.delta ? " (delta)" : outcome.resumed ? " (resumed)" : "";
    const std::string received = std::to_string(outcome.bytes_received) + " bytes received in " + seconds;
    const std::string then = tried_again ? "; tried again at the end of the group" : "";
    note(name + (outcome.updated ? ": updated" + how : ": failed: " + outcome.failure) + ", " + received + then);
}

// A changed file of some size that is installed in another version, whose
// index the publisher hosts, and whose download no earlier run kept (that
// one is continued instead).
bool Updater::worth_a_delta(std::size_t index, const DownloadRequest& request) const
{
    if (!request.digest || !chunk_indexed_[index] || known_missing_[index] || request.kept_before)
        return false;
    std::error_code error;
    const auto size = fs::file_size(to_path(request.target), error);
    return !error && size >= delta_min_local_size;
}

// Clears what earlier runs left in the group's folder: temporary files and
// their records, except a download kept for a file this group still has to
// fetch with the same digest, which the transfer then continues. "additional"
// shares its folder with "plugins", which has just judged the kept ones, and
// never keeps any of its own: it leaves downloads with a record alone.
void Updater::remove_unusable_partials(const std::string& group, const std::string& folder)
{
    const bool digest_group = group != "additional";
    kept_downloads_.clear();
    std::error_code error;
    const fs::path root = to_path(folder);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string file_name = from_path(it->path().filename());
        if (!is_download_leftover(file_name) || !it->is_regular_file(error))
            continue;
        if (has_partial_suffix(file_name)) {
            const fs::path target_path = it->path().parent_path() / it->path().stem();
            const auto record = read_resume_record(from_path(target_path));
            bool keep = record.has_value() && !digest_group;
            if (record && digest_group) {
                const std::string key = same_file_key(from_path(target_path.lexically_relative(root)));
                for (std::size_t k = 0; k < pending.size() && !keep; ++k)
                    keep = same_file_key(pending[k]) == key && expected_digests_[k] == record->digest;
                if (keep)
                    kept_downloads_.insert(key);
            }
            if (keep)
                continue;
            remove_quietly(to_path(from_path(target_path) + std::string(resume_suffix)));
            remove_quietly(it->path());
        } else if (!fs::exists(to_path(from_path(it->path().parent_path() / it->path().stem()) +
                                       std::string(partial_suffix)))) {
            remove_quietly(it->path());  // a record without its download
        }
    }
}
