#include "updater.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "manifest_signature.h"
#include "manifest_trust.h"
#include "shared_state.h"
#include "support_log.h"
#include "transfer_session.h"

std::string platform_channel(std::optional<unsigned long> major_version)
{
    if (!major_version)
        return {};
    return *major_version >= 10 ? "win10/" : "win7/";
}

std::optional<nlohmann::json> parse_manifest(const std::string& body)
{
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null()))
        return std::nullopt;
    return parsed;
}

Updater::Updater(const UpdateServer& server, StatusText& status_text, const OsServices& os, SupportLog* log)
    : download_base(server.base_url + "download/"), status(status_text), server_(server), log_(log)
{
    channel = platform_channel(os.major_version());
    if (os.proxy_for)
        server_.proxy = os.proxy_for(server_.base_url);
    note("run: Tessel Updater " TESSEL_VERSION ", channel " + (channel.empty() ? std::string("unknown") : channel) +
         ", server " + without_credentials(server_.base_url) + ", proxy: " + describe_proxy(server_) +
         (server_.trusted_keys.empty() ? "" : ", signed manifests required"));
    if (channel.empty()) {
        note("manifest: not asked for: the operating system's version is unknown");
        return;
    }
    curl_.emplace();
    if (!*curl_) {
        note("manifest: not asked for: libcurl could not be initialised");
        return;
    }
    try {
        session_ = std::make_unique<TransferSession>(server_);
    } catch (const std::runtime_error& error) {
        note(std::string("manifest: not asked for: ") + error.what());
        return;  // no transfer can be made: nothing was checked
    }
    fetch_manifest(server_.base_url + "files/" + channel);
}

void Updater::note(const std::string& text) const
{
    if (log_)
        log_->write(text);
}

Updater::~Updater() = default;

void Updater::fetch_manifest(const std::string& url)
{
    const auto fetched =
        session_->fetch(url, server_.limits.manifest_max_bytes, server_.limits.manifest_timeout_ms);
    // An error page or a cut-off body is not the manifest: only a complete
    // 2xx answer is parsed.
    const std::string answer = "manifest: " + without_credentials(url) + ": " + fetched.result.describe() + ", " +
                               std::to_string(fetched.body.size()) + " bytes";
    if (!fetched.result.succeeded()) {
        note(answer + ": not used");
        return;
    }
    if (!server_.trusted_keys.empty() && !signature_verified(url, fetched.body)) {
        note(answer + ": refused: its signature is missing, malformed, by another key or over other bytes");
        return;
    }
    auto parsed = parse_manifest(fetched.body);
    if (!parsed) {
        note(answer + ": refused: not a JSON object");
        return;
    }
    if (!server_.trusted_keys.empty() && !claims_accepted(*parsed, fetched.body)) {
        note(answer + ": refused: for another channel, expired, older than the one accepted before (or other "
                      "bytes under its serial), or without the strong digest and size of every file");
        return;
    }
    note(answer + ": read");
    manifest = std::move(*parsed);
    manifest_read_ = true;
}

// The signature made for exactly these bytes, from the address they
// determine, by one of the build's keys. A missing, oversized or malformed
// signature, one by another key or over other bytes: not verified.
bool Updater::signature_verified(const std::string& manifest_url, const std::string& body)
{
    const auto signature = session_->fetch(manifest_url + signature_name(body), signature_bytes,
                                           server_.limits.manifest_timeout_ms);
    return signature.result.succeeded() && signed_by_any(body, signature.body, server_.trusted_keys);
}

// A signed manifest names the channel asked for, has not expired, does not
// go back behind the manifest this installation accepted last (nor brings
// other bytes under its serial), and binds every file it lists; one that
// passes becomes the new floor.
bool Updater::claims_accepted(const nlohmann::json& parsed, const std::string& body)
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

void Updater::run()
{
    sleep_ms(100);
    static const std::pair<const char*, const char*> groups[] = {
        {"launcher", "files/"}, {"plugins", "plugins/"}, {"additional", "plugins/"}};
    for (const auto& [group, folder] : groups) {
        // A group that cannot be brought up to date (its folder cannot be
        // made, its manifest entry has the wrong form) must not keep the
        // others from running.
        try {
            sync_group(group, folder);
        } catch (const std::exception&) {
            ++failures_;
        }
    }
    switch (outcome()) {
    case Outcome::updated: status.set(text_updated); break;
    case Outcome::incomplete: status.set(text_incomplete); break;
    case Outcome::not_checked: status.set(text_not_checked); break;
    }
    sleep_ms(500);
}

Updater::Outcome Updater::outcome() const
{
    if (!manifest_read_)
        return Outcome::not_checked;
    return failures_ == 0 ? Outcome::updated : Outcome::incomplete;
}
