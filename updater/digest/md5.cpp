/*
 * Computes MD5 over data given in pieces, and holds helpers for its hexadecimal text. update
 * gathers bytes into 64-byte blocks, keeping an incomplete one in pending_, and compress folds
 * whole blocks into state_. finish pads through update itself and then writes out the state, so an
 * object serves for one message.
 */
#include "digest/md5.h"

#include <cstring>

namespace {

// `n` must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotl(std::uint32_t x, int n) noexcept
{
    return (x << n) | (x >> (32 - n));
}

// Built byte by byte, so neither alignment nor the machine's byte order matters: 01 02 03 04 gives
// 0x04030201. The casts come before the shifts because a byte would otherwise be promoted to a
// signed int.
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The auxiliary functions in the forms with the shortest dependency
// chains: MD5 is latency-bound, one step waits for the one before.
inline std::uint32_t f(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return z ^ (x & (y ^ z)); }
inline std::uint32_t h(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return x ^ y ^ z; }
inline std::uint32_t i(std::uint32_t x, std::uint32_t y, std::uint32_t z) noexcept { return y ^ (x | ~z); }

}  // namespace

// A step changes only its first argument. The calls rotate the four names instead of moving
// values, so the order of the steps and of their arguments is part of the algorithm.
#define MD5_STEP(fn, a, b, c, d, word, constant, shift) \
    a = b + rotl(a + fn(b, c, d) + (word) + (constant), shift)

// G's two terms share no bit, so they can be added one at a time, and the
// one without b (the value the previous step just made) goes in first.
#define MD5_STEP_G(a, b, c, d, word, constant, shift) \
    a = b + rotl(a + (word) + (constant) + (c & ~d) + (b & d), shift)

Md5::Md5() noexcept : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

