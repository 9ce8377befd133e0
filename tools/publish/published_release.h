#pragma once
// What a published manifest names in the tree: for its release and the
// release of its stage, every file with its digest and size where the
// manifest gives them, and the paths of the tree that serve them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct PublishedFile {
    std::string folder;  // "files/" or "plugins/"
    std::string name;
    // Lowercase; empty for an "additional" file of a tree without objects.
    std::string md5;
    // From "blake2b", where the manifest is signed.
    std::optional<std::uintmax_t> size;
};

struct PublishedRelease {
    std::vector<PublishedFile> files;
    // The files that have a chunk index, by MD5.
    std::set<std::string> chunked;
    // The offered build of the updater, where there is one.
    std::optional<PublishedFile> updater;
    bool objects = false;
};

// The JSON object in the file at `path` (a manifest, the record); none when
// there is no such file or it does not hold one.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& path);

// The release of `manifest` (its own members; its stage is another).
PublishedRelease published_release(const nlohmann::json& manifest);

// The paths, relative to the tree and with '/', of the objects, chunk
// indexes and offered builds that `manifest` (a manifest of `channel`)
// names, its stage's included.
std::set<std::string> paths_named(const nlohmann::json& manifest, const std::string& channel);
