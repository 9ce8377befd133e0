#include "manifest/manifest_source.h"

#include <chrono>
#include <memory>
#include <vector>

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
    // The server was not reached, and why.
    bool unanswered = false;
    std::string why;
};

// One address asked for the manifest.
struct Asking {
    std::size_t address = 0;
    // With the validators of the copy kept from this address.
    bool with_kept = false;
    std::unique_ptr<TransferSession::FetchUnderWay> fetch;
    TransferSession::Clock::time_point started;
};

std::string manifest_url(const ServerAddresses& addresses, std::size_t k, const std::string& channel)
{
    return addresses.base(k) + "files/" + channel;
}

Asking ask(TransferSession& session, const UpdateServer& server, const ServerAddresses& addresses, std::size_t k,
           const std::string& channel, const std::optional<KeptManifest>& kept)
{
    Asking asking;
    asking.address = k;
    asking.with_kept = kept && kept->url == without_credentials(manifest_url(addresses, k, channel));
    FetchConditions conditions;
    conditions.compressed = true;
    if (asking.with_kept) {
        conditions.etag = kept->etag;
        conditions.last_modified = kept->last_modified;
    }
    asking.started = TransferSession::Clock::now();
    asking.fetch = session.start_fetch(manifest_url(addresses, k, channel), server.limits.manifest_max_bytes,
                                       server.limits.manifest_timeout_ms, conditions);
    return asking;
}

// The manifest from an address's answer; asked `with_kept`, 304 means the
// kept bytes.
Answer from_answer(TransferSession& session, const UpdateServer& server, const std::string& url, Fetched fetched,
                   const std::optional<KeptManifest>& kept, bool with_kept, const std::string& channel,
                   ManifestUse use, Telling& tell)
{
    const std::string answer = "manifest: " + without_credentials(url) + ": " + fetched.result.describe() + ", " +
                               std::to_string(fetched.body.size()) + " bytes";
    if (with_kept && fetched.result.code == CURLE_OK && fetched.result.loop == CURLM_OK &&
        fetched.result.http_status == 304) {
        auto parsed = judge({kept->body, kept->signature}, server, channel, answer + ", not modified: the kept copy",
                            use, tell);
        const bool refused = !parsed;
        return {std::move(parsed), refused, refused, false, {}};
    }
    // An error page or a cut-off body is not the manifest: only a complete
    // 2xx answer is parsed.
    if (!fetched.result.succeeded()) {
        tell(answer + ": not used");
        return {std::nullopt, false, false, fetched.result.unanswered(), fetched.result.describe()};
    }
    Candidate candidate{fetched.body, {}};
    if (!server.trusted_keys.empty())
        candidate.signature = fetched_signature(session, server, url, fetched.body);
    auto parsed = judge(candidate, server, channel, answer, use, tell);
    const bool refused = !parsed;
    if (use == ManifestUse::check_only)
        return {std::move(parsed), refused, false, false, {}};
    // Kept for the next start's question, when the server gave a way to ask it.
    if (parsed && (!fetched.etag.empty() || !fetched.last_modified.empty()))
        write_kept_manifest(kept_manifest_path(channel), {without_credentials(url), std::move(candidate.body),
                                                          std::move(candidate.signature), fetched.etag,
                                                          fetched.last_modified});
    else if (parsed)
        remove_quietly(kept_manifest_path(channel));
    return {std::move(parsed), refused, false, false, {}};
}

// The addresses asked and not yet answered, in the order they were asked.
class Race {
public:
    Race(TransferSession& session, const UpdateServer& server, ServerAddresses& addresses, const std::string& channel)
        : session_(session), server_(server), addresses_(addresses), channel_(channel), order_(addresses.order())
    {
    }

    bool over() const { return asking_.empty() && next_ == order_.size(); }
    // Asks the next address in the order, when there is one left.
    void ask_next(const std::optional<KeptManifest>& kept)
    {
        if (next_ < order_.size())
            ask_again(order_[next_++], kept);
    }
    void ask_again(std::size_t k, const std::optional<KeptManifest>& kept)
    {
        asking_.push_back(ask(session_, server_, addresses_, k, channel_, kept));
    }
    // Waits for an answer, asking the next address too once the one asked
    // last has been silent for a while; nothing when the wait ended for
    // that.
    std::optional<Asking> answered(const std::optional<KeptManifest>& kept)
    {
        for (;;) {
            if (auto done = take_done())
                return done;
            if (asking_.empty())
                return std::nullopt;
            const bool may_race = next_ < order_.size() && !asking_.back().fetch->answered();
            const auto race_at = may_race ? asking_.back().started + race_after : TransferSession::Clock::time_point::max();
            if (may_race && TransferSession::Clock::now() >= race_at) {
                ask_next(kept);
                continue;
            }
            session_.wait_until([&] { return any_done() || (may_race && asking_.back().fetch->answered()); }, race_at);
        }
    }
    // The addresses still asked once another gave the manifest: one that
    // has not begun to answer by then is not asked again.
    void end(std::size_t winner)
    {
        for (const Asking& asking : asking_) {
            if (!asking.fetch->answered())
                addresses_.leave(asking.address, "it had not begun to answer when " + addresses_.shown(winner) +
                                                     " gave the manifest");
        }
        asking_.clear();
    }

private:
    // How long an address may stay silent before the next one is asked
    // too: longer than a TLS set-up and a first answer take far away.
    static constexpr std::chrono::milliseconds race_after{2000};

    bool any_done() const
    {
        for (const Asking& asking : asking_)
            if (asking.fetch->done())
                return true;
        return false;
    }
    std::optional<Asking> take_done()
    {
        for (auto it = asking_.begin(); it != asking_.end(); ++it) {
            if (it->fetch->done()) {
                Asking done = std::move(*it);
                asking_.erase(it);
                return done;
            }
        }
        return std::nullopt;
    }

    TransferSession& session_;
    const UpdateServer& server_;
    ServerAddresses& addresses_;
    const std::string& channel_;
    std::vector<std::size_t> order_;
    std::size_t next_ = 0;
    std::vector<Asking> asking_;
};

}  // namespace

FetchedManifest fetch_manifest(TransferSession& session, const UpdateServer& server, ServerAddresses& addresses,
                               const std::string& channel, SupportLog* log, ManifestUse use)
{
    Telling tell{log, {}};
    auto kept = read_kept_manifest(kept_manifest_path(channel));
    bool refused = false;
    Race race(session, server, addresses, channel);
    race.ask_next(kept);
    while (!race.over()) {
        std::optional<Asking> done = race.answered(kept);
        if (!done) {
            race.ask_next(kept);
            continue;
        }
        const std::string url = manifest_url(addresses, done->address, channel);
        Answer answer =
            from_answer(session, server, url, done->fetch->take(), kept, done->with_kept, channel, use, tell);
        if (answer.manifest) {
            addresses.prefer(done->address);
            race.end(done->address);
            return {std::move(answer.manifest), false, std::move(tell.last)};
        }
        refused = refused || answer.refused;
        if (answer.unanswered)
            addresses.leave(done->address, answer.why);
        if (answer.kept_refused) {
            // A kept copy that is refused (changed on the disk, or no longer
            // accepted) must not stand for the server's manifest: ask for
            // that whole.
            if (use == ManifestUse::run)
                remove_quietly(kept_manifest_path(channel));
            kept.reset();
            race.ask_again(done->address, kept);
        }
    }
    return {std::nullopt, refused, std::move(tell.last)};
}
