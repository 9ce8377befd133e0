#pragma once
// How to rebuild a file from its chunk index and the installed version:
// which of the new file's chunks are already here (and where), and which
// byte ranges to fetch for the rest. Pure: no network, no writes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delta/content_chunks.h"

// Bytes of the new file to fetch in one Range request: a run of chunks the
// installed file lacks, with the few between them.
struct FetchRange {
    std::uint64_t first = 0;  // byte offsets in the new file, inclusive
    std::uint64_t last = 0;
    std::size_t first_chunk = 0;  // the index's chunks it covers
    std::size_t end_chunk = 0;
};

// A chunk copied from the installed file into the new one.
struct LocalCopy {
    std::uint64_t from = 0;  // offset in the installed file
    std::uint64_t to = 0;    // offset in the new file
    std::uint32_t length = 0;
};

struct DeltaPlan {
    std::vector<LocalCopy> copies;
    std::vector<FetchRange> ranges;
    std::uint64_t bytes_to_fetch = 0;
};

// The plan for the file `index` describes, from the installed file's chunks
// `local`: ranges of missing chunks, neighbours closer than 32 KiB joined;
// copies for the chunks outside them. Nothing when a delta does not pay:
// 90 % of the file or more would be fetched anyway.
std::optional<DeltaPlan> plan_delta(const ChunkIndex& index, const std::vector<Chunk>& local);

// The installed file's chunks; nothing when it cannot be read, or when the
// first tenth of it (at least 16 MiB) has no chunk in common with the new
// file: then it most likely has none at all, and reading on would only
// delay the whole-file download.
std::optional<std::vector<Chunk>> chunk_local_file(const std::string& path, const ChunkIndex& index);
