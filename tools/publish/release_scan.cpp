/*
 * Walks the two folders of a release and either returns its files sorted or throws one error
 * listing what is wrong. The checks append to a shared list of problems instead of stopping at the
 * first, while filesystem errors during the walk throw at once. Name clashes and additional names
 * are checked after both folders are scanned, because they need the complete list of files.
 */
#include "release_scan.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <system_error>

#include "names/safe_name.h"

namespace fs = std::filesystem;

namespace {

// The name below `root` with '/' separators, as the manifest carries it.
std::string relative_name(const fs::path& file, const fs::path& root)
{
    // Works on the path text alone, so links are not resolved.
    return file.lexically_relative(root).generic_u8string();
}

void scan_folder(const fs::path& root, const std::string& folder, const std::set<std::string>& additional,
                 std::vector<ReleaseFile>& files, std::vector<std::string>& problems)
{
    std::error_code error;
    // A missing folder adds nothing here: plugins/ is optional, and the caller reports a missing
    // files/ itself.
    if (!fs::is_directory(root, error))
        return;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        // Does not follow links, so a link to a regular file or to a folder is reported below
        // rather than published as its target.
        const fs::file_status status = it->symlink_status();
        const std::string name = relative_name(it->path(), root);
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status)) {
            problems.push_back(folder + name + ": not a regular file (links and devices are not published)");
            continue;
        }
        if (!is_safe_name(name)) {
            problems.push_back(folder + name + ": a name the updater refuses");
            continue;
        }
        ReleaseFile file;
        file.folder = folder;
        file.name = name;
        file.source = it->path();
        file.size = fs::file_size(it->path());
        if (file.size == 0) {
            problems.push_back(folder + name +
                               ": empty (the updater cannot tell an empty file from a missing one)");
            continue;
        }
        // The additional names apply to plugins/ only; a file of the same name under files/ stays
        // in "launcher".
        if (folder == "files/")
            file.group = "launcher";
        else
            file.group = additional.count(name) ? "additional" : "plugins";
        files.push_back(std::move(file));
    }
}

}  // namespace

std::vector<ReleaseFile> scan_release(const fs::path& release, const std::set<std::string>& additional)
{
    std::vector<std::string> problems;
    if (!fs::is_directory(release / "files"))
        problems.push_back((release / "files").string() + ": missing (the launcher group lives there)");

    std::vector<ReleaseFile> files;
    scan_folder(release / "files", "files/", additional, files, problems);
    scan_folder(release / "plugins", "plugins/", additional, files, problems);

    // Two names that Windows opens as one file would overwrite each other
    // on every client: "A.dll" and "a.dll" in one folder.
    std::map<std::string, std::string> names;  // folder and name, by the key Windows compares
    std::vector<std::string> in_order;
    for (const auto& file : files)
        in_order.push_back(file.folder + file.name);
    // Directory order is unspecified; sorting fixes which name of a clash is reported.
    // "files/A.dll" comes before "files/a.dll", so the second is reported against the first.
    std::sort(in_order.begin(), in_order.end());
    for (const auto& path : in_order) {
        const auto folder_end = path.find('/') + 1;
        // The folder stays in front of the key, so files/a.dll and plugins/a.dll do not clash.
        // emplace keeps the first path, which the message then names.
        const auto [it, first] = names.emplace(path.substr(0, folder_end) + same_file_key(path.substr(folder_end)), path);
        if (!first)
            problems.push_back(path + ": one file on Windows with " + it->second);
    }

    for (const auto& name : additional) {
        // Only accepted files count, so an additional file refused above, for being empty say, is
        // reported here as well.
        const bool found = std::any_of(files.begin(), files.end(), [&](const ReleaseFile& f) {
            return f.group == "additional" && f.name == name;
        });
        if (!found)
            problems.push_back("plugins/" + name + ": listed as additional but not in the release");
    }
    if (!problems.empty()) {
        std::sort(problems.begin(), problems.end());
        std::string message;
        for (const auto& problem : problems)
            message += problem + "\n";
        throw ReleaseError(message);
    }

    // Within plugins/, the "additional" files come before the "plugins" ones.
    std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) {
        return std::tie(a.folder, a.group, a.name) < std::tie(b.folder, b.group, b.name);
    });
    return files;
}
