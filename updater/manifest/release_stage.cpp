/*
 * Picks between a manifest's own release and the one it stages. take_release gets the identity
 * from a small file, stage_place hashes it with the stage's salt into a place, and the place is
 * compared with the stage's share. Where the stage is not taken, the manifest itself goes on with
 * its stage removed. The identity file is the only state kept between runs.
 */
#include "manifest/release_stage.h"

#include <sodium.h>

#include <cstdint>
#include <iomanip>
#include <sstream>

#include "digest/strong_digest.h"
#include "platform/os.h"

namespace {

constexpr std::size_t identity_bytes = 16;

bool is_identity(const std::string& text)
{
    if (text.size() != identity_bytes * 2)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string new_identity()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The empty string tells installation_identity that nothing was drawn.
    if (sodium_init() < 0)
        return {};
    unsigned char bytes[identity_bytes];
    randombytes_buf(bytes, sizeof bytes);
    // Two digits a byte and the terminating NUL that sodium_bin2hex writes: 33 characters.
    char hex[identity_bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// "12.34 %" for a place.
std::string as_percent(unsigned place)
{
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << place * 100.0 / stage_places << " %";
    return text.str();
}

}  // namespace

std::optional<std::string> installation_identity(const std::string& path)
{
    if (auto kept = read_small_file(path, 64)) {
        // The file ends in the newline written below, and is_identity accepts exactly 32
        // characters.
        while (!kept->empty() && (kept->back() == '\n' || kept->back() == '\r'))
            kept->pop_back();
        if (is_identity(*kept))
            return kept;
    }
    const std::string made = new_identity();
    if (made.empty() || !write_whole_file(path, made + "\n"))
        return std::nullopt;
    // What was kept, not what was drawn: only that holds at the next start.
    auto kept = read_small_file(path, 64);
    // Only the front is compared, as the text read back also holds the newline.
    if (!kept || kept->substr(0, made.size()) != made)
        return std::nullopt;
    return made;
}

unsigned stage_place(const std::string& identity, const std::string& salt)
{
    StrongDigest digest;
    digest.update(salt.data(), salt.size());
    // The bytes hashed here and their order must stay as they are: a change would give
    // installations new places and move some in or out of a running stage.
    digest.update("\n", 1);
    digest.update(identity.data(), identity.size());
    // 64 bits of the digest: the remainder's bias is far below a place.
    const std::uint64_t value = std::stoull(digest.finish_hex().substr(0, 16), nullptr, 16);
    return static_cast<unsigned>(value % stage_places);
}

Manifest take_release(Manifest manifest, const std::string& identity_path, SupportLog* log)
{
    if (!manifest.stage_refused.empty())
        note(log, "release: the one before the stage, the manifest's \"stage\" is not one: " + manifest.stage_refused);
    if (!manifest.stage)
        return manifest;
    const ReleaseStage stage = std::move(*manifest.stage);
    // Moving the value out leaves the optional engaged; the reset is what keeps the stage out of
    // the returned manifest.
    manifest.stage.reset();
    const std::string share = "the stage of " + std::to_string(stage.percent) + " %";
    const auto identity = installation_identity(identity_path);
    if (!identity) {
        note(log, "release: the one before the stage, not " + share + ": this installation's identity (" +
                      identity_path + ") can be neither read nor kept");
        return manifest;
    }
    const unsigned place = stage_place(*identity, stage.salt);
    // For 25 percent the limit is 25 * 100 = 2500: place 2499 is in and 2500 is out. At 100
    // percent the limit is 10000, above the highest place.
    if (place >= stage.percent * (stage_places / 100)) {
        note(log, "release: the one before the stage: this installation's place, " + as_percent(place) +
                      ", is outside " + share);
        return manifest;
    }
    note(log, "release: " + share + ": this installation's place, " + as_percent(place) + ", is within it");
    Manifest taken = *stage.release;
    // check_signed_claims reads these three members, so they come from the manifest around the
    // stage, whatever the staged release holds.
    taken.channel = std::move(manifest.channel);
    taken.expires = std::move(manifest.expires);
    taken.serial = manifest.serial;
    return taken;
}
