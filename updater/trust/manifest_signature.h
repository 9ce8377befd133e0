#pragma once
// Signed manifests, as the publisher writes them and the updater checks
// them: what is signed, where the signature is hosted, the form of the
// keys and of the expiry time. libsodium does the cryptography (Ed25519,
// SHA-256).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An Ed25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t signature_bytes = 64;

// Where the signature of a manifest with exactly these bytes is hosted,
// relative to the manifest's folder files/CHANNEL/: "signatures/" + the
// SHA-256 of the bytes in lowercase hex + ".sig", 64 raw bytes. Addressed by
// content, so a client that fetched a manifest finds the signature made for
// it and for nothing else, whatever a publish does in between.
std::string signature_name(const std::string& manifest);

// The SHA-256 of exactly these bytes, in lowercase hex.
std::string manifest_sha256(const std::string& manifest);

// True when `signature` is an Ed25519 signature of exactly `manifest` by one
// of `keys`.
bool signed_by_any(const std::string& manifest, const std::string& signature, const std::vector<PublicKey>& keys);

// A public key from its base64 text (44 characters for 32 bytes); nothing
// for anything else.
std::optional<PublicKey> parse_public_key(const std::string& base64);

// Standard, padded base64 of `bytes`.
std::string to_base64(const std::string& bytes);
// The bytes of standard, padded base64 text; nothing when it is not that.
std::optional<std::string> from_base64(const std::string& text);
