#pragma once
// The installation the program belongs to: the folder its own exe is in,
// whatever folder it was started from, and one run of it at a time.

#include <windows.h>

#include <string>

// The folder of the running exe, as the file system names it (long names,
// links resolved where Windows can); empty when it cannot be learnt.
std::wstring installation_folder();

// Makes `folder` the working folder, so that every path of the update
// (files/, plugins/, the launcher, the log) is taken from the installation
// and never from the folder a shortcut, a task or a prompt started us in.
bool enter_installation_folder(const std::wstring& folder);

// Held while this run updates its installation: a second start of the same
// installation finds it taken. Named after the folder (case as Windows
// compares it), across the users of the machine where Windows allows, and
// open to Administrators and SYSTEM alone. A lock of that name that a
// process without their rights made first (the name is a hash of a known
// path) is not taken for a run of ours: it would keep every start from
// updating.
class InstallationLock {
public:
    explicit InstallationLock(const std::wstring& folder);
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // False when another run of this installation holds it.
    bool held() const { return held_; }
    // A process without Administrators' rights made the lock first: this
    // run takes this session's lock in its place, or where a stranger made
    // that one too, goes on as if it held one.
    bool taken_by_a_stranger() const { return stranger_; }
    // Whether this run holds a lock object at all (this session's only,
    // when a stranger made the global one).
    bool has_a_lock_object() const { return mutex_ != nullptr; }

private:
    HANDLE mutex_ = nullptr;
    bool held_ = false;
    bool stranger_ = false;
};

// What a second start found of the run that holds the installation.
enum class RunningInstance {
    // Its splash window, now brought to the front.
    shown,
    // Its splash window hidden: that run has started its launcher and goes
    // on out of sight (putting a new build of the program in place).
    out_of_sight,
    // No window (yet): the run is starting, or shows none.
    no_window,
};

// Brings the splash window of the run that holds the installation to the
// front, where there is one and it is on screen: a window of an elevated
// run of this very exe (any other process may make a window of our class,
// and a new build beside it, testing itself, makes one too).
RunningInstance show_running_instance();
