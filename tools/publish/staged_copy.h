#pragma once
// Putting a file of the served tree in place: made beside it and renamed,
// so that a server serving the tree meanwhile gives the old bytes or the
// new ones, whole, and a file other names share is never written through.

#include <filesystem>

// A folder of this run's own beside the tree (so on its filesystem), for
// files on their way into it; removed with what it holds when the object
// goes. Another publish into the same tree at the same time has its own.
class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path& output);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes `to` a hard link of `from` (a copy where the filesystem cannot
// link, or `may_link` is false) by way of `staging`, a path in a
// StagingFolder, and a rename.
void put_in_place(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::filesystem::path& staging, bool may_link = true);
