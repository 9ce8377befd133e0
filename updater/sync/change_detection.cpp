#include "sync/change_detection.h"

#include <stdexcept>

#include "digest/file_digest.h"
#include "digest/largest_first.h"
#include "names/safe_name.h"
#include "sync/check_record.h"

namespace {

void list_by_presence(const std::vector<ManifestEntry>& entries, const std::string& folder,
                      std::vector<PendingFile>& pending)
{
    for (const ManifestEntry& entry : entries) {
        // An unsafe name is listed, so the download step refuses it
        // visibly, but it is never looked at on disk.
        if (!is_safe_name(entry.name) || !has_content(folder + entry.name))
            pending.push_back(PendingFile{entry, false});
    }
}

// The digests of the files at `paths` (empty ones name nothing to look
// at), and with `missing` which name no file. Files the record vouches for
// are not read; a file read is noted in the record when it was the same
// file, unchanged, before and after.
std::vector<std::string> local_digests(const std::vector<std::string>& paths, std::vector<bool>& missing,
                                       CheckRecord* record)
{
    if (!record)
        return file_digests(paths, &missing);
    std::vector<std::string> local(paths.size());
    missing.assign(paths.size(), false);
    std::vector<std::optional<FileIdentity>> before(paths.size());
    std::vector<std::optional<std::string>> vouched(paths.size());
    // Looking a file up waits for the file system, so on every core too.
    run_largest_first(std::vector<std::uintmax_t>(paths.size(), 1), digest_jobs(), [&](std::size_t k) {
        if (paths[k].empty())
            return;
        before[k] = file_identity(paths[k]);
        if (before[k])
            vouched[k] = record->vouched_md5(paths[k], *before[k]);
    });
    std::vector<std::size_t> unread;
    std::vector<std::string> unread_paths;
    for (std::size_t k = 0; k < paths.size(); ++k) {
        if (vouched[k]) {
            local[k] = std::move(*vouched[k]);
        } else {
            unread.push_back(k);
            unread_paths.push_back(paths[k]);
        }
    }
    std::vector<bool> unread_missing;
    std::vector<std::string> read = file_digests(unread_paths, &unread_missing);
    for (std::size_t j = 0; j < unread.size(); ++j) {
        const std::size_t k = unread[j];
        missing[k] = unread_missing[j];
        if (before[k] && !read[j].empty()) {
            if (const auto after = file_identity(paths[k]); after && *after == *before[k])
                record->remember(paths[k], *after, read[j]);
        }
        local[k] = std::move(read[j]);
    }
    return local;
}

// The files are digested together, on every core; the list still follows
// the manifest's order. Unsafe names are listed without being looked at on
// disk.
void list_by_digest(const std::vector<ManifestEntry>& entries, const std::string& folder,
                    std::vector<PendingFile>& pending, CheckRecord* record)
{
    std::vector<std::string> paths;
    for (const ManifestEntry& entry : entries)
        paths.push_back(is_safe_name(entry.name) ? folder + entry.name : std::string());
    std::vector<bool> missing;
    const std::vector<std::string> local = local_digests(paths, missing, record);
    for (std::size_t k = 0; k < entries.size(); ++k)
        if (paths[k].empty() || local[k] != *entries[k].md5)
            pending.push_back(PendingFile{entries[k], missing[k]});
}

}  // namespace

void collect_pending(const ManifestGroup& group, const std::string& folder, std::vector<PendingFile>& pending,
                     CheckRecord* record)
{
    pending.clear();
    const bool by_digest = !group.entries.empty() && group.entries.front().md5;
    if (by_digest)
        list_by_digest(group.entries, folder, pending, record);
    else
        list_by_presence(group.entries, folder, pending);
    if (!group.malformed.empty())
        throw std::runtime_error(group.malformed);
}
