#pragma once
// The operating-system services the update procedure needs. os_windows.cpp
// and os_posix.cpp implement them; tests substitute their own.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy_choice.h"

// How a self-test run of a program ended.
struct SelfTestRun {
    enum class End {
        exited,
        // It could not be started for now (a sharing violation, access
        // denied: another program holds its file): nothing is known of it.
        not_started,
        // It is no program this system can run (another machine's, or not
        // one at all).
        not_a_program,
        too_slow,
    };
    End end = End::not_started;
    // With `exited`: its exit code.
    unsigned long exit_code = 0;
    // With `not_started` and `not_a_program`: why, in the system's words.
    std::string why;
    // What it wrote to its standard output (the first 4 KiB).
    std::string answer;
};

struct OsServices {
    // The operating system's major version, or nothing when it cannot be learnt.
    std::function<std::optional<unsigned long>()> major_version;
    // Starts `program` (a path relative to the current directory, started
    // by its absolute path) with `working_dir` as its working directory,
    // without waiting for it. False when it could not be started, and why
    // (the system's words) in `why`.
    std::function<bool(const std::string& program, const std::string& working_dir, std::string& why)> start_process;
    // Tells the user about an error and returns once they have acknowledged it.
    std::function<void(const std::string& text, const std::string& caption)> show_error;
    // The proxy the user's settings give for `url`; nothing when the
    // platform has no such settings (libcurl's own defaults, the proxy
    // environment variables, then hold). May be left empty.
    std::function<std::optional<ProxySetting>(const std::string& url)> proxy_for;
    // Runs the program at `program` (relative to the current directory)
    // with the one argument "--self-test" and `request` on its standard
    // input, without a window or any other of our handles, and waits for
    // it at most `limit_ms`, ending it then. May be left empty where no
    // build can be tried (the program then never replaces itself).
    std::function<SelfTestRun(const std::string& program, const std::string& request, long limit_ms)> self_test;
    // Starts the tested build at `program` (relative to the current
    // directory, named as run_name() names it) to take the place of the
    // running exe once this process has ended; false, and why in `why`,
    // when it could not be started. Left empty where a running exe may be
    // replaced: the run then replaces it itself (replace_file).
    std::function<bool(const std::string& program, std::string& why)> hand_over;
};

// The services of the platform the program runs on.
const OsServices& system_os();

