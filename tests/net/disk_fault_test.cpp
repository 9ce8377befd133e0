// Downloads whose disk fails them, the way a real one does: a write that
// fails, and takes its time to (a network share, a virus scanner's hold,
// a disk that is full), and a disk slower than the line (failing_writes.h
// chooses one download's temporary file). The failing file fails alone,
// honestly, and leaves nothing behind; the others arrive. (Built with
// ThreadSanitizer, the slow failure also gives the download's other tasks
// time to run beside it.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "failing_writes.h"
#include "installation_test.h"
#include "names/safe_name.h"
#include "transfer/curl_handles.h"
#include "transfer/file_job.h"
#include "transfer/transfer_session.h"

namespace {

namespace fs = std::filesystem;

// What the process holds in memory now (Linux).
std::uint64_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    std::uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

class DiskFault : public InstallationTest {
protected:
    DiskFault()
    {
        unsigned seed = 11;
        for (const auto& [name, size] : {std::pair<std::string, std::size_t>{"a.bin", 3 * 1024 * 1024},
                                         {"failing.bin", 3 * 1024 * 1024 + 17},
                                         {"small.bin", 10 * 1024}}) {
            files[name] = random_bytes(size, seed++);
            write_file(served.path() / folder / name, files[name]);
        }
        fs::create_directory("plugins");
        write_file("plugins/failing.bin", "the old version");
    }

    ~DiskFault() override { set_failing_writes({}); }

    std::string partial_of(const std::string& name) const
    {
        return (fs::canonical("plugins") / (name + std::string(partial_suffix))).string();
    }

    // Every file at once; with `known_size` (each file's size, as a signed
    // manifest gives it) each waits for its slot, as a group's files do.
    std::map<std::string, DownloadOutcome> fetch_all(const LoopbackServer& server,
                                                     std::optional<std::uint64_t> known_size = std::nullopt)
    {
        std::map<std::string, DownloadOutcome> outcomes;
        const CurlGlobal curl;
        TransferSession session(test_server_settings(server.base_url()));
        for (const auto& [name, bytes] : files) {
            if (known_size)
                session.wait_until([&] { return session.has_slot(known_size); });
            DownloadRequest request{server.base_url() + folder + name, "plugins/" + name, digest_of(bytes),
                                    std::nullopt};
            session.submit(make_file_job(std::move(request)),
                           [&outcomes, name = name](const DownloadOutcome& outcome) { outcomes[name] = outcome; },
                           known_size);
        }
        session.wait_all();
        return outcomes;
    }

    const std::string folder = "download/win10/plugins/";
    std::map<std::string, std::string> files;
};

TEST_F(DiskFault, AWriteThatFailsSlowlyFailsItsFileAloneAndLeavesNothing)
{
    struct Case {
        const char* what;
        int error;
        const char* failure;
        bool no_space;
    };
    for (const Case& fault : {Case{"an I/O error", EIO, "the temporary file could not be written", false},
                              Case{"a full disk", ENOSPC, "not enough disk space", true}}) {
        SCOPED_TRACE(fault.what);
        // Past the first MiB, so that its resume record was written too.
        FailingWrites writes;
        writes.path = partial_of("failing.bin");
        writes.fail_from = 1536 * 1024;
        writes.error = fault.error;
        writes.failing_takes = std::chrono::milliseconds(40);
        set_failing_writes(writes);
        const NginxServer server(served.path());
        const auto outcomes = fetch_all(server);

        ASSERT_EQ(outcomes.size(), files.size());
        for (const auto& [name, outcome] : outcomes) {
            SCOPED_TRACE(name);
            if (name != "failing.bin") {
                EXPECT_TRUE(outcome.updated) << outcome.failure;
                EXPECT_EQ(read_file("plugins/" + name), files[name]);
                continue;
            }
            EXPECT_FALSE(outcome.updated);
            EXPECT_EQ(outcome.failure, fault.failure);
            EXPECT_EQ(outcome.no_space, fault.no_space);
            EXPECT_FALSE(outcome.server_fault);
            EXPECT_FALSE(outcome.kept);
        }
        EXPECT_GT(failed_writes(), 0);
        EXPECT_EQ(read_file("plugins/failing.bin"), "the old version");
        EXPECT_TRUE(download_leftovers(install.path()).empty());
        for (const auto& [name, bytes] : files)
            if (name != "failing.bin")
                fs::remove("plugins/" + name);
    }
}

// A disk slower than the line: the download's share of blocks fills, its
// answer pauses until the disk catches up, and so on to its end; every
// byte arrives, and the other downloads beside it are not held up.
TEST_F(DiskFault, ADiskSlowerThanTheLinePausesTheDownloadUntilItsLastByte)
{
    files["failing.bin"] = random_bytes(12 * 1024 * 1024 + 3, 21);
    write_file(served.path() / folder / "failing.bin", files["failing.bin"]);
    FailingWrites writes;
    writes.path = partial_of("failing.bin");
    writes.each_write_takes = std::chrono::microseconds(2000);
    set_failing_writes(writes);
    const NginxServer server(served.path());
    const auto outcomes = fetch_all(server);

    ASSERT_EQ(outcomes.size(), files.size());
    for (const auto& [name, outcome] : outcomes) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(outcome.updated) << outcome.failure;
        EXPECT_EQ(read_file("plugins/" + name), files[name]);
    }
    EXPECT_TRUE(download_leftovers(install.path()).empty());
}

// Many large downloads over HTTP/2 and a disk slower than the line for all
// of them: every download is paused again and again, and libcurl goes on
// reading what each paused stream was granted (a window of 32 MiB, and
// another on each resume) into memory of its own. What the process holds
// stays within what the downloads it lets fly at once may leave there,
// however many wait.
TEST_F(DiskFault, ManyLargeDownloadsOnASlowDiskHoldBoundedMemory)
{
    constexpr std::size_t count = 8;
    constexpr std::size_t size = 40 * 1024 * 1024;
    files.clear();
    for (std::size_t k = 0; k < count; ++k) {
        const std::string name = "large" + std::to_string(k) + ".bin";
        files[name] = random_bytes(size, static_cast<unsigned>(40 + k));
        write_file(served.path() / folder / name, files[name]);
    }
    FailingWrites writes;
    writes.path = fs::canonical("plugins").string() + "/";
    writes.each_write_takes = std::chrono::microseconds(5000);
    set_failing_writes(writes);
    const NginxServer server(served.path());

    std::atomic<bool> done{false};
    const std::uint64_t before = resident_bytes();
    std::uint64_t most = before;
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most, resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto outcomes = fetch_all(server, size);
    done = true;
    sampler.join();

    ASSERT_EQ(outcomes.size(), files.size());
    for (const auto& [name, outcome] : outcomes) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(outcome.updated) << outcome.failure;
        EXPECT_EQ(read_file("plugins/" + name), files[name]);
    }
    EXPECT_FALSE(writes_by_thread().empty());
    // Freed memory is held back for a while by the sanitizers; what is
    // measured there is not what the program holds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The share of 96 MiB (two of these at once) and the downloads' own
    // blocks: well under what all eight at once could leave.
    EXPECT_LT(most - before, std::uint64_t{128} * 1024 * 1024) << "grew by " << (most - before) / 1024 / 1024 << " MiB";
#endif
}

}  // namespace
