#pragma once
// The publisher's Ed25519 key, kept as its 32-byte seed in a small text
// file ("tessel-secret-key 1", then the seed in base64). libsodium does the
// cryptography.

#include <array>
#include <filesystem>
#include <string>

class SigningKey {
public:
    // Reads the key from `file`. Throws std::runtime_error when the file
    // cannot be read or is not a key.
    static SigningKey load(const std::filesystem::path& file);
    // Makes a new key and writes it to `file`, which is created readable by
    // its owner only and never replaces an existing file. Throws
    // std::runtime_error when the file exists or cannot be written.
    static SigningKey generate(const std::filesystem::path& file);

    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    SigningKey(SigningKey&& other) noexcept;
    ~SigningKey();

    // The public key as TESSEL_TRUSTED_KEYS takes it (base64 of 32 bytes).
    std::string public_key_base64() const;
    // The 64-byte detached signature of exactly `message`.
    std::string sign(const std::string& message) const;

private:
    explicit SigningKey(const std::array<unsigned char, 32>& seed);

    std::array<unsigned char, 64> secret_{};
    std::array<unsigned char, 32> public_{};
};

// Creates `file` for writing, readable and writable by its owner only (and
// on Windows by no one else), failing when it exists. Writes `content` and
// throws std::runtime_error on any failure.
void write_private_file(const std::filesystem::path& file, const std::string& content);
