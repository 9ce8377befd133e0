#include "delta_download.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <variant>

#include "content_chunks.h"
#include "local_path.h"
#include "md5.h"
#include "os.h"
#include "pipelined_digest.h"
#include "safe_name.h"

namespace {

// An index is a few bytes per 64 KiB of file: 16 MiB covers files of
// tens of GiB, and keeps a hostile server from filling memory.
constexpr std::size_t max_index_bytes = 16 * 1024 * 1024;
// Neighbouring ranges closer than this are fetched as one: a request costs
// more than a few KiB of bytes already on disk.
constexpr std::uint64_t merge_gap = 32 * 1024;
// Range requests in flight at once.
constexpr std::size_t ranges_at_once = 8;

struct Range {
    std::uint64_t first = 0;  // byte offsets in the new file, inclusive
    std::uint64_t last = 0;
    std::size_t first_chunk = 0;  // the index's chunks it covers
    std::size_t end_chunk = 0;
};

// The temporary file the new version is built in; removed unless moved into place.
class BuildFile {
public:
    explicit BuildFile(std::string target)
        : target_(std::move(target)), path_(target_ + std::string(partial_suffix)), file_(open_exclusive(path_, "w+b"))
    {
    }
    ~BuildFile()
    {
        file_.reset();
        if (!placed_) {
            std::error_code ignored;
            try {
                std::filesystem::remove(to_path(path_), ignored);
            } catch (const std::system_error&) {
            }
        }
    }
    BuildFile(const BuildFile&) = delete;
    BuildFile& operator=(const BuildFile&) = delete;

    explicit operator bool() const { return file_ != nullptr; }
    bool write_at(std::uint64_t offset, const void* data, std::size_t size)
    {
        return seek_file(file_.get(), offset) && std::fwrite(data, 1, size, file_.get()) == size;
    }
    // The digest (`digest`, fresh) of what the file holds, read back whole.
    std::optional<std::string> digest(Digest digest)
    {
        if (std::fflush(file_.get()) != 0 || !seek_file(file_.get(), 0))
            return std::nullopt;
        std::vector<char> buffer(1024 * 1024);
        std::size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file_.get())) > 0)
            std::visit([&](auto& d) { d.update(buffer.data(), got); }, digest);
        if (std::ferror(file_.get()))
            return std::nullopt;
        return finish_hex(digest);
    }
    bool place()
    {
        const bool durable = flush_to_disk(file_.get());
        const bool closed = std::fclose(file_.release()) == 0;
        placed_ = durable && closed && replace_file(path_, target_);
        return placed_;
    }

private:
    std::string target_;
    std::string path_;
    FileHandle file_;
    bool placed_ = false;
};

// One Range request's answer, written where it belongs and checked chunk
// by chunk against the index as it arrives.
struct RangeWriter {
    BuildFile* file = nullptr;
    const std::vector<Chunk>* chunks = nullptr;
    Range range;
    std::uint64_t position = 0;  // in the new file
    std::size_t chunk = 0;       // the chunk being received
    std::vector<std::uint8_t> chunk_bytes;
    long status = 0;
    std::optional<std::uint64_t> answered_first;
    bool refused = false;
};

std::size_t on_range_header(char* data, std::size_t size, std::size_t count, void* writer) noexcept
{
    auto& w = *static_cast<RangeWriter*>(writer);
    const std::size_t bytes = size * count;
    try {
        const std::string line(data, bytes);
        if (line.rfind("HTTP/", 0) == 0) {
            const auto space = line.find(' ');
            w.status = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
            w.answered_first.reset();
        } else if (line.size() > 14 && (line.compare(0, 14, "Content-Range:") == 0 ||
                                        line.compare(0, 14, "content-range:") == 0)) {
            const auto at = line.find("bytes ");
            if (at != std::string::npos)
                w.answered_first = std::strtoull(line.c_str() + at + 6, nullptr, 10);
        }
        return bytes;
    } catch (const std::exception&) {
        return 0;
    }
}

