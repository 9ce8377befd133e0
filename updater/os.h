#pragma once
// The operating-system services the update procedure needs. os_windows.cpp
// and os_posix.cpp implement them; tests substitute their own.

#include <functional>
#include <optional>
#include <string>

struct OsServices {
    // The operating system's major version, or nothing when it cannot be learnt.
    std::function<std::optional<unsigned long>()> major_version;
    // Starts `program` (a path relative to the current directory) with
    // `working_dir` as its working directory, without waiting for it.
    // False when it could not be started.
    std::function<bool(const std::string& program, const std::string& working_dir)> start_process;
    // Tells the user about an error and returns once they have acknowledged it.
    std::function<void(const std::string& text, const std::string& caption)> show_error;
};

// The services of the platform the program runs on.
const OsServices& system_os();

// Moves the file `from` over `to` in one step: a reader of `to` sees either
// the old file or the new one, never a mix or nothing. False on failure, in
// which case `to` is unchanged.
bool replace_file(const std::string& from, const std::string& to);

// True when the file at `path` is marked read-only by the platform (the
// Windows attribute, which binds administrators too). Elsewhere there is no
// such mark: file permissions decide when the file is opened.
bool marked_read_only(const std::string& path);
