#pragma once
// Change detection: which files of a group must be fetched.

#include <string>
#include <vector>

#include "manifest/manifest.h"

class CheckRecord;

// One entry of a group's pending list.
struct PendingFile : ManifestEntry {
    // Change detection found no file there (so nothing can keep it from
    // being replaced).
    bool known_missing = false;
};

// Replaces `pending` with the entries of `group` whose files are missing
// or differ in `folder` (ending in '/'), in the group's order: by MD5 where
// the entry has one, by presence ("additional": missing, empty or
// unreadable) where it has none. Names that would leave the folder are
// listed without being looked at on disk. For a malformed group, throws
// std::runtime_error saying why, after listing the entries before the
// fault. With `record`, a file it vouches for counts as having the
// recorded MD5 without being read, and what is read is noted in it.
void collect_pending(const ManifestGroup& group, const std::string& folder, std::vector<PendingFile>& pending,
                     CheckRecord* record = nullptr);
