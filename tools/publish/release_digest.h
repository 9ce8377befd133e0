#pragma once
// One read of a file to be published: its digests, and on the way its copy
// and its chunks.

#include <filesystem>
#include <string>
#include <vector>

#include "delta/content_chunks.h"
#include "release_scan.h"

struct FileDigests {
    std::string md5;
    std::string strong;  // when asked for
};

// Reads `file` once, digesting it (with `strong`, by its strong digest too)
// and, when `copy_to` is given, copying it there on the way, and with
// `chunks` cutting it into chunks too. The file must still hold the size
// the scan found. Throws std::runtime_error when it cannot.
FileDigests digest_release_file(const ReleaseFile& file, const std::filesystem::path* copy_to,
                                std::vector<Chunk>* chunks, bool strong);
