// Downloads whose disk fails them, the way a real one does: a write that
// fails, and takes its time to (a network share, a virus scanner's hold,
// a disk that is full). The test wraps the C library's fwrite at link
// time, so that writes to the temporary file of one chosen download fail
// once so many of its bytes are in; nothing else is touched. The failing
// file fails alone, honestly, and leaves nothing behind; the others
// arrive. (Built with ThreadSanitizer, the slow failure also gives the
// download's other tasks time to run beside it.)

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "installation_test.h"
#include "names/safe_name.h"
#include "transfer/curl_handles.h"
#include "transfer/file_job.h"
#include "transfer/transfer_session.h"

namespace {

namespace fs = std::filesystem;

// What the wrapped fwrite does to the chosen file: set before a session
// starts, read by the workers.
struct FailingWrites {
    std::string path;  // the temporary file's absolute path; empty: none fails
    std::uint64_t fail_after = 0;
    int error = EIO;
    std::chrono::milliseconds delay{0};
    // Every write that does not fail takes this long.
    std::chrono::microseconds slow{0};
};
FailingWrites failing;
std::mutex written_mutex;
std::uint64_t written_to_failing = 0;

std::string path_of(std::FILE* file)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
    char target[4096];
    const ssize_t size = readlink(link, target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

extern "C" std::size_t __real_fwrite(const void*, std::size_t, std::size_t, std::FILE*);
extern "C" std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* file)
{
    if (!failing.path.empty() && file != stdout && file != stderr && path_of(file) == failing.path) {
        bool fail = false;
        {
            const std::lock_guard<std::mutex> lock(written_mutex);
            fail = written_to_failing + size * count > failing.fail_after;
            if (!fail)
                written_to_failing += size * count;
        }
        if (fail) {
            std::this_thread::sleep_for(failing.delay);
            errno = failing.error;
            return 0;
        }
        std::this_thread::sleep_for(failing.slow);
    }
    return __real_fwrite(data, size, count, file);
}

namespace {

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

    ~DiskFault() override
    {
        failing = FailingWrites{};
        written_to_failing = 0;
    }

    std::map<std::string, DownloadOutcome> fetch_all(const LoopbackServer& server)
    {
        std::map<std::string, DownloadOutcome> outcomes;
        const CurlGlobal curl;
        TransferSession session(test_server_settings(server.base_url()));
        for (const auto& [name, bytes] : files) {
            DownloadRequest request{server.base_url() + folder + name, "plugins/" + name, digest_of(bytes),
                                    std::nullopt};
            session.submit(make_file_job(std::move(request)),
                           [&outcomes, name = name](const DownloadOutcome& outcome) { outcomes[name] = outcome; });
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
        failing.path = (fs::canonical("plugins") / ("failing.bin" + std::string(partial_suffix))).string();
        failing.fail_after = 1536 * 1024;
        failing.error = fault.error;
        failing.delay = std::chrono::milliseconds(40);
        written_to_failing = 0;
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
    failing.path = (fs::canonical("plugins") / ("failing.bin" + std::string(partial_suffix))).string();
    failing.fail_after = std::uint64_t(1) << 40;
    failing.slow = std::chrono::microseconds(2000);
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

}  // namespace
