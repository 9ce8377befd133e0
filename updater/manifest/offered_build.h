#pragma once
// The build of the updater's own program that a manifest offers (its
// "updater" member), and whether a run takes it.

#include <cstdint>
#include <optional>
#include <string>

#include "digest/strong_digest.h"

struct OfferedBuild {
    // Its file name on the server.
    std::string name;
    // Its MD5, as it goes into an address (lowercase).
    std::string md5;
    std::uint64_t size = 0;
    // The file version of its version resource, "A.B.C.D".
    std::string version;
    // In a signed manifest, its strong digest and size.
    std::optional<SignedContent> signed_content;
};

// `a` against `b`, versions of two to four numbers ("0.1.0", "0.2.0.0"; a
// missing part is 0): below 0, 0 or above 0. None when either is no such
// version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

enum class OfferVerdict {
    // The offer is the running build.
    this_build,
    // This installation tried it before and refused it.
    refused_before,
    // A signed build takes no version below its own (no rollback).
    lower_version,
    // A signed build takes only a build the signed manifest binds.
    not_bound,
    take,
};

// Whether a run of the build with MD5 `own_md5` and version `own_version`
// takes `offer`; `signed_build` for a build with keys, `refused_md5` the
// build this installation refused last (empty for none).
OfferVerdict judge_offer(const OfferedBuild& offer, const std::string& own_md5, const std::string& own_version,
                         bool signed_build, const std::string& refused_md5);
