#pragma once
// How each file that change detection listed is to be fetched, decided from
// the manifest and what lies on disk, before anything goes to the network:
// whole, continuing what an earlier run kept, or rebuilt from chunks; or
// not at all (and why). Also which leftovers of earlier runs no download
// will continue.

#include <filesystem>
#include <string>
#include <vector>

#include "sync/change_detection.h"

// A listed file (with its facts from the manifest; its signed strong
// digest and size only in a build with keys) and how it is fetched.
struct PlannedDownload : ManifestEntry {
    enum class Method { whole, resume, delta };

    // The folder and the name: where the file goes.
    std::string target;
    Method method = Method::whole;
    // An earlier run kept a download under this name (for this digest, or
    // for another one whose record must go before anything is written).
    bool kept_before = false;
    // Why it is listed but not fetched (a name that would leave its folder,
    // an installed file in use or read-only, a subfolder that does not
    // exist); empty when it is fetched.
    std::string skipped;
};

struct GroupPlan {
    // The pending list, in its order, each entry with how to fetch it.
    std::vector<PlannedDownload> downloads;
    // Temporary files and records that no download will continue.
    std::vector<std::filesystem::path> leftovers;
};

struct PlanRules {
    // The manifest is signed: files are checked by their strong digest and
    // size.
    bool signed_manifest = false;
    // Whether kept downloads are judged at all: a run that could not read
    // the manifest knows nothing of what they are for, and leaves them.
    bool judge_leftovers = true;
};

// The plan for `pending` (change detection's list for `group` in `folder`).
// A download an earlier run kept (its record naming the digest still
// listed) is continued; one for another digest, of a file no longer
// listed or already current, goes. A large changed file installed in
// another version whose chunk index the publisher hosts is rebuilt from
// chunks. "additional" shares its folder with "plugins", whose run has just
// judged the kept downloads there, and keeps none of its own.
GroupPlan plan_group(const std::vector<PendingFile>& pending, const std::string& group, const std::string& folder,
                     const PlanRules& rules);
