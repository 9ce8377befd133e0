/*
 * Wraps libsodium's generic hash as an incremental digest whose state lives on the heap, out of
 * the header's sight. The constructor readies the library and the state, update() feeds it, and
 * finish_hex() turns the 32 result bytes into text.
 */
#include "digest/strong_digest.h"

#include <sodium.h>

#include <stdexcept>

struct StrongDigest::State {
    crypto_generichash_state state;
};

StrongDigest::StrongDigest() : state_(std::make_unique<State>())
{
    // A repeated call returns 1, not an error, so every construction may make it.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    crypto_generichash_init(&state_->state, nullptr, 0, strong_digest_hex_length / 2);
}

// Copies the running state, so both objects can continue separately from the same prefix.
StrongDigest::StrongDigest(const StrongDigest& other) : state_(std::make_unique<State>(*other.state_)) {}

StrongDigest& StrongDigest::operator=(const StrongDigest& other)
{
    *state_ = *other.state_;
    return *this;
}

StrongDigest::StrongDigest(StrongDigest&&) noexcept = default;
StrongDigest& StrongDigest::operator=(StrongDigest&&) noexcept = default;
StrongDigest::~StrongDigest() = default;

void StrongDigest::update(const void* data, std::size_t size) noexcept
{
    crypto_generichash_update(&state_->state, static_cast<const unsigned char*>(data), size);
}

std::string StrongDigest::finish_hex()
{
    unsigned char digest[strong_digest_hex_length / 2];
    crypto_generichash_final(&state_->state, digest, sizeof digest);
    // 64 digits and the terminating zero that sodium_bin2hex writes; the returned string leaves
    // the zero out.
    char hex[strong_digest_hex_length + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, strong_digest_hex_length);
}

bool is_strong_digest_text(const std::string& text)
{
    // Uppercase digits are refused, so accepted texts can be compared byte for byte.
    return text.size() == strong_digest_hex_length &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
