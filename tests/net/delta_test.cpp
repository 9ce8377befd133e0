// Large changed files rebuilt from the chunks already installed plus Range
// requests for the rest, against nginx serving a tree published with chunk
// indexes; and every doubt ending in the whole-file download.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delta/content_chunks.h"
#include "failing_writes.h"
#include "installation_test.h"
#include "procedure/updater.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "names/safe_name.h"
#include "servers.h"

namespace {

namespace fs = std::filesystem;

const std::string file_path = "/download/win10/plugins/big.dat";

// `bytes` with the byte at `at` changed.
std::string with_byte_flipped(std::string bytes, std::size_t at)
{
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x55);
    return bytes;
}

class Delta : public InstallationTest {
protected:
    static constexpr std::size_t size = 8 * 1024 * 1024;
    const std::string old_content = random_bytes(size, 1);
    ScratchDir release;
    OsServices os;

    Delta()
    {
        os.major_version = [] { return std::optional<unsigned long>(10); };
        write_file("plugins/big.dat", old_content);
        write_file(release / "files/launcher.exe", "launcher");
    }
    ~Delta() override { set_failing_writes({}); }

    // The temporary file the rebuild (and the whole-file download) is
    // built in, as the system names it.
    static std::string partial_path()
    {
        return (fs::canonical("plugins") / ("big.dat" + std::string(partial_suffix))).string();
    }

    // The offset of the chunk of `content`'s index that holds byte `at`.
    std::uint64_t chunk_holding(const std::string& content, std::uint64_t at) const
    {
        const ChunkIndex index = decode_chunk_index(read_file(index_path(content))).value();
        for (const Chunk& chunk : index.chunks)
            if (chunk.offset + chunk.length > at)
                return chunk.offset;
        return 0;
    }

    void publish(const std::string& content, bool objects = false)
    {
        write_file(release / "plugins/big.dat", content);
        fs::remove_all(served.path());
        fs::create_directories(served.path());
        publish_tree(scan_release(release.path(), {}), served.path(), {"win10"},
                     {2, PublishMode::copy, nullptr, true, objects});
    }

    fs::path index_path(const std::string& content) const
    {
        return served.path() / "chunks" / (digest_of(content) + ".idx");
    }

    Updater::Outcome sync(const std::string& base_url)
    {
        Updater updater(test_server_settings(base_url), status, os);
        updater.sync_group("plugins", "plugins/");
        return updater.outcome();
    }

    // Body bytes nginx sent for the file and its index, and whether the
    // file went whole (a request without a range).
    struct Fetched {
        std::uint64_t bytes = 0;
        bool whole = false;
    };
    static Fetched fetched(const NginxServer& server)
    {
        Fetched result;
        for (const auto& request : server.served(2)) {
            if (request.path == file_path || request.path.rfind("/chunks/", 0) == 0)
                result.bytes += request.body_bytes;
            if (request.path == file_path && request.range == "-")
                result.whole = true;
        }
        return result;
    }
};

// The shapes of change: what arrives is the new file byte for byte, and
// what was fetched is a small share of it.
TEST_F(Delta, OnlyTheChangedChunksAreFetched)
{
    struct Shape {
        const char* what;
        std::function<std::string(std::string)> change;
        double max_share;  // of the file's size, index included
    };
    const std::vector<Shape> shapes = {
        {"one byte changed", [](const std::string& s) { return with_byte_flipped(s, size / 2); }, 0.05},
        {"1 KiB inserted near the start", [](std::string s) { return s.insert(1000, random_bytes(1024, 7)); }, 0.05},
        {"a few chunks changed here and there", [](std::string s) {
             for (std::size_t at : {size / 7, size / 3, size * 5 / 6})
                 s.replace(at, 100, random_bytes(100, static_cast<unsigned>(at)));
             return s;
         },
         0.15},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.what);
        write_file("plugins/big.dat", old_content);
        const std::string new_content = shape.change(old_content);
        publish(new_content);
        NginxServer server(served.path());
        EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
        EXPECT_EQ(read_file("plugins/big.dat"), new_content);
        const Fetched got = fetched(server);
        EXPECT_FALSE(got.whole);
        EXPECT_GT(got.bytes, 0u);
        EXPECT_LT(static_cast<double>(got.bytes), shape.max_share * static_cast<double>(size)) << got.bytes;
    }
}

