#pragma once
// What a signed manifest must also say before it is used: which channel it
// is for, until when it holds, and its serial, which never goes back.

#include <cstdint>
#include <optional>
#include <string>

#include "manifest/manifest.h"

enum class ManifestRefusal {
    none,
    wrong_channel,  // "channel" is not the channel asked for (or missing)
    expired,        // "expires" has passed by the machine's clock (or is malformed)
    rolled_back,    // "serial" is lower than one this installation accepted (or malformed),
                    // or the same with other bytes
    unbound_file,   // a listed file without its strong digest and size
};

// The highest serial this installation accepted for a channel, and the
// SHA-256 (hex) of the manifest that carried it; none for a record written
// before digests were kept.
struct SerialFloor {
    std::uint64_t serial = 0;
    std::optional<std::string> manifest_sha256;
};

// Checks a signed manifest's "channel", "expires" and "serial" members, in
// that order, against the channel asked for (as "win10"), the time now (in
// seconds since 1970, UTC) and the floor (none: no floor), then that it
// binds every file. The floor's serial passes only with the same bytes
// (`manifest_sha256`), or with any where the floor does not say which.
ManifestRefusal check_signed_claims(const Manifest& manifest, const std::string& manifest_sha256,
                                    const std::string& channel, std::int64_t now,
                                    const std::optional<SerialFloor>& floor);

// The floor for `channel` according to the record at `path`; nothing when
// there is no record, it cannot be read or it has no valid entry for the
// channel.
std::optional<SerialFloor> read_serial_floor(const std::string& path, const std::string& channel);

// Records `floor` as the one for `channel` at `path`, keeping the other
// channels' entries: written beside it, flushed to disk, then renamed over
// it, so the record is always whole. False on failure.
bool record_serial(const std::string& path, const std::string& channel, const SerialFloor& floor);
