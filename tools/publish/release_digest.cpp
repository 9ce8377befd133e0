/*
 * Feeds each block of one source file to the MD5 and, as asked, to the strong digest, the chunker
 * and the copy, so all of them cover the same bytes. Digests are returned only after the streams
 * and the byte count have been checked; when that check throws, a partial copy and the chunks
 * already appended stay behind.
 */
#include "release_digest.h"

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include "digest/md5.h"
#include "digest/strong_digest.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t chunk_size = 1024 * 1024;

}  // namespace

FileDigests digest_release_file(const ReleaseFile& file, const fs::path* copy_to, std::vector<Chunk>* chunks,
                                bool strong)
{
    std::ifstream in(file.source, std::ios::binary);
    std::ofstream out;
    if (copy_to)
        out.open(*copy_to, std::ios::binary | std::ios::trunc);
    if (!in || (copy_to && !out))
        throw std::runtime_error("cannot read " + file.source.string() +
                                 (copy_to ? " and write " + copy_to->string() : std::string()));
    const auto chunk = std::make_unique<char[]>(chunk_size);
    Md5 md5;
    std::optional<StrongDigest> strong_digest;
    if (strong)
        strong_digest.emplace();
    std::optional<Chunker> chunker;
    if (chunks)
        chunker.emplace([chunks](const Chunk& piece) { chunks->push_back(piece); });
    std::uintmax_t read = 0;
    // A short last read fails, yet gcount still holds its bytes: 2.5 MiB gives two full blocks,
    // then 524288 bytes. Zero ends the loop.
    while (in.read(chunk.get(), chunk_size) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        md5.update(chunk.get(), got);
        if (strong_digest)
            strong_digest->update(chunk.get(), got);
        if (chunker)
            chunker->update(reinterpret_cast<const std::uint8_t*>(chunk.get()), got);
        if (copy_to)
            out.write(chunk.get(), static_cast<std::streamsize>(got));
        read += got;
    }
    // Closing flushes what is still buffered, so a late write failure shows in the check below.
    if (copy_to)
        out.close();
    if (in.bad() || (copy_to && !out) || read != file.size)
        throw std::runtime_error("cannot read " + file.source.string() + " (did it change while publishing?)");
    if (chunker)
        chunker->finish();
    return {to_hex(md5.finish()), strong_digest ? strong_digest->finish_hex() : std::string()};
}