// `blocks` must hold count * 64 bytes. A count of zero leaves the state as it was, which update
// relies on when less than a block remains.
void Md5::compress(const std::uint8_t* blocks, std::size_t count) noexcept
{
    std::uint32_t a0 = state_[0], b0 = state_[1], c0 = state_[2], d0 = state_[3];
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t x[16];
        for (int k = 0; k < 16; ++k)
            x[k] = load_le32(blocks + 4 * k);
        // The working copies start from the running state, which has to stay intact until it is
        // added back after the last step.
        std::uint32_t a = a0, b = b0, c = c0, d = d0;

        // First round: the words in their own order.
        MD5_STEP(f, a, b, c, d, x[0], 0xd76aa478u, 7);
        MD5_STEP(f, d, a, b, c, x[1], 0xe8c7b756u, 12);
        MD5_STEP(f, c, d, a, b, x[2], 0x242070dbu, 17);
        MD5_STEP(f, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        MD5_STEP(f, a, b, c, d, x[4], 0xf57c0fafu, 7);
        MD5_STEP(f, d, a, b, c, x[5], 0x4787c62au, 12);
        MD5_STEP(f, c, d, a, b, x[6], 0xa8304613u, 17);
        MD5_STEP(f, b, c, d, a, x[7], 0xfd469501u, 22);
        MD5_STEP(f, a, b, c, d, x[8], 0x698098d8u, 7);
        MD5_STEP(f, d, a, b, c, x[9], 0x8b44f7afu, 12);
        MD5_STEP(f, c, d, a, b, x[10], 0xffff5bb1u, 17);
        MD5_STEP(f, b, c, d, a, x[11], 0x895cd7beu, 22);
        MD5_STEP(f, a, b, c, d, x[12], 0x6b901122u, 7);
        MD5_STEP(f, d, a, b, c, x[13], 0xfd987193u, 12);
        MD5_STEP(f, c, d, a, b, x[14], 0xa679438eu, 17);
        MD5_STEP(f, b, c, d, a, x[15], 0x49b40821u, 22);

        // Second round: the word number goes up by 5 modulo 16, from 1: 1, 6, 11, 0.
        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562u, 5);
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340u, 9);
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51u, 14);
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aau, 20);
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105du, 5);
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453u, 9);
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681u, 14);
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6u, 5);
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6u, 9);
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87u, 14);
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14edu, 20);
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905u, 5);
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8u, 9);
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9u, 14);
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8au, 20);

        // Third round: up by 3 from 5: 5, 8, 11, 14.
        MD5_STEP(h, a, b, c, d, x[5], 0xfffa3942u, 4);
        MD5_STEP(h, d, a, b, c, x[8], 0x8771f681u, 11);
        MD5_STEP(h, c, d, a, b, x[11], 0x6d9d6122u, 16);
        MD5_STEP(h, b, c, d, a, x[14], 0xfde5380cu, 23);
        MD5_STEP(h, a, b, c, d, x[1], 0xa4beea44u, 4);
        MD5_STEP(h, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        MD5_STEP(h, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        MD5_STEP(h, b, c, d, a, x[10], 0xbebfbc70u, 23);
        MD5_STEP(h, a, b, c, d, x[13], 0x289b7ec6u, 4);
        MD5_STEP(h, d, a, b, c, x[0], 0xeaa127fau, 11);
        MD5_STEP(h, c, d, a, b, x[3], 0xd4ef3085u, 16);
        MD5_STEP(h, b, c, d, a, x[6], 0x04881d05u, 23);
        MD5_STEP(h, a, b, c, d, x[9], 0xd9d4d039u, 4);
        MD5_STEP(h, d, a, b, c, x[12], 0xe6db99e5u, 11);
        MD5_STEP(h, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        MD5_STEP(h, b, c, d, a, x[2], 0xc4ac5665u, 23);

        // Fourth round: up by 7 from 0: 0, 7, 14, 5.
        MD5_STEP(i, a, b, c, d, x[0], 0xf4292244u, 6);
        MD5_STEP(i, d, a, b, c, x[7], 0x432aff97u, 10);
        MD5_STEP(i, c, d, a, b, x[14], 0xab9423a7u, 15);
        MD5_STEP(i, b, c, d, a, x[5], 0xfc93a039u, 21);
        MD5_STEP(i, a, b, c, d, x[12], 0x655b59c3u, 6);
        MD5_STEP(i, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        MD5_STEP(i, c, d, a, b, x[10], 0xffeff47du, 15);
        MD5_STEP(i, b, c, d, a, x[1], 0x85845dd1u, 21);
        MD5_STEP(i, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        MD5_STEP(i, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        MD5_STEP(i, c, d, a, b, x[6], 0xa3014314u, 15);
        MD5_STEP(i, b, c, d, a, x[13], 0x4e0811a1u, 21);
        MD5_STEP(i, a, b, c, d, x[4], 0xf7537e82u, 6);
        MD5_STEP(i, d, a, b, c, x[11], 0xbd3af235u, 10);
        MD5_STEP(i, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        MD5_STEP(i, b, c, d, a, x[9], 0xeb86d391u, 21);

        // Adding the block's input state makes each block depend on those before it; the sums wrap
        // modulo 2^32 as MD5 requires.
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state_ = {a0, b0, c0, d0};
}

#undef MD5_STEP
#undef MD5_STEP_G

// Between calls pending_size_ stays below 64, so the same bytes give the same digest however they
// are split.
void Md5::update(const void* data, std::size_t size) noexcept
{
    if (size == 0)
        return;  // `data` may then be null, which memcpy must never see
    auto bytes = static_cast<const std::uint8_t*>(data);
    message_size_ += size;
    if (pending_size_ > 0) {
        // With 60 bytes pending and 10 given, 4 complete the block and 6 go on to the code below.
        const std::size_t take = size < 64 - pending_size_ ? size : 64 - pending_size_;
        std::memcpy(pending_.data() + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        size -= take;
        if (pending_size_ < 64)
            return;
        compress(pending_.data(), 1);
        pending_size_ = 0;
    }
    // Whole blocks straight from the caller's buffer, without copying.
    compress(bytes, size / 64);
    bytes += size / 64 * 64;
    size %= 64;
    if (size > 0) {
        std::memcpy(pending_.data(), bytes, size);
        pending_size_ = size;
    }
}

// Padding changes the state and the counters, so neither update nor finish may be called for this
// message again.
Md5::Digest Md5::finish() noexcept
{
    // Taken before the padding, since update adds that to message_size_ as well.
    const std::uint64_t bit_count = message_size_ * 8;
    // A 1 bit, zeros up to 56 bytes into a block, then the length in bits.
    std::uint8_t tail[128] = {0x80};
    // With 3 bytes pending, pad is 53 and 3 + 53 + 8 fills one block. With 60, the length no
    // longer fits, so pad is 60 and two blocks are filled. pad is at least 1, so the length never
    // overwrites the 0x80.
    const std::size_t pad = pending_size_ < 56 ? 56 - pending_size_ : 120 - pending_size_;
    for (int k = 0; k < 8; ++k)
        tail[pad + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bit_count >> (8 * k));
    // Ends exactly on a block boundary, so nothing stays pending and state_ is final.
    update(tail, pad + 8);

    Digest digest;
    // Low byte first, as the words were loaded: 0x67452301 comes out as 01 23 45 67.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t byte = 0; byte < 4; ++byte)
            digest[4 * k + byte] = static_cast<std::uint8_t>(state_[k] >> (8 * byte));
    return digest;
}

std::string to_hex(const Md5::Digest& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t k = 0; k < digest.size(); ++k) {
        // High half first: 0x3f becomes "3f".
        text[2 * k] = digits[digest[k] >> 4];
        text[2 * k + 1] = digits[digest[k] & 0x0f];
    }
    return text;
}

// Null `data` is fine when `size` is 0; the result is then the digest of the empty message.
std::string md5_hex(const void* data, std::size_t size)
{
    Md5 md5;
    md5.update(data, size);
    return to_hex(md5.finish());
}

bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[k]) != lower(b[k]))
            return false;
    }
    return true;
}

// Whatever is returned consists of exactly 32 characters from 0-9 and a-f; one other character,
// even a space, gives nothing.
std::optional<std::string> md5_for_address(const std::string& text)
{
    if (text.size() != 32)
        return std::nullopt;
    std::string lower;
    for (const char c : text) {
        if (c >= 'A' && c <= 'F')
            lower += static_cast<char>(c - 'A' + 'a');
        else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            lower += c;
        else
            return std::nullopt;
    }
    return lower;
}
