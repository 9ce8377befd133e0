#include "self_test.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file_holders.h"
#include "log/support_log.h"
#include "platform/windows_module.h"
#include "platform/windows_security.h"
#include "platform/windows_text.h"
#include "procedure/update_thread.h"
#include "self_update/kept_builds.h"
#include "self_update/program_swap.h"
#include "self_update/swap_steps.h"

namespace {

// The build it replaces ends as soon as it has started us; 30 s is far
// beyond that, and bounds a start by hand with another process's handle.
constexpr DWORD predecessor_limit_ms = 30'000;
// A virus scanner may hold a new exe, or the exe being replaced, for a few
// seconds at first sight: the rename is tried again meanwhile.
constexpr auto rename_limit = std::chrono::seconds(30);
constexpr auto rename_pause = std::chrono::milliseconds(100);

struct HandleClose {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleClose>;

// Whether `handle` names a process, by its object's type: the kernel tells
// that whatever the handle's rights, and builds before this one hand over a
// handle opened for SYNCHRONIZE alone, which GetProcessId cannot read.
bool names_a_process(HANDLE handle)
{
    using NtQueryObjectFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    constexpr int object_type_information = 2;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<NtQueryObjectFn>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryObject")))
                             : nullptr;
    // A UNICODE_STRING with the type's name after it; a process's is short.
    alignas(void*) unsigned char answer[512] = {};
    ULONG length = 0;
    if (!query || query(handle, object_type_information, answer, sizeof answer, &length) != 0)
        return false;
    struct CountedText {
        USHORT bytes;
        USHORT capacity;
        const wchar_t* text;
    } name{};
    std::memcpy(&name, answer, sizeof name);
    return name.text && std::wstring(name.text, name.bytes / sizeof(wchar_t)) == L"Process";
}

std::wstring file_name_of(const std::wstring& path)
{
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Our own file, held with the right to rename it and shared for reading
// alone: from now on nobody can open it without letting us rename it. A
// later start tells by this sharing that a build is taking the exe's place
// (held_against_renaming), and fetches none: builds to come must hold
// their file the same way.
OwnedHandle hold_own_file(const std::wstring& path)
{
    const auto until = std::chrono::steady_clock::now() + rename_limit;
    for (;;) {
        const HANDLE file = CreateFileW(path.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return OwnedHandle(file);
        if (std::chrono::steady_clock::now() >= until)
            return nullptr;
        std::this_thread::sleep_for(rename_pause);
    }
}

// FILE_RENAME_INFO's flags and the information class that takes them
// (Windows 10 1607 on; the headers give them only to builds for it).
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the held file over `target` (a path) in one step, replacing it.
// With `posix`, as POSIX renames do: a program that holds the old file open
// (sharing its deletion, as scanners and backup agents do) keeps reading
// the old bytes, and no longer keeps the rename from happening.
bool rename_over(HANDLE file, const std::wstring& target, bool posix)
{
    std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    if (posix) {
        // ReplaceIfExists shares its place with the flags.
        const DWORD flags = rename_replace_if_exists | rename_posix_semantics;
        std::memcpy(storage.data(), &flags, sizeof flags);
    } else {
        info->ReplaceIfExists = TRUE;
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::wmemcpy(info->FileName, target.c_str(), target.size());
    return SetFileInformationByHandle(file, posix ? file_rename_info_ex : FileRenameInfo, info,
                                      static_cast<DWORD>(storage.size())) != 0;
}

// Whether a rename with POSIX semantics failed because the system or the
// volume has none (before Windows 10 1607, FAT, many network shares; Wine),
// not because of the files.
bool posix_rename_unknown(DWORD error)
{
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_INVALID_LEVEL || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

unsigned take_place(const std::wstring& predecessor_text)
{
    swap_step_reached(SwapStep::successor_started);
    wchar_t* end = nullptr;
    const auto value = std::wcstoull(predecessor_text.c_str(), &end, 10);
    if (predecessor_text.empty() || *end != L'\0')
        return 2;
    const HANDLE predecessor = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    // Only a handle that names a process that has ended lets us go on: the
    // rename would fail anyway while the old build runs, but a start by
    // hand must not even try, and any other waitable handle (a file's is
    // signalled at once) says nothing of the build we replace.
    if (!names_a_process(predecessor) || WaitForSingleObject(predecessor, predecessor_limit_ms) != WAIT_OBJECT_0)
        return 3;
    CloseHandle(predecessor);
    swap_step_reached(SwapStep::predecessor_ended);

    const std::wstring own = running_exe_path();
    const auto slash = own.find_last_of(L"\\/");
    if (own.empty() || slash == std::wstring::npos || !SetCurrentDirectoryW(own.substr(0, slash + 1).c_str()))
        return 4;
    const std::string fresh = narrow(file_name_of(own).c_str());
    const auto target = place_of(fresh);
    if (!target)
        return 5;
    SupportLog log(support_log_path);
    const std::string build = "the new build " + fresh;
    const OwnedHandle held = hold_own_file(own);
    if (!held) {
        log.write("updater: " + build + " could not take the place of " + *target + ": its file is held by " +
                  "another program (" + error_text(GetLastError()) + "); the build there stays");
        return 6;
    }
    // It was made readable by Administrators and SYSTEM alone; at the
    // exe's path it is readable by whoever may read the installation. A
    // file that kept that list could not be started by a user without
    // Administrators' rights (not even to ask for them).
    if (!take_access_from_folder(own)) {
        log.write("updater: " + build + " could not take the place of " + *target + ": its access list could not " +
                  "be set (" + error_text(GetLastError()) + "); the build there stays");
        return 7;
    }
    swap_step_reached(SwapStep::access_reset);

    const std::wstring target_path = own.substr(0, slash + 1) + widen(*target);
    const auto until = std::chrono::steady_clock::now() + rename_limit;
    bool posix = true;
    while (!rename_over(held.get(), target_path, posix)) {
        const DWORD error = GetLastError();
        if (posix && posix_rename_unknown(error)) {
            posix = false;
            continue;
        }
        if (std::chrono::steady_clock::now() >= until) {
            // It stays beside the exe for a later start to hand over again:
            // readable by Administrators alone again, so that nobody else
            // can hold it open to keep it out.
            const bool restricted = AdministratorsOnly().apply_to(held.get());
            log.write("updater: " + build + " could not take the place of " + *target + " (" + error_text(error) +
                      "; " + holders_of(target_path) + "); the build there stays, and a later start hands this one " +
                      "over again or fetches it anew" +
                      (restricted ? "" : " (its access list could not be narrowed again)"));
            return 8;
        }
        std::this_thread::sleep_for(rename_pause);
    }
    swap_step_reached(SwapStep::renamed);
    // The record of the hand-over names a file that is no more.
    DeleteFileW(widen(handed_over_path).c_str());
    log.write("updater: " + build + " is in place for the next start: it took the place of " + *target +
              " in one rename");
    return 0;
}
