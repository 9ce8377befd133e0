#pragma once
// Reading a release folder laid out like an installation: files/ holds the
// "launcher" group, plugins/ the "plugins" group, and the plugin files named
// as additional form the "additional" group.

#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct ReleaseFile {
    std::string group;   // "launcher", "plugins" or "additional"
    std::string folder;  // "files/" or "plugins/"
    std::string name;    // relative to the folder, '/' between components
    std::filesystem::path source;
    std::uintmax_t size = 0;
};

// Thrown when the release cannot be published as it is; the message lists
// every problem found, one per line.
class ReleaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every regular file under release/files and release/plugins, sorted by
// group and name. Refuses (with ReleaseError) names the updater would
// refuse, empty files (the updater cannot tell them from missing ones),
// anything that is not a regular file or folder, two names of one folder
// that are one file on Windows, additional names that are not in plugins/,
// and a release without a files/ folder.
std::vector<ReleaseFile> scan_release(const std::filesystem::path& release, const std::set<std::string>& additional);
