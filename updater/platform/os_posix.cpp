#include "platform/os.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace {

std::optional<unsigned long> posix_major_version()
{
    utsname name{};
    if (uname(&name) != 0)
        return std::nullopt;
    char* end = nullptr;
    // Parsing stops at the first character that is no digit, so a release of "6.8.0-45" gives 6.
    // If no number is found, end stays at the start and the version counts as unknown.
    const unsigned long major = std::strtoul(name.release, &end, 10);
    if (end == name.release)
        return std::nullopt;
    return major;
}

bool posix_start_process(const std::string& program, const std::string& working_dir, std::string& why)
{
    // The program is named relative to our own working directory, as on
    // Windows; the child changes directory before it executes it.
    std::error_code error;
    const std::string absolute = std::filesystem::absolute(program, error).string();
    if (error) {
        why = error.message();
        return false;
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    int result = posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    if (result == 0) {
        // The child sees the name as it was given as its argv[0], though the file executed is
        // found by the absolute path.
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        result = posix_spawn(&pid, absolute.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The posix_spawn functions return their error number instead of setting errno, so the text
    // must come from result.
    if (result != 0)
        why = std::strerror(result);
    return result == 0;
}

void posix_show_error(const std::string& text, const std::string& caption)
{
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace

// Built once, on the first call. The entries left empty must be tested before use, since calling
// an empty std::function throws.
const OsServices& system_os()
{
    // No proxy_for: libcurl reads the proxy environment variables itself.
    // No self_test nor hand_over: the program that replaces itself is the
    // Windows one.
    static const OsServices services{posix_major_version, posix_start_process, posix_show_error, {}, {}, {}};
    return services;
}

bool replace_file(const std::string& from, const std::string& to)
{
    // rename() replaces an existing target atomically, but only within one filesystem; across two
    // it fails, so the temporary file has to lie on the target's volume.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool rename_file(const std::string& from, const std::string& to)
{
    // A second name, then the first one dropped: never over a file at `to`.
    if (link(from.c_str(), to.c_str()) != 0)
        return false;
    // If the old name cannot be dropped, the new one is taken back, so the file is not left under
    // two names.
    if (unlink(from.c_str()) != 0) {
        unlink(to.c_str());
        return false;
    }
    return true;
}

std::optional<std::string> own_program_name()
{
    std::error_code error;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return path.filename().string();
}

std::optional<FileIdentity> file_identity(const std::string& path)
{
    struct stat status {};
    // stat() follows symbolic links, so the identity is that of the file a link leads to.
    // Directories and devices have none.
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    // The seconds are widened before multiplying, so the product is computed in 64 bits: 2 s and 5
    // ns give 2000000005.
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    FileIdentity identity;
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.last_write = nanoseconds(status.st_mtim);
    identity.change = nanoseconds(status.st_ctim);
    identity.file_id = static_cast<std::uint64_t>(status.st_ino);
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    return identity;
}

bool may_replace(const std::string& path)
{
    struct stat status {};
    // lstat() looks at the name itself, so a dangling link does not count as absent; the open
    // below then fails on it and the answer is false.
    if (lstat(path.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (S_ISDIR(status.st_mode))
        return false;
    // Neither O_CREAT nor O_TRUNC is given, so the probe leaves the contents as they are.
    const int probe = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0)
        return false;
    close(probe);
    return true;
}

bool marked_read_only(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool held_against_renaming(const std::string&)
{
    return false;  // a rename here never waits on who has the file open
}

FileHandle open_file(const std::string& path, const char* mode)
{
    return FileHandle(std::fopen(path.c_str(), mode));
}

FileHandle open_exclusive(const std::string& path, const char* mode, FileAccess access)
{
    const std::string how(mode);
    const bool truncate = how[0] == 'w';
    // "wb" opens for writing alone and "w+b" for both, each creating the file if needed; "r+b"
    // opens for both but needs an existing file.
    const int flags = (how.find('+') != std::string::npos || !truncate ? O_RDWR : O_WRONLY) |
                      (truncate ? O_CREAT : 0) | O_CLOEXEC;
    // Opened without O_TRUNC: the file is emptied only once the lock is ours.
    const int fd = open(path.c_str(), flags, 0666);
    if (fd < 0)
        return nullptr;
    const bool owner_only = truncate && access == FileAccess::administrators_only;
    // LOCK_NB makes a held lock fail at once instead of waiting. fchmod() also narrows a file that
    // already existed, whose mode open() would have left alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (truncate && ftruncate(fd, 0) != 0) ||
        (owner_only && fchmod(fd, S_IRUSR | S_IWUSR) != 0)) {
        close(fd);
        return nullptr;
    }
    // fdopen() does not empty the file even with a "w" mode. On success the stream owns the
    // descriptor, and closing it releases the lock; on failure the descriptor is still ours to
    // close.
    FileHandle file(fdopen(fd, mode));
    if (!file)
        close(fd);
    return file;
}

bool seek_file(std::FILE* file, std::uint64_t offset)
{
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}


void start_writeback(std::FILE* file, std::uint64_t bytes)
{
#ifdef SYNC_FILE_RANGE_WRITE
    // Only a head start: the result is ignored, and durability still rests on flush_to_disk(). A
    // count of 0 means up to the end of the file.
    sync_file_range(fileno(file), 0, static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)bytes;
#endif
}

bool flush_to_disk(std::FILE* file)
{
    // EINVAL and ENOTSUP come from files that cannot be synced and count as success. Other errors
    // give false and stay in errno for failed_for_lack_of_space().
    return fsync(fileno(file)) == 0 || errno == EINVAL || errno == ENOTSUP;
}

void lower_this_thread_priority() noexcept
{
    // A thread's nice value is its own on Linux; raising it needs no rights.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

bool failed_for_lack_of_space()
{
    return errno == ENOSPC || errno == EDQUOT;
}

std::optional<std::uint64_t> free_space(const std::string& folder)
{
    std::error_code error;
    // An empty folder stands for the current directory, as free_space_beside() passes for a bare
    // file name.
    const auto space = std::filesystem::space(folder.empty() ? "." : folder, error);
    if (error)
        return std::nullopt;
    // available, unlike free, leaves out blocks reserved for privileged processes.
    return space.available;
}
