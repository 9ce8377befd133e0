// Content-defined chunks: boundaries that follow the content whatever the
// pieces the stream arrives in, sizes within their bounds, resynchronisation
// after an insertion, and an index format that refuses anything malformed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta/content_chunks.h"
#include "scratch_dir.h"

namespace {

// Cuts `bytes` with a Chunker fed `piece` bytes at a time, the last piece being what is left.
// `piece` must not be 0, or the loop would not advance. The list is complete only after finish().
std::vector<Chunk> chunks_of(const std::string& bytes, std::size_t piece)
{
    std::vector<Chunk> chunks;
    Chunker chunker([&](const Chunk& chunk) { chunks.push_back(chunk); });
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        chunker.update(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
    chunker.finish();
    return chunks;
}

bool same(const Chunk& a, const Chunk& b)
{
    return a.offset == b.offset && a.length == b.length && a.digest == b.digest;
}

TEST(ContentChunks, BoundariesFollowTheContentNotThePieces)
{
    // The odd 17 bytes keep the length, 3145745, from being a multiple of a round piece size.
    const std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 1);
    const auto whole = chunks_of(bytes, bytes.size());
    const ChunkParameters p;
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < whole.size(); ++k) {
        // Comparing with the running total proves that the chunks follow one another without gap
        // or overlap.
        EXPECT_EQ(whole[k].offset, total);
        EXPECT_LE(whole[k].length, p.max_size);
        // The last chunk ends where the data does, so it may be shorter than the minimum.
        if (k + 1 < whole.size()) {
            EXPECT_GE(whole[k].length, p.min_size);
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + whole[k].offset;
        EXPECT_EQ(whole[k].digest, chunk_digest(data, whole[k].length));
        total += whole[k].length;
    }
    EXPECT_EQ(total, bytes.size());
    // Random data: the average lands near the target.
    const double average = static_cast<double>(bytes.size()) / static_cast<double>(whole.size());
    EXPECT_GT(average, 0.6 * p.average);
    EXPECT_LT(average, 1.6 * p.average);

    // One byte at a time is the hardest cut; 1000003 gives three full pieces and one of 145736
    // bytes, none of them aligned with the chunks.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{p.min_size + 1}, std::size_t{1000003}}) {
        SCOPED_TRACE(piece);
        const auto cut = chunks_of(bytes, piece);
        ASSERT_EQ(cut.size(), whole.size());
        for (std::size_t k = 0; k < cut.size(); ++k)
            EXPECT_TRUE(same(cut[k], whole[k])) << k;
    }
}

TEST(ContentChunks, AnInsertionChangesOnlyTheChunksAroundIt)
{
    const std::string before = random_bytes(2 * 1024 * 1024, 2);
    std::string after = before;
    after.insert(5000, random_bytes(1024, 3));
    const auto a = chunks_of(before, 65536);
    const auto b = chunks_of(after, 65536);
    std::size_t shared = 0;
    // Offsets are left out of the comparison: chunks behind the insertion have moved by 1024 bytes
    // though their content is the same.
    for (const Chunk& chunk : b)
        for (const Chunk& old : a)
            shared += chunk.digest == old.digest && chunk.length == old.length;
    // At most two of the old chunks may be lost: of 30, say, 28 must turn up again.
    EXPECT_GE(shared + 2, a.size());
}

TEST(ContentChunks, TheIndexRoundTripsAndRefusesWhatIsMalformed)
{
    const std::string bytes = random_bytes(1024 * 1024, 4);
    ChunkIndex index;
    index.file_size = bytes.size();
    index.chunks = chunks_of(bytes, bytes.size());
    const std::string encoded = encode_chunk_index(index);
    const auto decoded = decode_chunk_index(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->file_size, index.file_size);
    ASSERT_EQ(decoded->chunks.size(), index.chunks.size());
    for (std::size_t k = 0; k < index.chunks.size(); ++k)
        EXPECT_TRUE(same(decoded->chunks[k], index.chunks[k]));

    const auto spoiled = [&](std::size_t at, char value) {
        std::string copy = encoded;
        copy[at] = value;
        return copy;
    };
    // Entries start at byte 32. The file size lies at byte 20 and the average at byte 12. An entry
    // takes 28 bytes: its offset, its length from byte 8, then its digest. So first_entry + 28 is
    // the lowest byte of the second chunk's offset, and first_entry + 8 + 3 the highest of the
    // first chunk's length, where 0x10 makes it at least 268435456. A change to the index format
    // must be followed here.
    const std::size_t first_entry = 8 + 12 + 8 + 4;
    const std::vector<std::pair<const char*, std::string>> malformed = {
        {"empty", ""},
        {"another magic", spoiled(0, 'X')},
        {"cut short", encoded.substr(0, encoded.size() - 1)},
        {"a byte too many", encoded + "x"},
        {"a gap between chunks", spoiled(first_entry + 28, static_cast<char>(encoded[first_entry + 28] + 1))},
        {"a chunk longer than the maximum", spoiled(first_entry + 8 + 3, 0x10)},
        {"sizes not adding up to the file", spoiled(20, static_cast<char>(encoded[20] + 1))},
        {"an average that is not a power of two", spoiled(12, 1)},
    };
    for (const auto& [what, bytes_of] : malformed)
        EXPECT_FALSE(decode_chunk_index(bytes_of).has_value()) << what;
}

}  // namespace