// Only the range asked for, as a 206 answer: a server that ignores ranges
// would send the whole file here.
std::size_t on_range_body(char* data, std::size_t size, std::size_t count, void* writer) noexcept
{
    auto& w = *static_cast<RangeWriter*>(writer);
    const std::size_t bytes = size * count;
    if (w.refused || w.status != 206 || w.answered_first != w.range.first) {
        w.refused = true;
        return 0;
    }
    try {
        const auto* in = reinterpret_cast<const std::uint8_t*>(data);
        for (std::size_t used = 0; used < bytes;) {
            if (w.chunk >= w.range.end_chunk) {
                w.refused = true;  // more than asked for
                return 0;
            }
            const Chunk& expected = (*w.chunks)[w.chunk];
            const std::size_t take = std::min<std::size_t>(bytes - used, expected.length - w.chunk_bytes.size());
            w.chunk_bytes.insert(w.chunk_bytes.end(), in + used, in + used + take);
            used += take;
            if (w.chunk_bytes.size() == expected.length) {
                if (chunk_digest(w.chunk_bytes.data(), w.chunk_bytes.size()) != expected.digest ||
                    !w.file->write_at(expected.offset, w.chunk_bytes.data(), w.chunk_bytes.size())) {
                    w.refused = true;
                    return 0;
                }
                w.chunk_bytes.clear();
                ++w.chunk;
            }
        }
        w.position += bytes;
        return bytes;
    } catch (const std::exception&) {
        w.refused = true;
        return 0;
    }
}

// The ranges of the new file to fetch: runs of chunks the local file lacks,
// joined where the chunks between them are few.
std::vector<Range> plan_ranges(const std::vector<Chunk>& chunks, const std::vector<bool>& local)
{
    std::vector<Range> ranges;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (local[k])
            continue;
        const std::uint64_t first = chunks[k].offset;
        const std::uint64_t last = chunks[k].offset + chunks[k].length - 1;
        if (!ranges.empty() && first - ranges.back().last - 1 <= merge_gap) {
            ranges.back().last = last;
            ranges.back().end_chunk = k + 1;
        } else {
            ranges.push_back(Range{first, last, k, k + 1});
        }
    }
    return ranges;
}

// The installed file's chunks; nothing when it cannot be read, or when the
// first tenth of it (at least 16 MiB) has no chunk in common with the new
// file: then it most likely has none at all, and reading on would only
// delay the whole-file download.
std::optional<std::vector<Chunk>> chunk_local_file(const std::string& path, const ChunkIndex& index)
{
    const FileHandle file = open_file(path, "rb");
    if (!file)
        return std::nullopt;
    std::set<ChunkDigest> wanted;
    for (const Chunk& chunk : index.chunks)
        wanted.insert(chunk.digest);
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(to_path(path), error);
    const std::uint64_t give_up_at = std::max<std::uint64_t>(16 * 1024 * 1024, error ? 0 : size / 10);

    std::vector<Chunk> chunks;
    std::size_t in_common = 0;
    Chunker chunker([&](const Chunk& chunk) {
        chunks.push_back(chunk);
        in_common += wanted.count(chunk.digest);
    });
    std::vector<std::uint8_t> buffer(1024 * 1024);
    std::uint64_t read = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        chunker.update(buffer.data(), got);
        read += got;
        if (in_common == 0 && read >= give_up_at)
            return std::nullopt;
    }
    if (std::ferror(file.get()))
        return std::nullopt;
    chunker.finish();
    return chunks;
}

}  // namespace

