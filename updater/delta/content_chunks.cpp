/*
 * Splits a byte stream where a rolling hash of its content meets a mask, digests each piece, and
 * converts the resulting list to and from a checked binary index. Bytes enter through update(),
 * which carries the hash and length across calls, and each boundary goes through cut() to the
 * callback. finish() must follow the last update(), or the tail is never emitted. The decoder
 * accepts an index only when its chunks cover the file exactly.
 */
#include "delta/content_chunks.h"

#include <sodium.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

constexpr char index_magic[] = "TSLCHNK1";
constexpr std::size_t index_header_bytes = 8 + 3 * 4 + 8 + 4;
constexpr std::size_t index_entry_bytes = 8 + 4 + 16;

// The gear table: 256 fixed pseudo-random words (splitmix64 from 0), the
// same in the publisher and every client.
const std::array<std::uint64_t, 256>& gear()
{
    // Built once, on first use. A changed constant or order would move the boundaries, and indexes
    // made earlier would then match little.
    static const std::array<std::uint64_t, 256> table = [] {
        std::array<std::uint64_t, 256> words{};
        std::uint64_t state = 0;
        for (auto& word : words) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            word = z ^ (z >> 31);
        }
        return words;
    }();
    return table;
}

// A mask of `bits` one-bits spread over the word's upper half, as FastCDC
// spreads them (the gear hash's low bits see only the last few bytes).
std::uint64_t spread_mask(unsigned bits)
{
    // Takes every second bit from the top down: 18 bits give 63, 61 and so on to 29. A hash passes
    // when all of them are zero, about once in 2^18 bytes.
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < bits; ++k)
        mask |= std::uint64_t{1} << (63 - k * 2 % 48);
    return mask;
}

unsigned log2_floor(std::uint32_t value)
{
    unsigned bits = 0;
    while (value >>= 1)
        ++bits;
    return bits;
}

void put_u32(std::string& out, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        out += static_cast<char>(value >> (8 * k));
}

void put_u64(std::string& out, std::uint64_t value)
{
    for (int k = 0; k < 8; ++k)
        out += static_cast<char>(value >> (8 * k));
}

std::uint64_t get(const std::string& in, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    // Goes from the last byte down, so 00 01 00 00 reads as 256. The cast stops a negative char
    // from filling the upper bits; the caller must have checked that the bytes exist.
    for (int k = bytes - 1; k >= 0; --k)
        value = value << 8 | static_cast<std::uint8_t>(in[at + static_cast<std::size_t>(k)]);
    return value;
}

}  // namespace

struct Chunker::DigestState {
    crypto_generichash_state state;
};

Chunker::Chunker(Emit emit, ChunkParameters parameters)
    : emit_(std::move(emit)), parameters_(parameters), digest_(std::make_unique<DigestState>())
{
    // Normalised chunking: below the average size a cut needs two more
    // zero bits, above it two fewer, which narrows the spread of sizes.
    const unsigned bits = log2_floor(parameters_.average);
    // The default average of 65536 gives 16, so the masks have 18 and 14 bits. The average must be
    // at least 4, as the subtraction is unsigned.
    mask_small_ = spread_mask(bits + 2);
    mask_large_ = spread_mask(bits - 2);
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    crypto_generichash_init(&digest_->state, nullptr, 0, sizeof(ChunkDigest));
}

// Defined here because unique_ptr needs the complete DigestState to delete it.
Chunker::~Chunker() = default;

void Chunker::update(const std::uint8_t* data, std::size_t size)
{
    const auto& table = gear();
    std::size_t start = 0;  // of the bytes not yet digested
    for (std::size_t at = 0; at < size;) {
        // The first min_size bytes of a chunk are never a cut point: skip them.
        if (length_ < parameters_.min_size) {
            // Skipped bytes stay out of the rolling hash but not out of the digest, since start
            // does not move.
            const std::size_t skip = std::min<std::size_t>(size - at, parameters_.min_size - length_);
            at += skip;
            length_ += static_cast<std::uint32_t>(skip);
            continue;
        }
        const std::uint64_t mask = length_ < parameters_.average ? mask_small_ : mask_large_;
        // Stopping at the average makes the mask change at the same byte however the input was
        // divided; the outer loop then goes on with the looser mask.
        const std::uint32_t stop = length_ < parameters_.average ? parameters_.average : parameters_.max_size;
        const std::size_t end = at + std::min<std::size_t>(size - at, stop - length_);
        std::uint64_t hash = hash_;
        std::size_t k = at;
        bool found = false;
        for (; k < end; ++k) {
            // Each shift pushes older bytes upwards, so a byte has no effect after 64 more and the
            // test depends on nearby content alone.
            hash = (hash << 1) + table[data[k]];
            if ((hash & mask) == 0) {
                found = true;
                // The byte that completes the match belongs to the chunk it ends.
                ++k;
                break;
            }
        }
        hash_ = hash;
        length_ += static_cast<std::uint32_t>(k - at);
        at = k;
        if (found || length_ == parameters_.max_size) {
            crypto_generichash_update(&digest_->state, data + start, at - start);
            start = at;
            cut();
        }
    }
    // The caller's buffer may be gone by the next call, so the unfinished chunk's bytes are
    // digested now.
    crypto_generichash_update(&digest_->state, data + start, size - start);
}

