#pragma once
// The last manifest this installation accepted for a channel, kept with
// what the server said identifies it (its ETag and Last-Modified), so that
// the next start asks only whether it changed and, when it has not, reads
// these bytes instead of the manifest again. A copy is only ever a cache:
// one that cannot be read whole is not used, and a build with keys checks
// its signature and claims as if it had just been fetched.

#include <optional>
#include <string>

struct KeptManifest {
    // The address it was fetched from: another server's copy is not asked about.
    std::string url;
    std::string body;
    // With keys: the signature it was accepted with.
    std::string signature;
    std::string etag;
    std::string last_modified;
};

// Where the copy of `channel` ("win10/") is kept, relative to the working
// directory (the installation).
std::string kept_manifest_path(const std::string& channel);

// The copy at `path`; none when there is none, or it is torn, malformed or
// of another form.
std::optional<KeptManifest> read_kept_manifest(const std::string& path);

// Keeps `kept` at `path`, in place of the copy there; false when it cannot.
bool write_kept_manifest(const std::string& path, const KeptManifest& kept);
