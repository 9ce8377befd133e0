#pragma once
// Content-defined chunks of a file, found with a rolling gear hash and
// normalised chunking as in FastCDC: boundaries follow the content, so
// after an insertion or a change only the chunks around it differ. The
// publisher writes each large file's chunk index; the updater chunks its
// local copy the same way and fetches only the chunks it lacks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ChunkParameters {
    std::uint32_t min_size = 16 * 1024;
    std::uint32_t average = 64 * 1024;
    std::uint32_t max_size = 256 * 1024;
    bool operator==(const ChunkParameters& other) const
    {
        return min_size == other.min_size && average == other.average && max_size == other.max_size;
    }
};

// A chunk's strong digest: BLAKE2b with 16 bytes of output (libsodium).
using ChunkDigest = std::array<std::uint8_t, 16>;

struct Chunk {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    ChunkDigest digest{};
};

// Cuts a stream into chunks and digests them. Feed it the bytes in any
// pieces; each chunk goes to `emit` as soon as it ends, the last one at
// finish(). The chunks do not depend on how the stream was cut.
class Chunker {
public:
    using Emit = std::function<void(const Chunk&)>;
    explicit Chunker(Emit emit, ChunkParameters parameters = {});
    Chunker(const Chunker&) = delete;
    Chunker& operator=(const Chunker&) = delete;
    ~Chunker();

    void update(const std::uint8_t* data, std::size_t size);
    void finish();

private:
    void cut();

    Emit emit_;
    ChunkParameters parameters_;
    std::uint64_t mask_small_;
    std::uint64_t mask_large_;
    std::uint64_t hash_ = 0;
    std::uint64_t offset_ = 0;
    std::uint32_t length_ = 0;
    struct DigestState;
    std::unique_ptr<DigestState> digest_;
};

// A chunk index as the publisher hosts it.
struct ChunkIndex {
    ChunkParameters parameters;
    std::uint64_t file_size = 0;
    std::vector<Chunk> chunks;
};

// The index's bytes (little-endian): "TSLCHNK1", the three parameters (u32),
// the file size (u64), the chunk count (u32), then per chunk its offset
// (u64), length (u32) and digest (16 bytes).
std::string encode_chunk_index(const ChunkIndex& index);

// The index in `bytes`; nothing unless it is well-formed: the right magic,
// sane parameters, chunks that follow each other from offset 0 without a
// gap, each within the maximum size, ending at the file size.
std::optional<ChunkIndex> decode_chunk_index(const std::string& bytes);

// The BLAKE2b-128 digest of a piece of bytes, for checking a chunk.
ChunkDigest chunk_digest(const std::uint8_t* data, std::size_t size);