// What a file is and how it last changed, learnt without reading it: if
// all of it is the same at a later start, nobody has written the file in
// between without setting it all back. Times are nanoseconds since 1970.
struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t last_write = 0;
    // The last change of the file or its attributes, which no program can
    // set; 0 where the volume keeps none (FAT).
    std::int64_t change = 0;
    // The inode and device; on Windows the file index and volume serial.
    std::uint64_t file_id = 0;
    std::uint64_t volume = 0;

    bool operator==(const FileIdentity& other) const
    {
        return size == other.size && last_write == other.last_write && change == other.change &&
               file_id == other.file_id && volume == other.volume;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the regular file at `path`; nothing when there is none or
// it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

// Moves the file `from` over `to` in one step: a reader of `to` sees either
// the old file or the new one, never a mix or nothing. False on failure, in
// which case `to` is unchanged.
bool replace_file(const std::string& from, const std::string& to);

// Renames the file `from` to `to`, which must not exist yet, and makes the
// change durable (written through). False on failure; nothing is changed
// then.
bool rename_file(const std::string& from, const std::string& to);

// The file name of the running program's exe (in the folder it was started
// from); none when it cannot be learnt.
std::optional<std::string> own_program_name();

// Whether the file at `path` may be replaced now: it does not exist, or it
// is a file we can open for writing (another program holding it locked
// would make the final rename fail after a wasted download) that is not
// marked read-only (the Windows attribute, which binds administrators too;
// Wine, running as root, would not refuse the write by itself). A file
// that does not exist costs one look, as on a fresh installation.
bool may_replace(const std::string& path);

// Whether the file at `path` is marked read-only: on Windows its attribute,
// which a rename over it meets even for administrators; elsewhere no write
// permission for anyone. False for a file that cannot be looked at.
bool marked_read_only(const std::string& path);

// Whether another program holds the file at `path` open so that it can be
// neither renamed nor removed: on Windows, opened without sharing its
// deletion (a new build holds its own file so while it takes the exe's
// place; a running exe alone still lets itself be renamed). False where
// files have no such sharing, and for a file that is not there.
bool held_against_renaming(const std::string& path);

struct FileClose {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// An open C stream; null when the file could not be opened.
using FileHandle = std::unique_ptr<std::FILE, FileClose>;

// Opens the file at `path` (bytes as local_path.h reads them) with a
// std::fopen mode. Null when it cannot be opened or named.
FileHandle open_file(const std::string& path, const char* mode);

// Who may open a file this run makes.
enum class FileAccess {
    // Whoever the folder it is in admits.
    as_the_folder_gives,
    // Administrators and SYSTEM alone (elsewhere than on Windows: its
    // owner alone), so that no other user can hold it open or read it
    // before it is put in place: a new build of the program.
    administrators_only,
};

// Opens a file this run writes ("wb", "w+b" or "r+b") so that nobody else
// can write it while it is open: on Windows no write sharing (another
// program's open fails, before a "w" mode could empty the file), elsewhere
// an advisory lock that every such open respects. With a "w" mode, `access`
// says who may open the file. Null when it cannot be opened or another
// writer has it.
FileHandle open_exclusive(const std::string& path, const char* mode,
                          FileAccess access = FileAccess::as_the_folder_gives);

// Moves a stream's position to `offset` bytes from its start, beyond the
// 2 GiB that long offsets reach on Windows. False on failure.
bool seek_file(std::FILE* file, std::uint64_t offset);

// Lets the calling thread (one that does bulk work: reading, digesting and
// copying large files) yield the processor, and on Windows the disk, to the
// others, for the rest of its life.
void lower_this_thread_priority() noexcept;

// Whether the file operation that has just failed (a write, flush or close)
// failed for lack of space on its volume (or over the user's quota). Ask at
// once, before another call changes what the system remembers.
bool failed_for_lack_of_space();

// The bytes this process may still write to the volume that holds
// `folder`; nothing when that cannot be learnt.
std::optional<std::uint64_t> free_space(const std::string& folder);
// free_space() of the folder that holds (or will hold) the file at `path`.
std::optional<std::uint64_t> free_space_beside(const std::string& path);

// How putting a written file in place ended.
enum class Commit { done, no_space, failed };

// Puts the file written as `file` at `temporary` in place of `target`: its
// buffer flushed, made durable on the disk (flush_to_disk), closed, then
// renamed over the target in one step (replace_file), so that a power cut
// just after cannot leave a renamed but empty or torn file. `file` is
// closed whatever happens; on failure `target` is unchanged and the
// temporary file is left for the caller.
Commit commit_file(FileHandle& file, const std::string& temporary, const std::string& target);

// The bytes of the file at `path`, when it can be read and holds at most
// `max_bytes`.
std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes);

// Writes `text` as the file at `path` whole: into a temporary file beside
// it, renamed over it, so that a reader or a kill finds the old file or the
// new one. `durable` puts it in place by commit_file(), so that a power cut
// does too; without it a power cut may leave the new name with what the
// disk held before, for files that are only a cache and are checked when
// read. False when it could not be written; the old file then stays.
bool write_whole_file(const std::string& path, const std::string& text, bool durable = true);

// Removes the file at `path` if it is there; quiet about every failure
// (what cannot be removed now is a leftover the next run sees).
void remove_quietly(const std::string& path) noexcept;
void remove_quietly(const std::filesystem::path& path) noexcept;

// Starts writing out to the disk, without waiting for it, what the system
// holds of the first `bytes` of `file` (already past its buffer), so that a
// flush_to_disk() of a large file at its end has little left to do. Does
// nothing where the system has no such call.
void start_writeback(std::FILE* file, std::uint64_t bytes);

// Makes what was written to `file` (its buffer already flushed) durable:
// on the disk, not only in the system's cache, so that a power cut after a
// later rename cannot leave the renamed file empty or torn. True also where
// the filesystem has nothing to flush.
bool flush_to_disk(std::FILE* file);
