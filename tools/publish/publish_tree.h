#pragma once
// Writing the static tree an update server hosts, for one or more channels:
//   files/CHANNEL/index.json                 the manifest (the index document
//                                            of the address files/CHANNEL/)
//   files/CHANNEL/signatures/SHA256.sig      when signing: the signature of
//                                            the manifest with that SHA-256
//   download/CHANNEL/FOLDER/NAME             every file's bytes
//   download/CHANNEL/updater/NAME            with an updater build: its program
//   chunks/MD5.idx                           with chunk indexes: the chunk
//                                            index of the file with that MD5
//   objects/MD5                              with objects: the bytes of every
//                                            file with that MD5 (see
//                                            publish_objects.h)

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "release_scan.h"
#include "signing_key.h"

struct PublishReport {
    std::size_t launcher_files = 0;
    std::size_t plugin_files = 0;
    std::size_t additional_files = 0;
    std::uintmax_t bytes = 0;  // per channel
};

// Files of "launcher" and "plugins" from this size on get a chunk index.
inline constexpr std::uintmax_t chunk_index_min_size = 1024 * 1024;

// The manifest for `files` with their digests (same order): object members
// sorted by name, additional names sorted, two-space indent, final newline;
// the same input always gives the same bytes. With `chunked` (same order),
// the member "chunked" lists, per group, the names that have a chunk index.
// With `objects`, the member "objects" says the tree has objects and gives
// the MD5 of each "additional" file, which the group itself does not list
// ({"additional": {NAME: MD5}}); clients that do not know it ignore it.
std::string make_manifest(const std::vector<ReleaseFile>& files, const std::vector<std::string>& digests,
                          const std::vector<bool>& chunked = {}, bool objects = false);

// The signed form of `manifest` for `channel`: the same members and
// formatting, plus "channel", "serial", "expires" (UTC,
// YYYY-MM-DDTHH:MM:SSZ) and "blake2b", the strong digest and size of every
// file ({GROUP: {NAME: {"digest": HEX, "size": N}}}: `strong` in the order
// of `files`), which clients of the unsigned form ignore.
std::string make_signed_manifest(const std::string& manifest, const std::string& channel, std::uint64_t serial,
                                 std::int64_t expires, const std::vector<ReleaseFile>& files,
                                 const std::vector<std::string>& strong);

// The manifest that offers `release` (a manifest's unsigned text) to
// `percent` of the installations first, in the member "stage"
// ({"percent", "salt", "release"}, the release's members with `strong` as
// its "blake2b" when given), and keeps the release of `published` (the
// channel's manifest now, less its own stage and signed claims) for the
// others and for every build that knows no stages. The salt is the
// SHA-256 of `release`: the same release always draws the same share.
nlohmann::json make_staged_manifest(const nlohmann::json& published, const std::string& release, unsigned percent,
                                    const nlohmann::json* strong);

// What signing adds to each channel's manifest.
struct ManifestSigning {
    const SigningKey* key = nullptr;
    // The serial of every channel's manifest; none: the publishing time in
    // seconds, or one more than the serial already in the output for the
    // channel when that is higher, so that a publish from an empty output
    // (a fresh build job) never goes back. A serial below the one already
    // in the output is refused.
    std::optional<std::uint64_t> serial;
    // The publishing time, in seconds since 1970 (UTC).
    std::int64_t now = 0;
    // When the manifests stop being valid, in seconds since 1970 (UTC).
    std::int64_t expires = 0;
};

// How a release file gets into the download tree: copied (the tree stands
// alone), or hard-linked to the release's own file where the filesystem
// allows (no copying; the release must not be changed in place afterwards).
enum class PublishMode { copy, hard_link };

// The updater's own program, offered to the copies installed with the
// channels' clients.
struct UpdaterBuild {
    std::filesystem::path path;
    // Its file name in the tree (download/CHANNEL/updater/NAME).
    std::string name;
    // The file version its version resource gives, "A.B.C.D".
    std::string version;
};

// The updater build in the program at `path`; throws ReleaseError when it
// cannot be read, has no version resource, or its name is not one a client
// may write.
UpdaterBuild read_updater_build(const std::filesystem::path& path);

// How a tree is published.
struct PublishOptions {
    // Threads that copy and digest, largest file first.
    unsigned jobs = 1;
    PublishMode mode = PublishMode::copy;
    // Each manifest is signed (see ManifestSigning).
    const ManifestSigning* signing = nullptr;
    // Every "launcher" and "plugins" file of at least chunk_index_min_size
    // gets a chunk index, cut in the same single read.
    bool chunk_indexes = false;
    // Every file is also written as an object, and the manifests say so.
    bool objects = false;
    // The manifests name this build of the updater (member "updater":
    // name, MD5, size, version, and with signing its strong digest), served
    // like any other file.
    std::optional<UpdaterBuild> updater = std::nullopt;
    // The release goes to this share of the installations (1 to 99
    // percent) and the release each channel has now stays the others':
    // the files are written as objects only, download/ is left as it is,
    // and a channel with nothing published before is refused.
    std::optional<unsigned> stage = std::nullopt;
};

// Copies (or links) every file into each channel's download tree (or, for
// a stage, into objects only) while
// digesting it (on `options.jobs` threads, largest first), then writes each
// channel's manifest, last and by rename, so a server never offers a
// manifest whose files are not yet there. With signing, each manifest is
// signed and its signature written before it: a client that fetches the
// manifest at any moment finds the signature made for exactly those bytes;
// signing with an expiry that is not after `now` is refused before anything
// is written. Throws std::filesystem::filesystem_error or std::runtime_error
// on failure.
PublishReport publish_tree(const std::vector<ReleaseFile>& files, const std::filesystem::path& output,
                           const std::vector<std::string>& channels, const PublishOptions& options);
