#pragma once
// What a signed manifest must also say before it is used: which channel it
// is for, until when it holds, and its serial, which never goes back.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

enum class ManifestRefusal {
    none,
    wrong_channel,  // "channel" is not the channel asked for (or missing)
    expired,        // "expires" has passed by the machine's clock (or is malformed)
    rolled_back,    // "serial" is lower than one this installation accepted (or malformed)
};

// Checks a signed manifest's "channel", "expires" and "serial" members, in
// that order, against the channel asked for (as "win10"), the time now (in
// seconds since 1970, UTC) and the highest serial accepted before (none:
// no floor). An equal serial passes.
ManifestRefusal check_signed_claims(const nlohmann::json& manifest, const std::string& channel,
                                    std::int64_t now, std::optional<std::uint64_t> serial_floor);

// The highest serial accepted for `channel` according to the record at
// `path`; nothing when there is no record, it cannot be read or it has no
// valid entry for the channel.
std::optional<std::uint64_t> read_serial_floor(const std::string& path, const std::string& channel);

// Records `serial` as the highest accepted for `channel` at `path`, keeping
// the other channels' entries: written beside it, flushed to disk, then
// renamed over it, so the record is always whole. False on failure.
bool record_serial(const std::string& path, const std::string& channel, std::uint64_t serial);
