#pragma once
// A disk that fails one file's writes, the way a real one does, without
// root or a small volume: the tests that link this wrap the C library's
// fwrite at link time (-Wl,--wrap=fwrite), and writes to the one chosen
// file can be made to fail (once, or from a position on) and to take
// their time; every write to it is counted by the thread that made it.
// Set before a session starts and read back after it has ended.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <thread>

struct FailingWrites {
    // The chosen file's absolute path, as the system names it (no
    // symbolic links), or a folder's ending in '/': every file in it
    // and in its subfolders;
    // empty: no file is chosen.
    std::string path;
    // A write that starts at or past `fail_from` and before `fail_before`
    // fails, `failures` times at most; the writes after that succeed.
    std::uint64_t fail_from = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t fail_before = std::numeric_limits<std::uint64_t>::max();
    int failures = std::numeric_limits<int>::max();
    int error = EIO;
    // A failing write takes this long to fail (a share, a scanner's hold).
    std::chrono::milliseconds failing_takes{0};
    // Every other write to the file takes this long.
    std::chrono::microseconds each_write_takes{0};
};

// Chooses the file and how its writes go; forgets the counts so far.
void set_failing_writes(const FailingWrites& writes);
// The writes to the chosen file so far, by the thread that made them, and
// how many failed.
std::map<std::thread::id, int> writes_by_thread();
int failed_writes();