// In a tree with objects the ranges come from the file's object, which a
// cache may have kept whole from an earlier client.
TEST_F(Delta, ATreeWithObjectsGivesTheRangesFromTheObject)
{
    const std::string new_content = with_byte_flipped(old_content, size / 2);
    publish(new_content, true);
    NginxServer server(served.path());
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file("plugins/big.dat"), new_content);
    std::uint64_t object_bytes = 0;
    for (const auto& request : server.served(3)) {
        EXPECT_NE(request.path, file_path);
        if (request.path == "/objects/" + digest_of(new_content)) {
            EXPECT_NE(request.range, "-");
            object_bytes += request.body_bytes;
        }
    }
    EXPECT_GT(object_bytes, 0u);
    EXPECT_LT(object_bytes, size / 20);
}

// Every doubt ends in the whole-file download of today, which then gives
// the right file.
TEST_F(Delta, AnyDoubtFallsBackToTheWholeFile)
{
    const std::string new_content = with_byte_flipped(old_content, size / 2);
    struct Doubt {
        const char* what;
        std::function<void()> spoil;
    };
    const std::vector<Doubt> doubts = {
        {"no index", [&] { fs::remove_all(served.path() / "chunks"); }},
        {"a malformed index", [&] { write_file(index_path(new_content), "TSLCHNK1 but not much else"); }},
        {"a chunk whose bytes are not what the index says", [&] {
             // The index's digest of the changed chunk, altered: the bytes
             // fetched for it no longer match.
             std::string index = read_file(index_path(new_content));
             const auto decoded = decode_chunk_index(index).value();
             std::size_t changed = 0;
             while (decoded.chunks[changed].offset + decoded.chunks[changed].length <= size / 2)
                 ++changed;
             index[8 + 12 + 8 + 4 + changed * 28 + 12] ^= 1;
             write_file(index_path(new_content), index);
         }},
        {"an index that lies: the old file's chunks, whose result fails the MD5", [&] {
             ChunkIndex lie;
             lie.file_size = size;
             Chunker chunker([&](const Chunk& chunk) { lie.chunks.push_back(chunk); });
             chunker.update(reinterpret_cast<const std::uint8_t*>(old_content.data()), old_content.size());
             chunker.finish();
             write_file(index_path(new_content), encode_chunk_index(lie));
         }},
    };
    for (const auto& doubt : doubts) {
        SCOPED_TRACE(doubt.what);
        write_file("plugins/big.dat", old_content);
        publish(new_content);
        doubt.spoil();
        NginxServer server(served.path());
        EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
        EXPECT_EQ(read_file("plugins/big.dat"), new_content);
        EXPECT_TRUE(fetched(server).whole);
        for (const auto& entry : fs::directory_iterator("plugins"))
            EXPECT_EQ(entry.path().filename(), "big.dat");
    }
}

// A server that answers a Range request with the whole file: the delta is
// abandoned for the whole-file download. Nothing in common: no ranges at
// all (the plan would fetch nearly everything).
TEST_F(Delta, ServersThatIgnoreRangesAndFilesWithNothingInCommonGoWhole)
{
    const std::string new_content = with_byte_flipped(old_content, size / 2);
    publish(new_content);
    {
        FaultServer ignoring(served.path(), {{file_path, {{"action", "ignore_range"}}}});
        EXPECT_EQ(sync(ignoring.base_url()), Updater::Outcome::updated);
        EXPECT_EQ(read_file("plugins/big.dat"), new_content);
        EXPECT_THAT(ignoring.ranges(), ::testing::SizeIs(::testing::Ge(1u)));
    }

    write_file("plugins/big.dat", old_content);
    const std::string unrelated = random_bytes(size, 99);
    publish(unrelated);
    NginxServer server(served.path());
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file("plugins/big.dat"), unrelated);
    std::size_t ranged = 0;
    for (const auto& request : server.served(3))
        ranged += request.range != "-";
    EXPECT_EQ(ranged, 0u);
    EXPECT_TRUE(fetched(server).whole);
}

