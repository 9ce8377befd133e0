#include "manifest_source.h"

#include <chrono>

#include "manifest_signature.h"
#include "manifest_trust.h"

namespace {

void note(SupportLog* log, const std::string& text)
{
    if (log)
        log->write(text);
}

// The signature made for exactly these bytes, from the address they
// determine, by one of the build's keys. A missing, oversized or malformed
// signature, one by another key or over other bytes: not verified.
bool signature_verified(TransferSession& session, const UpdateServer& server, const std::string& manifest_url,
                        const std::string& body)
{
    const auto signature =
        session.fetch(manifest_url + signature_name(body), signature_bytes, server.limits.manifest_timeout_ms);
    return signature.result.succeeded() && signed_by_any(body, signature.body, server.trusted_keys);
}

// A signed manifest names the channel asked for, has not expired, does not
// go back behind the manifest this installation accepted last (nor brings
// other bytes under its serial), and binds every file it lists; one that
// passes becomes the new floor.
bool claims_accepted(const nlohmann::json& parsed, const std::string& body, const std::string& channel)
{
    const std::string channel_name = channel.substr(0, channel.size() - 1);
    const auto floor = read_serial_floor(serial_record_path, channel_name);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string sha256 = manifest_sha256(body);
    if (check_signed_claims(parsed, sha256, channel_name, now, floor) != ManifestRefusal::none)
        return false;
    const auto serial = parsed.at("serial").get<std::uint64_t>();
    // A record that cannot be written leaves the floor where it was; the
    // manifest itself is sound.
    if (!floor || serial > floor->serial || !floor->manifest_sha256)
        record_serial(serial_record_path, channel_name, SerialFloor{serial, sha256});
    return true;
}

}  // namespace

std::optional<nlohmann::json> parse_manifest(const std::string& body)
{
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null()))
        return std::nullopt;
    return parsed;
}

std::optional<nlohmann::json> fetch_manifest(TransferSession& session, const UpdateServer& server,
                                             const std::string& channel, SupportLog* log)
{
    const std::string url = server.base_url + "files/" + channel;
    const auto fetched = session.fetch(url, server.limits.manifest_max_bytes, server.limits.manifest_timeout_ms);
    // An error page or a cut-off body is not the manifest: only a complete
    // 2xx answer is parsed.
    const std::string answer = "manifest: " + without_credentials(url) + ": " + fetched.result.describe() + ", " +
                               std::to_string(fetched.body.size()) + " bytes";
    if (!fetched.result.succeeded()) {
        note(log, answer + ": not used");
        return std::nullopt;
    }
    const bool signed_only = !server.trusted_keys.empty();
    if (signed_only && !signature_verified(session, server, url, fetched.body)) {
        note(log, answer + ": refused: its signature is missing, malformed, by another key or over other bytes");
        return std::nullopt;
    }
    auto parsed = parse_manifest(fetched.body);
    if (!parsed) {
        note(log, answer + ": refused: not a JSON object");
        return std::nullopt;
    }
    if (signed_only && !claims_accepted(*parsed, fetched.body, channel)) {
        note(log, answer + ": refused: for another channel, expired, older than the one accepted before (or other "
                           "bytes under its serial), or without the strong digest and size of every file");
        return std::nullopt;
    }
    note(log, answer + ": read");
    return parsed;
}
