/*
 * Checks the channel, expiry and serial claims directly on a manifest's JSON, and keeps the
 * accepted serial of each channel as a plain number in a JSON record. The number from
 * read_serial_floor is the floor that check_signed_claims takes. The check writes nothing;
 * record_serial replaces the channel's number without comparing, so it should get only a serial
 * that passed.
 */
#include "manifest_trust.h"

#include "manifest_signature.h"
#include "os.h"

namespace {

std::optional<nlohmann::json> read_record(const std::string& path)
{
    const FileHandle file = open_file(path, "rb");
    if (!file)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    // The text stops growing at 64 KiB, which bounds the memory a huge file can take. What is cut
    // off there parses only if nothing but white space was lost.
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0 && text.size() < 64 * 1024)
        text.append(buffer, got);
    nlohmann::json record = nlohmann::json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object())
        return std::nullopt;
    return record;
}

}  // namespace

ManifestRefusal check_signed_claims(const nlohmann::json& manifest, const std::string& channel,
                                    std::int64_t now, std::optional<std::uint64_t> serial_floor)
{
    if (!manifest.is_object())
        return ManifestRefusal::wrong_channel;
    const auto claimed = manifest.find("channel");
    // The type is tested before get, which throws when the value is not a string.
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
    // A floor of 7 refuses 6 but lets 7 through, so the manifest accepted last can be used again.
    if (serial_floor && serial->get<std::uint64_t>() < *serial_floor)
        return ManifestRefusal::rolled_back;
    return ManifestRefusal::none;
}

std::optional<std::uint64_t> read_serial_floor(const std::string& path, const std::string& channel)
{
    const auto record = read_record(path);
    if (!record)
        return std::nullopt;
    const auto entry = record->find(channel);
    // A negative number, a fraction or a string is no valid entry and sets no floor.
    if (entry == record->end() || !entry->is_number_unsigned())
        return std::nullopt;
    return entry->get<std::uint64_t>();
}

bool record_serial(const std::string& path, const std::string& channel, std::uint64_t serial)
{
    nlohmann::json record = read_record(path).value_or(nlohmann::json::object());
    record[channel] = serial;
    const std::string text = record.dump(2) + "\n";
    const std::string temporary = path + ".new";
    {
        // The handle's scope ends with this block, before the rename: Windows does not normally
        // rename a file that is still open.
        const FileHandle file = open_exclusive(temporary, "wb");
        // fflush must come before flush_to_disk, as it hands the C library's buffer to the system.
        // A failure at any step returns before the rename and leaves the old record in place.
        if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
            std::fflush(file.get()) != 0 || !flush_to_disk(file.get()))
            return false;
    }
    return replace_file(temporary, path);
}