// A tree published without chunk indexes is asked for none.
TEST_F(Delta, ATreeWithoutIndexesIsAskedForNone)
{
    const std::string new_content = with_byte_flipped(old_content, 10);
    write_file(release / "plugins/big.dat", new_content);
    publish_tree(scan_release(release.path(), {}), served.path(), {"win10"}, {2});
    NginxServer server(served.path());
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_THAT(server.requests(2), ::testing::ElementsAre("/files/win10/", file_path));
}

// What the rebuild writes (the chunks copied from the installed file, the
// fetched ones) is written off the loop: nothing from the transfers'
// thread, which here is the test's own.
TEST_F(Delta, ARebuildWritesNothingOnTheLoopsThread)
{
    const std::string new_content = with_byte_flipped(old_content, size / 2);
    publish(new_content);
    FailingWrites watched;
    watched.path = partial_path();
    set_failing_writes(watched);
    NginxServer server(served.path());
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file("plugins/big.dat"), new_content);
    EXPECT_FALSE(fetched(server).whole);
    const auto writes = writes_by_thread();
    EXPECT_FALSE(writes.empty());
    EXPECT_EQ(writes.count(std::this_thread::get_id()), 0u);
}

// A write of the rebuild fails, once (a copied chunk's, a fetched one's):
// the rebuild is given up for the whole-file download, which builds in the
// same temporary file and gives the right file; nothing is left behind.
TEST_F(Delta, AWriteThatFailsInTheRebuildFallsBackToTheWholeFile)
{
    const std::string new_content = with_byte_flipped(old_content, size / 2);
    publish(new_content);
    struct Fault {
        const char* what;
        std::uint64_t at;
    };
    for (const Fault& fault : {Fault{"a copied chunk", 0}, Fault{"a fetched chunk", chunk_holding(new_content, size / 2)}}) {
        SCOPED_TRACE(fault.what);
        write_file("plugins/big.dat", old_content);
        FailingWrites writes;
        writes.path = partial_path();
        writes.fail_from = fault.at;
        writes.fail_before = fault.at + 1;
        writes.failures = 1;
        set_failing_writes(writes);
        NginxServer server(served.path());
        EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
        EXPECT_EQ(failed_writes(), 1);
        EXPECT_EQ(read_file("plugins/big.dat"), new_content);
        EXPECT_TRUE(fetched(server).whole);
        for (const auto& entry : fs::directory_iterator("plugins"))
            EXPECT_EQ(entry.path().filename(), "big.dat");
    }
}

// A disk slower than the line under a rebuild that fetches more than its
// share of memory (every other MiB of 24 MiB changed): the ranges pause
// while the chunks wait for the disk and go on, and the rebuild ends as a
// delta with the right file.
TEST_F(Delta, ARebuildSlowerThanTheLinePausesItsRangesAndEndsWhole)
{
    const std::string old_big = random_bytes(24 * 1024 * 1024, 5);
    std::string new_big = old_big;
    for (std::size_t at = 0; at < new_big.size(); at += 2 * 1024 * 1024)
        new_big.replace(at, 1024 * 1024, random_bytes(1024 * 1024, static_cast<unsigned>(at / 1024)));
    write_file("plugins/big.dat", old_big);
    publish(new_big);
    FailingWrites writes;
    writes.path = partial_path();
    writes.each_write_takes = std::chrono::microseconds(1500);
    set_failing_writes(writes);
    NginxServer server(served.path());
    EXPECT_EQ(sync(server.base_url()), Updater::Outcome::updated);
    EXPECT_EQ(read_file("plugins/big.dat"), new_big);
    EXPECT_FALSE(fetched(server).whole);
}

}  // namespace
