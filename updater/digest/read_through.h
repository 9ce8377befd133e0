#pragma once
// A file read to its end in large pieces, as every digest of a file is made.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// Hands each piece of `file`, from its position to its end, to `take`, and
// stops early when `take` returns false. False when reading failed.
bool read_through(std::FILE* file, const std::function<bool(const std::uint8_t*, std::size_t)>& take);
