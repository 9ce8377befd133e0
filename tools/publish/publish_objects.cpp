/*
 * Turns the placed copies of a release into objects addressed by MD5. write_objects first compares
 * the release's files among themselves, before it creates anything, then gives each distinct MD5
 * one job on the threads of run_largest_first. A job puts a new object in place or, where one
 * exists already, proves by size and digests that it holds the same bytes. Refusals gather as text
 * and are thrown together, so one run reports the clashes of a whole pass.
 */
#include "publish_objects.h"

#include <map>
#include <system_error>

#include "digest/largest_first.h"
#include "staged_copy.h"

namespace fs = std::filesystem;

namespace {

std::string describe(const ReleaseFile& file)
{
    return file.folder + file.name;
}

// Whether the object already at `object` holds the bytes of `file`.
bool holds_the_same(const fs::path& object, const ReleaseFile& file, const FileDigests& digests)
{
    std::error_code error;
    if (fs::file_size(object, error) != file.size || error)
        return false;
    // The object is digested as if it were the release's file, with only the source swapped; the
    // two null arguments ask for neither a copy nor chunks.
    ReleaseFile existing = file;
    existing.source = object;
    const FileDigests found = digest_release_file(existing, nullptr, nullptr, true);
    return found.md5 == digests.md5 && found.strong == digests.strong;
}

}  // namespace

fs::path object_path(const fs::path& output, const std::string& md5)
{
    return output / objects_folder / md5;
}

void write_objects(const std::vector<ReleaseFile>& files, const std::vector<FileDigests>& digests,
                   const std::vector<fs::path>& copies, const fs::path& output, unsigned jobs,
                   const fs::path& staging, bool may_link)
{
    // Files of the release that share an MD5 must share their bytes: by
    // size and strong digest, which no MD5 collision keeps alike.
    std::map<std::string, std::size_t> first_with;
    std::string refused;
    for (std::size_t k = 0; k < files.size(); ++k) {
        // emplace keeps the first index: if files 0 and 2 share an MD5, k = 2 is not added and
        // `found` still gives 0, the file to compare with.
        const auto [found, added] = first_with.emplace(digests[k].md5, k);
        if (added)
            continue;
        const std::size_t other = found->second;
        if (files[other].size != files[k].size || digests[other].strong != digests[k].strong)
            refused += describe(files[k]) + ": not the same bytes as " + describe(files[other]) +
                       ", yet the same MD5 " + digests[k].md5 + "\n";
    }
    if (!refused.empty())
        throw ReleaseError(refused);

    std::vector<std::size_t> unique;
    std::vector<std::uintmax_t> sizes;
    for (const auto& [md5, k] : first_with) {
        unique.push_back(k);
        sizes.push_back(files[k].size);
    }
    fs::create_directories(output / objects_folder);
    fs::create_directories(staging);
    // One slot per job, so no two threads write to the same string; the slots are joined once the
    // jobs are done.
    std::vector<std::string> clashes(unique.size());
    run_largest_first(sizes, jobs, [&](std::size_t u) {
        const std::size_t k = unique[u];
        const fs::path object = object_path(output, digests[k].md5);
        std::error_code error;
        if (fs::exists(object, error)) {
            // A copy that is already a hard link of the object needs no reading. If equivalent()
            // fails it returns false, and the digests decide.
            if (!fs::equivalent(object, copies[k], error) && !holds_the_same(object, files[k], digests[k]))
                clashes[u] = describe(files[k]) + ": " + object.string() +
                             " holds other bytes with its MD5 (an MD5 collision, or a damaged object)\n";
            return;
        }
        put_in_place(copies[k], object, staging / ("object-" + std::to_string(u)), may_link);
    });
    for (const auto& clash : clashes)
        refused += clash;
    // Objects that other jobs have put in place by now stay there.
    if (!refused.empty())
        throw ReleaseError(refused);
}
