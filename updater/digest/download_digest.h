#pragma once
// The digest a download is checked against: in a build with keys the
// strong digest a signed manifest gives, otherwise MD5.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "digest/md5.h"
#include "digest/strong_digest.h"

using Digest = std::variant<Md5, StrongDigest>;

// A fresh digest: the strong one when `strong`.
Digest new_digest(bool strong);

void update(Digest& digest, const void* data, std::size_t size) noexcept;

// The digest's text: 32 (MD5) or 64 (strong) lowercase hexadecimal digits.
// The digest is spent afterwards.
std::string finish_hex(Digest& digest);

// What a download must turn out to be. A build with keys goes by the strong
// digest and size a signed manifest gives (bytes with those are the
// publisher's, whose MD5 the manifest gives too); others by the MD5, and
// where there is none (an "additional" file), any content of a byte or more.
struct ExpectedContent {
    std::optional<std::string> md5;
    std::optional<SignedContent> signed_content;

    // A fresh digest of the kind the content is checked by.
    Digest new_digest() const;
    // Whether `size` bytes whose digest (of that kind) is `hex` are the content.
    bool matches(const std::string& hex, std::uint64_t size) const;
    // Whether `more` bytes after `have` pass the signed size.
    bool too_long(std::uint64_t have, std::uint64_t more) const;
};
