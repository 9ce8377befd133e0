// libFuzzer target: bytes as a chunk index, as a hostile server could send
// them. Oracle: what decodes is consistent (chunks that follow each other
// from 0, each within the maximum, ending at the file size), and encodes
// back to exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "delta/content_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto index = decode_chunk_index(bytes);
    if (!index)
        return 0;
    std::uint64_t offset = 0;
    for (const Chunk& chunk : index->chunks) {
        if (chunk.offset != offset || chunk.length == 0 || chunk.length > index->parameters.max_size)
            std::abort();
        offset += chunk.length;
    }
    if (offset != index->file_size || encode_chunk_index(*index) != bytes)
        std::abort();
    return 0;
}
