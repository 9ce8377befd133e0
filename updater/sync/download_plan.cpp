#include "sync/download_plan.h"

#include <map>
#include <system_error>

#include "delta/delta_job.h"
#include "digest/md5.h"
#include "names/local_path.h"
#include "names/safe_name.h"
#include "platform/os.h"
#include "transfer/resume_record.h"

namespace fs = std::filesystem;

namespace {

struct KeptDownload {
    fs::path partial;
    fs::path record;
    std::string digest;
};

bool is_folder(const std::string& path)
{
    std::error_code error;
    try {
        return fs::is_directory(to_path(path), error);
    } catch (const std::system_error&) {
        return false;  // bytes the platform cannot name a folder with
    }
}

std::optional<std::uint64_t> size_of(const std::string& path)
{
    std::error_code error;
    try {
        const auto size = fs::file_size(to_path(path), error);
        return error ? std::nullopt : std::optional<std::uint64_t>(size);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Every download an earlier run kept below `folder` (a temporary file with
// its whole record), by the same_file_key() of its target; the rest of what
// earlier runs left (temporary files without a record, records without
// their file) into `leftovers`.
std::map<std::string, KeptDownload> find_kept(const std::string& folder, std::vector<fs::path>& leftovers)
{
    std::map<std::string, KeptDownload> kept;
    std::error_code error;
    const fs::path root = to_path(folder);
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string file_name = from_path(it->path().filename());
        if (!is_download_leftover(file_name) || !it->is_regular_file(error))
            continue;
        const fs::path target = it->path().parent_path() / it->path().stem();
        const fs::path record = to_path(from_path(target) + std::string(resume_suffix));
        if (has_partial_suffix(file_name)) {
            if (const auto whole = read_resume_record(from_path(target)))
                kept.emplace(same_file_key(from_path(target.lexically_relative(root))),
                             KeptDownload{it->path(), record, whole->digest});
            else
                leftovers.push_back(it->path());
        } else if (!fs::exists(to_path(from_path(target) + std::string(partial_suffix)), error)) {
            leftovers.push_back(it->path());  // a record without its download
        }
    }
    return kept;
}

// Why `file` cannot be fetched now; empty when it can.
std::string why_skipped(const PendingFile& file, const std::string& folder)
{
    if (!is_safe_name(file.name))
        return "a name that would leave its folder or name no ordinary file";
    if (!file.known_missing && !may_replace(folder + file.name))
        return "the installed file is in use, read-only or not a file";
    // Only the group's own folder is made (subfolders come with the
    // client's installer): a name in one that is not there cannot be
    // written, and is not asked for.
    const auto slash = file.name.find_last_of("/\\");
    if (file.known_missing && slash != std::string::npos && !is_folder(folder + file.name.substr(0, slash)))
        return "its folder does not exist";
    return {};
}

}  // namespace

GroupPlan plan_group(const std::vector<PendingFile>& pending, const std::string& group, const std::string& folder,
                     const PlanRules& rules)
{
    GroupPlan plan;
    const bool digest_group = group != "additional";
    std::map<std::string, KeptDownload> kept;
    if (rules.judge_leftovers)
        kept = find_kept(folder, plan.leftovers);

    std::map<std::string, bool> continued;  // kept downloads some entry continues
    for (const PendingFile& file : pending) {
        PlannedDownload download;
        static_cast<ManifestEntry&>(download) = file;
        download.target = folder + file.name;
        download.skipped = why_skipped(file, folder);
        if (!rules.signed_manifest || !download.skipped.empty())
            download.signed_content.reset();
        if (download.skipped.empty() && file.md5) {
            const auto found = kept.find(same_file_key(file.name));
            download.kept_before = found != kept.end();
            if (found != kept.end() && found->second.digest == *file.md5) {
                download.method = PlannedDownload::Method::resume;
                continued[found->first] = true;
            } else if (file.chunk_indexed && !file.known_missing && md5_for_address(*file.md5)) {
                const auto size = size_of(download.target);
                if (size && *size >= delta_min_local_size)
                    download.method = PlannedDownload::Method::delta;
            }
        }
        plan.downloads.push_back(std::move(download));
    }
    // What the group's "plugins" run kept is not for "additional" to judge.
    for (const auto& [key, download] : kept) {
        if (!digest_group || continued.count(key))
            continue;
        plan.leftovers.push_back(download.record);
        plan.leftovers.push_back(download.partial);
    }
    return plan;
}
