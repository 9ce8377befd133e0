#pragma once
// The MD5 message digest (RFC 1321), which the update server publishes for
// every file it versions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Incremental MD5: construct, update() with the message in any number of
// pieces, finish() once. The digest does not depend on how the message was cut.
class Md5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    Md5() noexcept;
    void update(const void* data, std::size_t size) noexcept;
    // Pads the message and returns its digest; the object is spent afterwards.
    Digest finish() noexcept;

private:
    void compress(const std::uint8_t* blocks, std::size_t count) noexcept;

    std::array<std::uint32_t, 4> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t message_size_ = 0;
};

// The digest as 32 lowercase hexadecimal digits, high nibble first.
std::string to_hex(const Md5::Digest& digest);

// The MD5 of a buffer, as 32 lowercase hexadecimal digits.
std::string md5_hex(const void* data, std::size_t size);

// Whether two digest texts name the same digest: hexadecimal digits
// compared without regard to case.
bool equal_ignoring_case(const std::string& a, const std::string& b);

// The MD5 digest text `text` (32 hexadecimal digits, either case) in the
// one form that goes into an address: lowercase. Nothing for any other text.
std::optional<std::string> md5_for_address(const std::string& text);