std::optional<DownloadOutcome> download_delta(TransferSession& session, const DownloadRequest& request,
                                              const std::string& index_url, long timeout_ms)
{
    if (!request.digest)
        return std::nullopt;
    const auto fetched = session.fetch(index_url, max_index_bytes, timeout_ms);
    if (!fetched.result.succeeded())
        return std::nullopt;
    const auto index = decode_chunk_index(fetched.body);
    if (!index || !(index->parameters == ChunkParameters{}) || index->file_size == 0)
        return std::nullopt;
    // The index says how much the plan writes: no more than the signed size,
    // and never more than the disk has room for.
    if (request.signed_content && index->file_size != request.signed_content->size)
        return std::nullopt;
    const auto room = free_space(request.target.substr(0, request.target.find_last_of("/\\") + 1));
    if (room && index->file_size > *room)
        return std::nullopt;

    // Which of the new file's chunks the installed file already has.
    const auto local_chunks = chunk_local_file(request.target, *index);
    if (!local_chunks)
        return std::nullopt;
    std::map<ChunkDigest, const Chunk*> by_digest;
    for (const Chunk& chunk : *local_chunks)
        by_digest.emplace(chunk.digest, &chunk);
    std::vector<bool> have(index->chunks.size(), false);
    for (std::size_t k = 0; k < index->chunks.size(); ++k) {
        const auto found = by_digest.find(index->chunks[k].digest);
        have[k] = found != by_digest.end() && found->second->length == index->chunks[k].length;
    }
    std::vector<Range> ranges = plan_ranges(index->chunks, have);
    std::uint64_t to_fetch = 0;
    for (const Range& range : ranges)
        to_fetch += range.last - range.first + 1;
    if (to_fetch * 10 >= index->file_size * 9)
        return std::nullopt;  // hardly anything in common: the whole file is as cheap

    BuildFile file(request.target);
    if (!file)
        return std::nullopt;
    // The chunks already here, copied into place (those inside a range are
    // fetched with it).
    {
        const FileHandle local = open_file(request.target, "rb");
        if (!local)
            return std::nullopt;
        std::vector<bool> fetched_chunk(index->chunks.size(), false);
        for (const Range& range : ranges)
            std::fill(fetched_chunk.begin() + static_cast<std::ptrdiff_t>(range.first_chunk),
                      fetched_chunk.begin() + static_cast<std::ptrdiff_t>(range.end_chunk), true);
        std::vector<std::uint8_t> buffer;
        for (std::size_t k = 0; k < index->chunks.size(); ++k) {
            if (fetched_chunk[k])
                continue;
            const Chunk& source = *by_digest.at(index->chunks[k].digest);
            buffer.resize(source.length);
            if (!seek_file(local.get(), source.offset) ||
                std::fread(buffer.data(), 1, buffer.size(), local.get()) != buffer.size() ||
                !file.write_at(index->chunks[k].offset, buffer.data(), buffer.size()))
                return std::nullopt;
        }
    }

    // The rest from the server, several ranges at once.
    std::vector<std::unique_ptr<RangeWriter>> writers;
    std::vector<EasyHandle> handles;
    std::vector<std::string> range_texts;
    range_texts.reserve(ranges.size());
    for (const Range& range : ranges) {
        auto writer = std::make_unique<RangeWriter>();
        writer->file = &file;
        writer->chunks = &index->chunks;
        writer->range = range;
        writer->chunk = range.first_chunk;
        EasyHandle handle = session.new_handle();
        if (!handle)
            return std::nullopt;
        range_texts.push_back(std::to_string(range.first) + "-" + std::to_string(range.last));
        curl_easy_setopt(handle.get(), CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_RANGE, range_texts.back().c_str());
        curl_easy_setopt(handle.get(), CURLOPT_HEADERFUNCTION, on_range_header);
        curl_easy_setopt(handle.get(), CURLOPT_HEADERDATA, writer.get());
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, on_range_body);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, writer.get());
        handles.push_back(std::move(handle));
        writers.push_back(std::move(writer));
    }
    const auto results = session.run_all(handles, ranges_at_once);
    std::uint64_t received = 0;
    for (std::size_t k = 0; k < results.size(); ++k) {
        if (!results[k].succeeded() || writers[k]->refused || writers[k]->chunk != ranges[k].end_chunk)
            return std::nullopt;
        received += writers[k]->position;
    }

    // As any download: a signed build by the strong digest, others by MD5.
    const auto digest = request.signed_content ? file.digest(StrongDigest()) : file.digest(Md5());
    const bool right = request.signed_content ? digest == request.signed_content->strong_digest
                                              : digest && equal_ignoring_case(*digest, *request.digest);
    if (!right || !file.place())
        return std::nullopt;
    DownloadOutcome outcome;
    outcome.updated = true;
    outcome.delta = true;
    outcome.bytes_received = received + fetched.body.size();
    return outcome;
}
