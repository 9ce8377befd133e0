/*
 * Each wrapped fwrite is matched to the chosen path through the file's descriptor, then counted,
 * delayed, and either refused or handed to the real fwrite. The choice and both counts share one
 * mutex, because writes may come from several threads. Setting a new choice resets the counts
 * under that same lock.
 */
#include "failing_writes.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sys/types.h>

namespace {

std::mutex mutex;
FailingWrites chosen;
std::map<std::thread::id, int> writers;
int failed = 0;

// Asks the kernel which path the open descriptor has; readlink adds no terminator, so its returned
// length bounds the string. Failure gives an empty string, which matches no choice.
std::string path_of(std::FILE* file)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
    char target[4096];
    const ssize_t size = readlink(link, target, sizeof target - 1);
    return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

void set_failing_writes(const FailingWrites& writes)
{
    const std::lock_guard<std::mutex> lock(mutex);
    chosen = writes;
    writers.clear();
    failed = 0;
}

std::map<std::thread::id, int> writes_by_thread()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return writers;
}

int failed_writes()
{
    const std::lock_guard<std::mutex> lock(mutex);
    return failed;
}

extern "C" std::size_t __real_fwrite(const void*, std::size_t, std::size_t, std::FILE*);
extern "C" std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* file)
{
    if (file == stdout || file == stderr)
        return __real_fwrite(data, size, count, file);
    bool fail = false;
    std::chrono::microseconds takes{0};
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Must come before back() below, which is undefined on an empty string.
        if (chosen.path.empty())
            return __real_fwrite(data, size, count, file);
        const std::string path = path_of(file);
        const bool in_folder = chosen.path.back() == '/' && path.compare(0, chosen.path.size(), chosen.path) == 0;
        if (path != chosen.path && !in_folder)
            return __real_fwrite(data, size, count, file);
        ++writers[std::this_thread::get_id()];
        const off_t at = ftello(file);
        const auto position = static_cast<std::uint64_t>(at < 0 ? 0 : at);
        // Only the start counts: with fail_from 1000, a 100-byte write at 950 succeeds.
        fail = position >= chosen.fail_from && position < chosen.fail_before && failed < chosen.failures;
        if (fail)
            ++failed;
        takes = fail ? std::chrono::microseconds(chosen.failing_takes) : chosen.each_write_takes;
    }
    // Sleeps with the mutex released, so other threads' writes go on meanwhile.
    std::this_thread::sleep_for(takes);
    if (fail) {
        errno = chosen.error;
        return 0;
    }
    return __real_fwrite(data, size, count, file);
}
