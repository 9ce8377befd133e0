#pragma once
// How each file that change detection listed is to be fetched, decided from
// the manifest and what lies on disk, before anything goes to the network:
// whole, continuing what an earlier run kept, or rebuilt from chunks; or
// not at all (and why). Also which leftovers of earlier runs no download
// will continue.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "digest/strong_digest.h"
#include "sync/change_detection.h"

struct PlannedDownload {
    enum class Method { whole, resume, delta };

    // As the manifest lists it, relative to the group's folder.
    std::string name;
    // The folder and the name: where the file goes.
    std::string target;
    // The MD5 it must have; none for "additional".
    std::optional<std::string> md5;
    // In a build with keys: its signed strong digest and size.
    std::optional<SignedContent> signed_content;
    // The tree has objects: the MD5 of the one holding the file's bytes,
    // which is fetched instead of the channel's download address.
    std::optional<std::string> object;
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
// judged the kept downloads there, and keeps none of its own. Where the
// manifest says the tree has objects, each file is fetched from its object
// (an "additional" one by the MD5 the member gives; a file whose digest is
// not an MD5 text, from the download address).
GroupPlan plan_group(const nlohmann::json& manifest, const std::vector<PendingFile>& pending, const std::string& group,
                     const std::string& folder, const PlanRules& rules);
