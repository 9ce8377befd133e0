#include "manifest/manifest_source.h"

#include <chrono>

#include "manifest/kept_manifest.h"
#include "manifest/signed_claims.h"
#include "platform/os.h"
#include "trust/manifest_signature.h"

namespace {

// What is said of one fetch: to the log, and the last of it kept.
struct Telling {
    SupportLog* log;
    std::string last;

    void operator()(const std::string& text)
    {
        last = text;
        note(log, text);
    }
};

// The signature the server gives for exactly these bytes, at the address
// they determine; empty when it gives none (judge() then refuses it).
std::string fetched_signature(TransferSession& session, const UpdateServer& server, const std::string& manifest_url,
                              const std::string& body)
{
    auto signature =
        session.fetch(manifest_url + signature_name(body), signature_bytes, server.limits.manifest_timeout_ms);
    return signature.result.succeeded() ? std::move(signature.body) : std::string();
}

// A signed manifest names the channel asked for, has not expired, does not
// go back behind the manifest this installation accepted last (nor brings
// other bytes under its serial), and binds every file it lists; one that
// passes becomes the new floor.
bool claims_accepted(const Manifest& parsed, const std::string& body, const std::string& channel,
                     ManifestUse use)
{
    const std::string channel_name = channel.substr(0, channel.size() - 1);
    const auto floor = read_serial_floor(serial_record_path, channel_name);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string sha256 = manifest_sha256(body);
    if (check_signed_claims(parsed, sha256, channel_name, now, floor) != ManifestRefusal::none)
        return false;
    const std::uint64_t serial = *parsed.serial;
    // A record that cannot be written leaves the floor where it was; the
    // manifest itself is sound.
    if (use == ManifestUse::run && (!floor || serial > floor->serial || !floor->manifest_sha256))
        record_serial(serial_record_path, channel_name, SerialFloor{serial, sha256});
    return true;
}

// What one answer for the manifest gave: its bytes and, in a build with
// keys, the signature they were verified with.
struct Candidate {
    std::string body;
    std::string signature;
};

// Judges `candidate` as a manifest of `channel`: parsed, and in a build
// with keys, signed and claiming what this installation accepts. `answer`
// begins the log line that says why it is refused, or that it was read.
std::optional<Manifest> judge(const Candidate& candidate, const UpdateServer& server, const std::string& channel,
                                    const std::string& answer, ManifestUse use, Telling& tell)
{
    const bool signed_only = !server.trusted_keys.empty();
    if (signed_only && !signed_by_any(candidate.body, candidate.signature, server.trusted_keys)) {
        tell(answer + ": refused: its signature is missing, malformed, by another key or over other bytes");
        return std::nullopt;
    }
    auto parsed = parse_manifest(candidate.body);
    if (!parsed) {
        tell(answer + ": refused: not a JSON object");
        return std::nullopt;
    }
    if (signed_only && !claims_accepted(*parsed, candidate.body, channel, use)) {
        tell(answer + ": refused: for another channel, expired, older than the one accepted before (or other "
                      "bytes under its serial), or without the strong digest and size of every file");
        return std::nullopt;
    }
    tell(answer + ": read");
    return parsed;
}

struct Answer {
    // Nothing when there is none or it is refused.
    std::optional<Manifest> manifest;
    // There was one, and it was refused.
    bool refused = false;
    // The server said "not modified" and the kept bytes were refused.
    bool kept_refused = false;
};

// The manifest from an answer of the server; with `kept`, the server was
// asked whether it changed, and 304 means the kept bytes.
Answer from_answer(TransferSession& session, const UpdateServer& server, const std::string& channel,
                   const std::optional<KeptManifest>& kept, ManifestUse use, Telling& tell)
{
    const std::string url = server.base_url + "files/" + channel;
    FetchConditions conditions;
    conditions.compressed = true;
    if (kept) {
        conditions.etag = kept->etag;
        conditions.last_modified = kept->last_modified;
    }
    const auto fetched = session.fetch(url, server.limits.manifest_max_bytes, server.limits.manifest_timeout_ms,
                                       conditions);
    const std::string answer = "manifest: " + without_credentials(url) + ": " + fetched.result.describe() + ", " +
                               std::to_string(fetched.body.size()) + " bytes";
    if (kept && fetched.result.code == CURLE_OK && fetched.result.loop == CURLM_OK &&
        fetched.result.http_status == 304) {
        auto parsed = judge({kept->body, kept->signature}, server, channel, answer + ", not modified: the kept copy",
                            use, tell);
        const bool refused = !parsed;
        return {std::move(parsed), refused, refused};
    }
    // An error page or a cut-off body is not the manifest: only a complete
    // 2xx answer is parsed.
    if (!fetched.result.succeeded()) {
        tell(answer + ": not used");
        return {};
    }
    Candidate candidate{fetched.body, {}};
    if (!server.trusted_keys.empty())
        candidate.signature = fetched_signature(session, server, url, fetched.body);
    auto parsed = judge(candidate, server, channel, answer, use, tell);
    const bool refused = !parsed;
    if (use == ManifestUse::check_only)
        return {std::move(parsed), refused, false};
    // Kept for the next start's question, when the server gave a way to ask it.
    if (parsed && (!fetched.etag.empty() || !fetched.last_modified.empty()))
        write_kept_manifest(kept_manifest_path(channel), {without_credentials(url), std::move(candidate.body),
                                                          std::move(candidate.signature), fetched.etag,
                                                          fetched.last_modified});
    else if (parsed)
        remove_quietly(kept_manifest_path(channel));
    return {std::move(parsed), refused, false};
}

}  // namespace

FetchedManifest fetch_manifest(TransferSession& session, const UpdateServer& server, const std::string& channel,
                               SupportLog* log, ManifestUse use)
{
    Telling tell{log, {}};
    auto kept = read_kept_manifest(kept_manifest_path(channel));
    if (kept && kept->url != without_credentials(server.base_url + "files/" + channel))
        kept.reset();
    Answer answer = from_answer(session, server, channel, kept, use, tell);
    if (answer.kept_refused) {
        // A kept copy that is refused (changed on the disk, or no longer
        // accepted) must not stand for the server's manifest: ask for that
        // whole.
        if (use == ManifestUse::run)
            remove_quietly(kept_manifest_path(channel));
        answer = from_answer(session, server, channel, std::nullopt, use, tell);
    }
    return {std::move(answer.manifest), answer.refused, std::move(tell.last)};
}
