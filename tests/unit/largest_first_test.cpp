/*
 * Checks that digesting a list of files together gives the same results, in the same order, as
 * digesting them singly, and that the scheduler behind such work keeps its promises. The scheduler
 * takes a list of sizes, a number of jobs and a callback that receives an item's index. Order is
 * checked with one job, where it is predictable, while runs on several threads count calls or
 * record them under a lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest/file_digest.h"
#include "digest/largest_first.h"
#include "scratch_dir.h"

namespace {

// Digesting many files at once must give, file by file and in the same
// order, what digesting them one at a time gives: sizes around the read
// chunk, empty and missing files, and the empty path of an unsafe name.
TEST(FileDigests, MatchDigestingOneAtATimeInTheSameOrder)
{
    const ScratchDir dir;
    const std::vector<std::pair<std::string, std::size_t>> made = {
        {"small", 1},          {"chunk-1", 256 * 1024 - 1}, {"chunk", 256 * 1024}, {"chunk+1", 256 * 1024 + 1},
        {"big", 3 * 1024 * 1024 + 7}, {"empty", 0},         {"tiny", 5},
    };
    std::vector<std::string> paths;
    for (const auto& [name, size] : made) {
        // The first byte is the length of the name and later ones step by 131 modulo 256.
        // "chunk-1" and "chunk+1" have names of equal length, so their contents differ only by the
        // two bytes at the end.
        std::string content(size, '\0');
        for (std::size_t k = 0; k < size; ++k)
            content[k] = static_cast<char>((k * 131 + name.size()) & 0xff);
        write_file(dir.path() / name, content);
        paths.push_back(dir / name);
    }
    paths.push_back(dir / "missing");
    paths.push_back("");

    const std::vector<std::string> together = file_digests(paths);
    ASSERT_EQ(together.size(), paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k)
        EXPECT_EQ(together[k], paths[k].empty() ? std::string() : file_digest(paths[k])) << "file " << k;
    // Anchors the comparison to a value worked out without a file: "small" has five letters, so
    // its single byte is 0 * 131 + 5 = 5.
    EXPECT_EQ(together[0], digest_of(std::string(1, static_cast<char>(5))));
    EXPECT_EQ(together[5], "");  // empty
    EXPECT_EQ(together[7], "");  // missing
}

TEST(RunLargestFirst, RunsEveryItemOnceOnAnyNumberOfThreads)
{
    const std::vector<std::uintmax_t> sizes = {3, 9, 0, 9, 1, 700, 2, 2, 5, 4, 8, 6};
    // Covers zero jobs, which must still run the work, and 64, far more than the 12 items.
    for (const unsigned jobs : {0u, 1u, 2u, 3u, 64u}) {
        std::vector<std::atomic<int>> runs(sizes.size());
        run_largest_first(sizes, jobs, [&](std::size_t k) { ++runs[k]; });
        for (std::size_t k = 0; k < sizes.size(); ++k)
            EXPECT_EQ(runs[k].load(), 1) << "item " << k << " with " << jobs << " jobs";
    }
    run_largest_first({}, 4, [](std::size_t) { FAIL() << "no item to run"; });
}

TEST(RunLargestFirst, StartsTheBiggestFirstAndKeepsTheOrderOfEqualSizes)
{
    std::vector<std::size_t> started;
    run_largest_first({3, 9, 0, 9, 700}, 1, [&](std::size_t k) { started.push_back(k); });
    // Size 700 is item 4, the two nines are items 1 and 3 in list order, then come 3 (item 0) and
    // 0 (item 2).
    EXPECT_EQ(started, (std::vector<std::size_t>{4, 1, 3, 0, 2}));
}

// The first failure reaches the caller, and nothing starts after it.
TEST(RunLargestFirst, RethrowsTheFirstFailureAndStartsNothingAfterIt)
{
    std::vector<std::size_t> started;
    std::mutex mutex;
    const auto work = [&](std::size_t k) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            started.push_back(k);
        }
        if (k == 1)
            throw std::runtime_error("item 1");
    };
    EXPECT_THROW(run_largest_first({5, 4, 3, 2, 1}, 1, work), std::runtime_error);
    // The sizes fall, so items start in index order. Item 1 records itself before it throws, and
    // items 2 to 4 must not appear.
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1}));

    started.clear();
    try {
        run_largest_first({5, 4, 3, 2, 1}, 4, work);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "item 1");
    }
    // With four threads, other items may already be running when item 1 throws, so only the upper
    // bound is certain. Reading the list without the lock relies on the workers having ended
    // before the exception arrives.
    EXPECT_LE(started.size(), 5u);
}

}  // namespace
