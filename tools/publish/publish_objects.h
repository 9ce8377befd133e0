#pragma once
// Content-addressed objects: objects/MD5 holds the bytes whose MD5 is MD5,
// once for every channel and release that has them. An object is never
// changed once written, so caches may keep it for ever, and a client that
// read an older manifest still finds every file it names.

#include <filesystem>
#include <string>
#include <vector>

#include "release_digest.h"
#include "release_scan.h"

// The object folder's name in the tree, and an object's path in it.
inline constexpr const char* objects_folder = "objects";
std::filesystem::path object_path(const std::filesystem::path& output, const std::string& md5);

// Makes objects/MD5 for each of `files` (`digests` in the same order, with
// their strong digests) from its copy in the tree (`copies`, same order): a
// hard link where the filesystem and `may_link` allow, a copy elsewhere,
// made in the folder `staging` and renamed into place. Objects already there are read once
// (on `jobs` threads) to prove they hold the same bytes. Refuses
// (ReleaseError) two different files that would share an address: two of
// the release, or one of the release and an object already published.
void write_objects(const std::vector<ReleaseFile>& files, const std::vector<FileDigests>& digests,
                   const std::vector<std::filesystem::path>& copies, const std::filesystem::path& output,
                   unsigned jobs, const std::filesystem::path& staging, bool may_link = true);
