#pragma once
// The publisher's record of what each publish named (kept in the tree as
// tessel-publish-record.json, never asked for by clients), and pruning by
// it: what no manifest of a channel's last N publishes names is no longer
// needed by any client that read one of them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

inline constexpr const char* publish_record_name = "tessel-publish-record.json";

// Throws std::runtime_error where the record in `output` is not one this
// tool wrote: called before a publish writes anything.
void check_record(const std::filesystem::path& output);

// Adds the publish of `manifest` (its text) for `channel` to the record in
// `output`, written whole by rename. Call it before the manifest is put in
// place: a manifest that may be served is always recorded.
void record_publish(const std::filesystem::path& output, const std::string& channel, const std::string& manifest);

// The channels of the tree in `output` that have a manifest, sorted.
std::vector<std::string> published_channels(const std::filesystem::path& output);

struct PrunableFile {
    std::string path;  // relative to the tree, with '/'
    std::uintmax_t size = 0;
};

// The objects, chunk indexes and offered builds of the tree in `output`
// that no manifest of the last `keep` publishes of any channel names (nor
// any channel's manifest now), sorted by path. Throws ReleaseError, saying
// why, where that cannot be known: a channel whose record holds fewer than
// `keep` publishes and does not reach back to its first (older manifests,
// published before the record began, may name more), or a publish under
// way (its files are not recorded until its manifests are written).
std::vector<PrunableFile> prunable_files(const std::filesystem::path& output, unsigned keep);

// Removes `files` (prunable_files() for `keep`) from the tree in `output`,
// and from the record the publishes before the last `keep` of each channel.
void prune_tree(const std::filesystem::path& output, unsigned keep, const std::vector<PrunableFile>& files);
