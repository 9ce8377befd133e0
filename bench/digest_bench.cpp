// MD5 throughput of our own code beside OpenSSL's, and content-defined
// chunking's (and its digest's) beside it, on the same 64 MiB buffer; and digesting a set of
// files one at a time beside all at once.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "delta/content_chunks.h"
#include "digest/file_digest.h"
#include "digest/md5.h"

namespace {

// 67,108,864 bytes, which divides evenly into 1,024 pieces of 64 KiB and into 64 files of 1 MiB.
// The loops below step through the buffer in those units and rely on this to end exactly at its
// last byte.
constexpr std::size_t buffer_size = 64 * 1024 * 1024;

// The buffer is filled on the first call and shared from then on. Callers fetch it before their
// timed loop, so the cost of making it stays out of the measurements.
const std::vector<std::uint8_t>& random_buffer()
{
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> bytes(buffer_size);
        // The fixed seed gives the same bytes in each run, so content-defined cuts fall in the
        // same places and results can be compared between runs.
        std::mt19937_64 random(42);
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(random());
        return bytes;
    }();
    return buffer;
}

void md5_ours(benchmark::State& state)
{
    const auto& buffer = random_buffer();
    for (auto _ : state) {
        Md5 md5;
        md5.update(buffer.data(), buffer.size());
        // Without this the compiler could see that the digest is unused and drop the work being
        // measured.
        benchmark::DoNotOptimize(md5.finish());
    }
    // Turns the timing into a rate: 10 iterations count as 671,088,640 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}

void md5_openssl(benchmark::State& state)
{
    const auto& buffer = random_buffer();
    // One context serves all iterations, since EVP_DigestInit_ex sets it up afresh each time;
    // allocating it is not timed.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        EVP_DigestUpdate(context, buffer.data(), buffer.size());
        EVP_DigestFinal_ex(context, digest, &digest_size);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}

// Cutting the same buffer into content-defined chunks and digesting each
// (BLAKE2b), as the updater does with a local file before a delta.
void chunking(benchmark::State& state)
{
    const auto& buffer = random_buffer();
    for (auto _ : state) {
        std::size_t count = 0;
        // The callback just counts, so no time goes into storing chunks.
        Chunker chunker([&](const Chunk&) { ++count; });
        chunker.update(buffer.data(), buffer.size());
        chunker.finish();
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}

// The chunk digest alone (BLAKE2b-128 over 64 KiB pieces, the average
// chunk): what bounds chunking.
void chunk_digests_alone(benchmark::State& state)
{
    const auto& buffer = random_buffer();
    constexpr std::size_t piece = 64 * 1024;
    // Makes 1,024 digests per iteration, with no search for cut points.
    for (auto _ : state)
        for (std::size_t at = 0; at < buffer.size(); at += piece)
            benchmark::DoNotOptimize(chunk_digest(buffer.data() + at, piece));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}

// 64 files of 1 MiB in a scratch folder, page-cached after the first pass.
const std::vector<std::string>& scratch_files()
{
    // Written once per process and used by both file benchmarks; truncating replaces what an
    // earlier run left under the same names.
    static const std::vector<std::string> paths = [] {
        const auto folder = std::filesystem::temp_directory_path() / "tessel-digest-bench";
        std::filesystem::create_directories(folder);
        const auto& buffer = random_buffer();
        std::vector<std::string> made;
        for (std::size_t k = 0; k < 64; ++k) {
            const auto path = folder / ("f" + std::to_string(k));
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // File k holds the k-th MiB of the buffer: file 3 starts at byte 3,145,728, and file
            // 63 ends at the buffer's end.
            out.write(reinterpret_cast<const char*>(buffer.data() + k * 1024 * 1024), 1024 * 1024);
            made.push_back(path.string());
        }
        return made;
    }();
    return paths;
}

void files_one_at_a_time(benchmark::State& state)
{
    const auto& paths = scratch_files();
    for (auto _ : state)
        for (const auto& path : paths)
            benchmark::DoNotOptimize(file_digest(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024 * 1024);
}

void files_on_every_core(benchmark::State& state)
{
    const auto& paths = scratch_files();
    // The whole list goes into one call, which leaves the callee free to spread the files over
    // threads.
    for (auto _ : state)
        benchmark::DoNotOptimize(file_digests(paths));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024 * 1024);
}

}  // namespace

BENCHMARK(md5_ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(md5_openssl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(chunking)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(chunk_digests_alone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Wall-clock time, because the default CPU time covers the benchmark's own thread and would miss
// work done on others. Both file benchmarks use it, so their rates compare.
BENCHMARK(files_one_at_a_time)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(files_on_every_core)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

BENCHMARK_MAIN();
