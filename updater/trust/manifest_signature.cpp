/*
 * Derives the name a manifest's signature is stored under from the manifest's hash, and checks
 * signatures against a list of keys. Keys arrive as base64 text, which the decoder turns into
 * bytes and encodes again, so that each value has a single accepted spelling. No key or manifest
 * is kept between calls.
 */
#include "trust/manifest_signature.h"

#include <sodium.h>

namespace {

bool sodium_ready()
{
    // Thread-safe and cheap once done; -1 only when no random source exists.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string manifest_sha256(const std::string& manifest)
{
    unsigned char hash[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
    return hex;
}

std::string signature_name(const std::string& manifest)
{
    return "signatures/" + manifest_sha256(manifest) + ".sig";
}

bool signed_by_any(const std::string& manifest, const std::string& signature, const std::vector<PublicKey>& keys)
{
    // The verify call takes no signature length and reads crypto_sign_BYTES bytes, so a shorter
    // string must be turned away first. An empty key list also ends in false.
    if (!sodium_ready() || signature.size() != crypto_sign_BYTES)
        return false;
    for (const PublicKey& key : keys) {
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                        reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                        key.data()) == 0)
            return true;
    }
    return false;
}

std::optional<PublicKey> parse_public_key(const std::string& base64)
{
    const auto bytes = from_base64(base64);
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES)
        return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::string to_base64(const std::string& bytes)
{
    // The length macro counts the terminating NUL: 32 bytes need 44 characters, so 45 here.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::optional<std::string> from_base64(const std::string& text)
{
    // Room for every full group of four plus a partial one: 44 characters give 36 bytes, enough
    // for the 32 of a key.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder stops at a foreign character and still succeeds, so `end`
    // must be compared with the text's real end.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.c_str(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.c_str() + text.size())
        return std::nullopt;
    bytes.resize(length);
    // Only the one canonical text of these bytes (no stray padding bits).
    if (to_base64(bytes) != text)
        return std::nullopt;
    return bytes;
}
