#pragma once
// The channel's manifest, read once into what the updater uses of it.
//
// "launcher" and "plugins" map file names to the MD5 digest text each file
// must have; "additional" lists files that must merely exist (an array, or
// an object whose values are the names). Object members come in the JSON
// library's (byte-wise sorted) order, which fixes the order of downloads.
// A signed manifest also carries "channel", "expires", "serial" and, in
// "blake2b", each file's strong digest and size; "chunked" names the files
// whose chunk index the publisher hosts, "objects" says the tree serves
// files by their content, and "updater" offers a build of this program.
// "stage" offers another release, with members of the same form, to a
// share of the installations first; the rest is the release before, the
// one older builds read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "digest/strong_digest.h"
#include "manifest/offered_build.h"

struct ManifestEntry {
    // The name as the manifest gives it, relative to the group's folder.
    std::string name;
    // The digest text the file must have, as given; none for "additional",
    // whose files only need to hold something.
    std::optional<std::string> md5;
    // Its strong digest and size, where "blake2b" gives them.
    std::optional<SignedContent> signed_content;
    // The tree has objects: the MD5 (lowercase) of the one holding the
    // file's bytes; none where the digest is not one an address may carry.
    std::optional<std::string> object;
    // The publisher hosts the chunk index of this version of the file.
    bool chunk_indexed = false;
};

struct ManifestGroup {
    // In the manifest's order; when the group is malformed, those before
    // the fault.
    std::vector<ManifestEntry> entries;
    // Why the group cannot be used as a whole (a member of the wrong form);
    // empty when it can.
    std::string malformed;
    // Every name it lists has its strong digest and size.
    bool bound = true;
};

struct Manifest;

// A release offered to a share of the installations before the others.
struct ReleaseStage {
    // The share, 1 to 99 percent.
    unsigned percent = 0;
    // Makes each release's share another one (the publisher derives it
    // from the release).
    std::string salt;
    // Its groups, objects and offered build; the signed claims are the
    // manifest's own.
    std::shared_ptr<const Manifest> release;
};

struct Manifest {
    ManifestGroup launcher;
    ManifestGroup plugins;
    ManifestGroup additional;
    // The signed claims, where present and of their form.
    std::optional<std::string> channel;
    std::optional<std::string> expires;
    std::optional<std::uint64_t> serial;
    // The tree serves files as objects named by their MD5.
    bool objects = false;
    // The build of this program it offers, or why its offer is refused
    // (empty when it offers none or a sound one).
    std::optional<OfferedBuild> offered;
    std::string offer_refused;
    // The stage it offers, or why its "stage" is not one (empty when there
    // is none or it is sound).
    std::optional<ReleaseStage> stage;
    std::string stage_refused;

    // The group of that name; an empty one for any other.
    const ManifestGroup& group(const std::string& name) const;
    // Every group binds each of its files (what a signed manifest must do),
    // the stage's release's too.
    bool binds_every_file() const;
};

// The manifest in `body`: strict JSON (nothing after the root value, no
// comments) whose root is an object, or null (which lists nothing).
// Nothing when it is not one.
std::optional<Manifest> parse_manifest(const std::string& body);
