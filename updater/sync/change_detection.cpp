#include "sync/change_detection.h"

#include <set>

#include "digest/file_digest.h"
#include "digest/largest_first.h"
#include "names/safe_name.h"
#include "sync/check_record.h"

namespace {

// The names of `group` whose chunk index the publisher hosts, from the
// manifest's "chunked" member; none when it is missing or of another form
// (it only ever saves bandwidth).
std::set<std::string> chunk_indexed_names(const nlohmann::json& manifest, const std::string& group)
{
    std::set<std::string> names;
    if (!manifest.contains("chunked") || !manifest.at("chunked").is_object())
        return names;
    const nlohmann::json& chunked = manifest.at("chunked");
    if (!chunked.contains(group) || !chunked.at(group).is_array())
        return names;
    for (const auto& name : chunked.at(group))
        if (name.is_string())
            names.insert(name.get<std::string>());
    return names;
}

void list_by_presence(const nlohmann::json& files, const std::string& folder, std::vector<PendingFile>& pending)
{
    for (const auto& item : files.items()) {
        std::string name = item.value().get<std::string>();
        // An unsafe name is listed, so the download step refuses it
        // visibly, but it is never looked at on disk.
        if (!is_safe_name(name) || !has_content(folder + name))
            pending.push_back(PendingFile{std::move(name), std::nullopt, false, false});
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

// The entries are read first and the files digested together, on every
// core; the list still follows the manifest's order. Unsafe names are
// listed without being looked at on disk.
void list_by_digest(const nlohmann::json& manifest, const nlohmann::json& files, const std::string& group,
                    const std::string& folder, std::vector<PendingFile>& pending, CheckRecord* record)
{
    std::vector<std::string> names;
    std::vector<std::string> expected;
    std::vector<std::string> paths;
    const std::set<std::string> indexed = chunk_indexed_names(manifest, group);
    const auto list_changed = [&] {
        std::vector<bool> missing;
        const std::vector<std::string> local = local_digests(paths, missing, record);
        for (std::size_t k = 0; k < names.size(); ++k)
            if (paths[k].empty() || local[k] != expected[k])
                pending.push_back(PendingFile{names[k], expected[k], missing[k], indexed.count(names[k]) > 0});
    };
    try {
        for (const auto& item : files.items()) {
            expected.push_back(item.value().get<std::string>());
            names.push_back(item.key());
            paths.push_back(is_safe_name(names.back()) ? folder + names.back() : std::string());
        }
    } catch (const nlohmann::json::type_error&) {
        // The entries before the one of the wrong type stay listed.
        list_changed();
        throw;
    }
    list_changed();
}

}  // namespace

void collect_pending(const nlohmann::json& manifest, const std::string& group, const std::string& folder,
                     std::vector<PendingFile>& pending, CheckRecord* record)
{
    pending.clear();
    if (manifest.is_null())
        return;
    if (!manifest.is_object())
        throw nlohmann::json::type_error::create(
            305, "cannot use operator[] with a string argument with " + std::string(manifest.type_name()), &manifest);
    if (!manifest.contains(group))
        return;
    const nlohmann::json& files = manifest.at(group);
    if (group == "additional")
        list_by_presence(files, folder, pending);
    else
        list_by_digest(manifest, files, group, folder, pending, record);
}
