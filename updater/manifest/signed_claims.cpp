/*
 * Holds a signed manifest to its channel, its expiry, the serials accepted before and the binding
 * of its files. The serials live in one JSON object with an entry for each channel, which
 * read_serial_floor reads and record_serial rewrites. check_signed_claims stores nothing itself,
 * and record_serial does not compare with the old entry, so record only the serial of a manifest
 * that passed.
 */
#include "manifest/signed_claims.h"

#include <nlohmann/json.hpp>

#include "platform/os.h"
#include "trust/utc_time.h"

namespace {

std::optional<nlohmann::json> read_record(const std::string& path)
{
    const auto text = read_small_file(path, 64 * 1024);
    if (!text)
        return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which then counts as no
    // record.
    nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object())
        return std::nullopt;
    return record;
}

}  // namespace

ManifestRefusal check_signed_claims(const Manifest& manifest, const std::string& manifest_sha256,
                                    const std::string& channel, std::int64_t now,
                                    const std::optional<SerialFloor>& floor)
{
    if (manifest.channel != channel)
        return ManifestRefusal::wrong_channel;
    const auto until = manifest.expires ? parse_utc(*manifest.expires) : std::nullopt;
    // The moment named by "expires" is already too late, and a missing or malformed one refuses
    // the manifest as well.
    if (!until || now >= *until)
        return ManifestRefusal::expired;
    // A serial is required even when there is no floor to compare it with.
    if (!manifest.serial)
        return ManifestRefusal::rolled_back;
    // With a floor of 7, serial 6 is refused and 8 passes; 7 is refused only when the floor has a
    // digest and it differs.
    if (floor) {
        const std::uint64_t value = *manifest.serial;
        // The same serial names the same manifest: other bytes under it are
        // a publisher's mistake or an attacker's replay, never an update.
        if (value < floor->serial ||
            (value == floor->serial && floor->manifest_sha256 && *floor->manifest_sha256 != manifest_sha256))
            return ManifestRefusal::rolled_back;
    }
    if (!manifest.binds_every_file())
        return ManifestRefusal::unbound_file;
    return ManifestRefusal::none;
}

std::optional<SerialFloor> read_serial_floor(const std::string& path, const std::string& channel)
{
    const auto record = read_record(path);
    if (!record)
        return std::nullopt;
    const auto entry = record->find(channel);
    if (entry == record->end())
        return std::nullopt;
    // The first form of the record held the serial alone.
    if (entry->is_number_unsigned())
        return SerialFloor{entry->get<std::uint64_t>(), std::nullopt};
    if (!entry->is_object())
        return std::nullopt;
    const auto serial = entry->find("serial");
    const auto digest = entry->find("sha256");
    // An object entry needs both members in the right type; otherwise the channel has no floor at
    // all.
    if (serial == entry->end() || !serial->is_number_unsigned() || digest == entry->end() || !digest->is_string())
        return std::nullopt;
    return SerialFloor{serial->get<std::uint64_t>(), digest->get<std::string>()};
}

bool record_serial(const std::string& path, const std::string& channel, const SerialFloor& floor)
{
    // Starting from the existing record keeps the other channels; a missing or unreadable one
    // starts as an empty object.
    nlohmann::json record = read_record(path).value_or(nlohmann::json::object());
    record[channel] = {{"serial", floor.serial}, {"sha256", floor.manifest_sha256.value_or(std::string())}};
    return write_whole_file(path, record.dump(2) + "\n");
}
