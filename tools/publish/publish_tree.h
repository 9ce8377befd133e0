#pragma once
// Writing the static tree an update server hosts, for one or more channels:
//   files/CHANNEL/index.json                 the manifest (the index document
//                                            of the address files/CHANNEL/)
//   download/CHANNEL/FOLDER/NAME             every file's bytes

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "release_scan.h"

struct PublishReport {
    std::size_t launcher_files = 0;
    std::size_t plugin_files = 0;
    std::size_t additional_files = 0;
    std::uintmax_t bytes = 0;  // per channel
};

// The manifest for `files` with their digests (same order): object members
// sorted by name, additional names sorted, two-space indent, final newline;
// the same input always gives the same bytes.
std::string make_manifest(const std::vector<ReleaseFile>& files, const std::vector<std::string>& digests);

// How a release file gets into the download tree: copied (the tree stands
// alone), or hard-linked to the release's own file where the filesystem
// allows (no copying; the release must not be changed in place afterwards).
enum class PublishMode { copy, hard_link };

// Copies (or links) every file into each channel's download tree while
// digesting it (on `jobs` threads, largest first), then writes each
// channel's manifest, last and by rename, so a server never offers a
// manifest whose files are not yet there. Throws
// std::filesystem::filesystem_error or std::runtime_error on failure.
PublishReport publish_tree(const std::vector<ReleaseFile>& files, const std::filesystem::path& output,
                           const std::vector<std::string>& channels, unsigned jobs,
                           PublishMode mode = PublishMode::copy);
