#pragma once
// Change detection: which files of a group must be fetched.
//
// The manifest maps, for "launcher" and "plugins", file names to the MD5
// digest text each file must have; "additional" lists files that must merely
// exist. Object members are visited in the JSON library's (byte-wise sorted)
// order, which fixes the order of downloads.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

class CheckRecord;

// One entry of a group's pending list.
struct PendingFile {
    // The name as the manifest gives it, relative to the group's folder.
    std::string name;
    // The digest text the file must have; none for "additional", whose
    // files only need to hold something.
    std::optional<std::string> md5;
    // Change detection found no file there (so nothing can keep it from
    // being replaced).
    bool known_missing = false;
    // The publisher hosts the chunk index of the file's new version.
    bool chunk_indexed = false;
};

// Replaces `pending` with the files of `group` that are missing or differ
// from `manifest` in `folder` (ending in '/'): by MD5 for "launcher" and
// "plugins", by presence for "additional" (missing, empty or unreadable).
// A null manifest, and a group that is absent or null, list nothing. Names
// that would leave the folder are listed without being looked at on disk.
// Throws the JSON library's type_error 305 when the manifest is not an
// object, and 302 at the first entry that is not a string, leaving the
// entries listed before it. With `record`, a file it vouches for counts as
// having the recorded MD5 without being read, and what is read is noted in
// it.
void collect_pending(const nlohmann::json& manifest, const std::string& group, const std::string& folder,
                     std::vector<PendingFile>& pending, CheckRecord* record = nullptr);
