#pragma once
// Who may open what the program makes, and who made or runs what it finds.
// Windows only.

#include <windows.h>

#include <string>

// A protected access list that admits Administrators and SYSTEM alone (all
// access), for what no user without those rights may open, hold or make
// first.
class AdministratorsOnly {
public:
    // `owned_by_them`: owned by Administrators too (the owner may always
    // change the list), as only a process with their rights can make it;
    // else the owner is the maker's default.
    explicit AdministratorsOnly(bool owned_by_them = false);
    ~AdministratorsOnly();
    AdministratorsOnly(const AdministratorsOnly&) = delete;
    AdministratorsOnly& operator=(const AdministratorsOnly&) = delete;

    // For creating an object or a file with it; null when it could not be made.
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }
    // Sets it on the open file `file` (opened with WRITE_DAC), in place of
    // the list it had: a file that already existed keeps its own list
    // through CreateFile.
    bool apply_to(HANDLE file) const;

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Whether the kernel object `object` is owned by Administrators or SYSTEM:
// no process without their rights made it. False when that cannot be read.
bool owned_by_administrators(HANDLE object);

// Whether the process `process_id` runs elevated (with Administrators'
// rights); false when that cannot be learnt.
bool runs_elevated(DWORD process_id);

// Gives the file at `path` the entries its folder passes on, in place of
// a protected list of its own: a build put in place is then readable by
// whoever may read the installation.
bool take_access_from_folder(const std::wstring& path);
