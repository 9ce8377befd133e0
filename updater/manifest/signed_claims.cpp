#include "trust/manifest_trust.h"

#include <vector>

#include "digest/strong_digest.h"
#include "platform/os.h"
#include "trust/manifest_signature.h"
#include "trust/utc_time.h"

namespace {

std::optional<nlohmann::json> read_record(const std::string& path)
{
    const auto text = read_small_file(path, 64 * 1024);
    if (!text)
        return std::nullopt;
    nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object())
        return std::nullopt;
    return record;
}

}  // namespace

namespace {

// The names of one group as change detection visits them: an object's
// member names, an array's (or object's) string values for "additional".
// Nothing when the group has another form.
std::optional<std::vector<std::string>> group_names(const nlohmann::json& manifest, const std::string& group)
{
    std::vector<std::string> names;
    const auto found = manifest.find(group);
    if (found == manifest.end() || found->is_null())
        return names;
    if (group != "additional") {
        if (!found->is_object())
            return std::nullopt;
        for (const auto& item : found->items())
            names.push_back(item.key());
        return names;
    }
    if (!found->is_array() && !found->is_object())
        return std::nullopt;
    for (const auto& item : found->items()) {
        if (!item.value().is_string())
            return std::nullopt;
        names.push_back(item.value().get<std::string>());
    }
    return names;
}

bool binds_every_file(const nlohmann::json& manifest)
{
    for (const char* group : {"launcher", "plugins", "additional"}) {
        const auto names = group_names(manifest, group);
        if (!names)
            return false;
        for (const auto& name : *names)
            if (!signed_content(manifest, group, name))
                return false;
    }
    return true;
}

}  // namespace

ManifestRefusal check_signed_claims(const nlohmann::json& manifest, const std::string& manifest_sha256,
                                    const std::string& channel, std::int64_t now,
                                    const std::optional<SerialFloor>& floor)
{
    if (!manifest.is_object())
        return ManifestRefusal::wrong_channel;
    const auto claimed = manifest.find("channel");
    if (claimed == manifest.end() || !claimed->is_string() || claimed->get<std::string>() != channel)
        return ManifestRefusal::wrong_channel;

    const auto expires = manifest.find("expires");
    const auto until = expires != manifest.end() && expires->is_string() ? parse_utc(expires->get<std::string>())
                                                                         : std::nullopt;
    if (!until || now >= *until)
        return ManifestRefusal::expired;

    const auto serial = manifest.find("serial");
    if (serial == manifest.end() || !serial->is_number_unsigned())
        return ManifestRefusal::rolled_back;
    if (floor) {
        const auto value = serial->get<std::uint64_t>();
        // The same serial names the same manifest: other bytes under it are
        // a publisher's mistake or an attacker's replay, never an update.
        if (value < floor->serial ||
            (value == floor->serial && floor->manifest_sha256 && *floor->manifest_sha256 != manifest_sha256))
            return ManifestRefusal::rolled_back;
    }
    if (!binds_every_file(manifest))
        return ManifestRefusal::unbound_file;
    return ManifestRefusal::none;
}

std::optional<SignedContent> signed_content(const nlohmann::json& manifest, const std::string& group,
                                            const std::string& name)
{
    const auto strong = manifest.find("blake2b");
    if (strong == manifest.end() || !strong->is_object())
        return std::nullopt;
    const auto files = strong->find(group);
    if (files == strong->end() || !files->is_object())
        return std::nullopt;
    const auto entry = files->find(name);
    if (entry == files->end() || !entry->is_object())
        return std::nullopt;
    const auto digest = entry->find("digest");
    const auto size = entry->find("size");
    if (digest == entry->end() || !digest->is_string() || !is_strong_digest_text(digest->get<std::string>()) ||
        size == entry->end() || !size->is_number_unsigned())
        return std::nullopt;
    return SignedContent{digest->get<std::string>(), size->get<std::uint64_t>()};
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
    if (serial == entry->end() || !serial->is_number_unsigned() || digest == entry->end() || !digest->is_string())
        return std::nullopt;
    return SerialFloor{serial->get<std::uint64_t>(), digest->get<std::string>()};
}

bool record_serial(const std::string& path, const std::string& channel, const SerialFloor& floor)
{
    nlohmann::json record = read_record(path).value_or(nlohmann::json::object());
    record[channel] = {{"serial", floor.serial}, {"sha256", floor.manifest_sha256.value_or(std::string())}};
    return write_whole_file(path, record.dump(2) + "\n");
}
