#pragma once
// The digest a download is checked against: in a build with keys the
// strong digest a signed manifest gives, otherwise MD5.

#include <cstddef>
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