void Chunker::finish()
{
    // The last chunk may be shorter than min_size; an empty stream emits none.
    if (length_ > 0)
        cut();
}

void Chunker::cut()
{
    Chunk chunk;
    chunk.offset = offset_;
    chunk.length = length_;
    crypto_generichash_final(&digest_->state, chunk.digest.data(), chunk.digest.size());
    // A finalised BLAKE2b state cannot take more data, so the next chunk needs a fresh one.
    crypto_generichash_init(&digest_->state, nullptr, 0, sizeof(ChunkDigest));
    offset_ += length_;
    length_ = 0;
    hash_ = 0;
    emit_(chunk);
}


std::string encode_chunk_index(const ChunkIndex& index)
{
    std::string out(index_magic, 8);
    put_u32(out, index.parameters.min_size);
    put_u32(out, index.parameters.average);
    put_u32(out, index.parameters.max_size);
    put_u64(out, index.file_size);
    put_u32(out, static_cast<std::uint32_t>(index.chunks.size()));
    for (const Chunk& chunk : index.chunks) {
        put_u64(out, chunk.offset);
        put_u32(out, chunk.length);
        out.append(reinterpret_cast<const char*>(chunk.digest.data()), chunk.digest.size());
    }
    return out;
}

std::optional<ChunkIndex> decode_chunk_index(const std::string& bytes)
{
    if (bytes.size() < index_header_bytes || bytes.compare(0, 8, index_magic, 8) != 0)
        return std::nullopt;
    ChunkIndex index;
    index.parameters.min_size = static_cast<std::uint32_t>(get(bytes, 8, 4));
    index.parameters.average = static_cast<std::uint32_t>(get(bytes, 12, 4));
    index.parameters.max_size = static_cast<std::uint32_t>(get(bytes, 16, 4));
    index.file_size = get(bytes, 20, 8);
    const std::uint64_t count = get(bytes, 28, 4);
    const auto& p = index.parameters;
    // The power-of-two rule makes log2_floor exact, and the floor of 256 keeps the smaller mask at
    // 6 bits or more.
    if (p.min_size == 0 || p.min_size > p.average || p.average > p.max_size || p.max_size > 64 * 1024 * 1024 ||
        (p.average & (p.average - 1)) != 0 || p.average < 256)
        return std::nullopt;
    // Two chunks need exactly 32 + 2 * 28 = 88 bytes. This keeps the reads below in bounds and
    // stops a false count from growing the vector.
    if (bytes.size() != index_header_bytes + count * index_entry_bytes)
        return std::nullopt;
    std::uint64_t expected_offset = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::size_t at = index_header_bytes + static_cast<std::size_t>(k) * index_entry_bytes;
        Chunk chunk;
        chunk.offset = get(bytes, at, 8);
        chunk.length = static_cast<std::uint32_t>(get(bytes, at + 8, 4));
        std::memcpy(chunk.digest.data(), bytes.data() + at + 12, chunk.digest.size());
        // min_size is not enforced, because a file's last chunk may be shorter. With lengths
        // capped at 64 MiB and a 32-bit count, the running offset cannot overflow.
        if (chunk.offset != expected_offset || chunk.length == 0 || chunk.length > p.max_size)
            return std::nullopt;
        expected_offset += chunk.length;
        index.chunks.push_back(chunk);
    }
    if (expected_offset != index.file_size)
        return std::nullopt;
    return index;
}

ChunkDigest chunk_digest(const std::uint8_t* data, std::size_t size)
{
    ChunkDigest digest{};
    // Unkeyed and 16 bytes long like the Chunker's running digest, so the two agree on equal
    // bytes.
    crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0);
    return digest;
}
