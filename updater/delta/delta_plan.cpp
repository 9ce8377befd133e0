/*
 * Matches two chunk lists by digest and turns the result into byte ranges to request and copies to
 * make. chunk_local_file produces the installed file's list, which plan_delta then takes as
 * `local` together with the same index. Either may answer with nothing, which means that a delta
 * is not worth pursuing.
 */
#include "delta/delta_plan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "digest/read_through.h"
#include "names/local_path.h"
#include "platform/os.h"

namespace {

// Neighbouring ranges closer than this are fetched as one: a request costs
// more than a few KiB of bytes already on disk.
constexpr std::uint64_t merge_gap = 32 * 1024;

}  // namespace

std::optional<DeltaPlan> plan_delta(const ChunkIndex& index, const std::vector<Chunk>& local)
{
    // Points into `local`, which must outlive the map. Of several chunks with one digest the first
    // stays, as emplace ignores later ones.
    std::map<ChunkDigest, const Chunk*> by_digest;
    for (const Chunk& chunk : local)
        by_digest.emplace(chunk.digest, &chunk);
    std::vector<const Chunk*> here(index.chunks.size(), nullptr);
    for (std::size_t k = 0; k < index.chunks.size(); ++k) {
        const auto found = by_digest.find(index.chunks[k].digest);
        if (found != by_digest.end() && found->second->length == index.chunks[k].length)
            here[k] = found->second;
    }

    DeltaPlan plan;
    for (std::size_t k = 0; k < index.chunks.size(); ++k) {
        if (here[k])
            continue;
        const std::uint64_t first = index.chunks[k].offset;
        const std::uint64_t last = index.chunks[k].offset + index.chunks[k].length - 1;
        // The gap is unsigned, so chunks must come in offset order without overlap. With a last
        // byte of 999, a chunk at 33768 leaves 32768 bytes between and joins; one at 33769 starts
        // a new range.
        if (!plan.ranges.empty() && first - plan.ranges.back().last - 1 <= merge_gap) {
            plan.ranges.back().last = last;
            plan.ranges.back().end_chunk = k + 1;
        } else {
            plan.ranges.push_back(FetchRange{first, last, k, k + 1});
        }
    }
    for (const FetchRange& range : plan.ranges)
        plan.bytes_to_fetch += range.last - range.first + 1;
    // Of 1000 bytes, 900 to fetch gives up (9000 >= 9000) and 899 goes on. An empty file gives up
    // too.
    if (plan.bytes_to_fetch * 10 >= index.file_size * 9)
        return std::nullopt;  // hardly anything in common: the whole file is as cheap

    // The chunks already here, copied into place; those inside a range are
    // fetched with it.
    std::vector<bool> fetched(index.chunks.size(), false);
    for (const FetchRange& range : plan.ranges)
        std::fill(fetched.begin() + static_cast<std::ptrdiff_t>(range.first_chunk),
                  fetched.begin() + static_cast<std::ptrdiff_t>(range.end_chunk), true);
    // here[k] cannot be null for a chunk outside the ranges: each missing one began or extended a
    // range above.
    for (std::size_t k = 0; k < index.chunks.size(); ++k)
        if (!fetched[k])
            plan.copies.push_back(LocalCopy{here[k]->offset, index.chunks[k].offset, index.chunks[k].length});
    return plan;
}

std::optional<std::vector<Chunk>> chunk_local_file(const std::string& path, const ChunkIndex& index)
{
    const FileHandle file = open_file(path, "rb");
    if (!file)
        return std::nullopt;
    std::set<ChunkDigest> wanted;
    for (const Chunk& chunk : index.chunks)
        wanted.insert(chunk.digest);
    std::error_code error;
    // A 500 MiB file is given 50 MiB to show a match, a 100 MiB one the 16 MiB floor, which also
    // serves when the size cannot be read.
    const std::uint64_t size = std::filesystem::file_size(to_path(path), error);
    const std::uint64_t give_up_at = std::max<std::uint64_t>(16 * 1024 * 1024, error ? 0 : size / 10);

    std::vector<Chunk> chunks;
    std::size_t in_common = 0;
    Chunker chunker([&](const Chunk& chunk) {
        chunks.push_back(chunk);
        in_common += wanted.count(chunk.digest);
    });
    std::uint64_t read = 0;
    const bool whole = read_through(file.get(), [&](const std::uint8_t* bytes, std::size_t got) {
        chunker.update(bytes, got);
        read += got;
        return in_common > 0 || read < give_up_at;
    });
    // A smaller file without a match can still pass; plan_delta then turns it down.
    if (!whole || (in_common == 0 && read >= give_up_at))
        return std::nullopt;
    chunker.finish();
    return chunks;
}
