#pragma once
// The strong digest that signed manifests give for every file beside its
// size: BLAKE2b with 32 bytes of output (libsodium), written as 64
// lowercase hexadecimal digits. MD5 still tells which files changed; this
// one is what a signed build checks a download against, since MD5
// collisions can be made at will.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr std::size_t strong_digest_hex_length = 64;

// What a signed manifest says of a file: its strong digest and size.
struct SignedContent {
    std::string strong_digest;
    std::uint64_t size = 0;
};

// Incremental BLAKE2b-256: construct, update() with the message in any
// number of pieces, finish_hex() once.
class StrongDigest {
public:
    StrongDigest();
    StrongDigest(const StrongDigest& other);
    StrongDigest& operator=(const StrongDigest& other);
    StrongDigest(StrongDigest&&) noexcept;
    StrongDigest& operator=(StrongDigest&&) noexcept;
    ~StrongDigest();

    void update(const void* data, std::size_t size) noexcept;
    // The digest of everything added, in hex; the object is spent afterwards.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether `text` has the form of a strong digest: 64 lowercase hex digits.
bool is_strong_digest_text(const std::string& text);
