#include "installation.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/windows_module.h"
#include "platform/windows_security.h"

namespace {

// The path of a folder or file as the file system names it: one
// installation reached through a short (8.3) name, a link or another
// spelling is still one.
std::wstring final_path(const std::wstring& folder)
{
    const HANDLE handle = CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return folder;
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED);
    CloseHandle(handle);
    if (length == 0 || length >= buffer.size())
        return folder;
    std::wstring path(buffer.data(), length);
    // "\\?\C:\..." and "\\?\UNC\server\share\..." back to their usual forms.
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0)
        return path.substr(4);
    return path;
}

std::wstring folder_of(const std::wstring& file)
{
    const auto slash = file.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return {};
    std::wstring folder = file.substr(0, slash);
    if (!folder.empty() && folder.back() == L':')
        folder += L'\\';  // the root of a drive, not its current folder
    return folder;
}

// Windows compares paths without case.
std::wstring comparable(std::wstring folder)
{
    if (!folder.empty())
        CharUpperBuffW(folder.data(), static_cast<DWORD>(folder.size()));
    return folder;
}

// A name for the lock of `folder`: a kernel object's name may not hold a
// backslash, so the comparable path is hashed (FNV-1a, 64 bits).
std::wstring lock_name(const std::wstring& folder)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t c : comparable(folder)) {
        for (const auto byte : {static_cast<unsigned>(c) & 0xffu, static_cast<unsigned>(c) >> 8}) {
            hash ^= byte;
            hash *= 0x100000001b3ull;
        }
    }
    wchar_t text[17];
    std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
    return std::wstring(L"Tessel-Updater-") + text;
}

struct WindowSearch {
    // The exe's path as the file system names it, comparable().
    std::wstring exe;
    HWND found = nullptr;
};

DWORD process_of(HWND window)
{
    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    return process_id;
}

// The exe of the program that owns `window`, as the file system names it.
std::wstring exe_of_window(HWND window)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_of(window));
    if (!process)
        return {};
    std::vector<wchar_t> path(32768);
    DWORD length = static_cast<DWORD>(path.size());
    const bool named = QueryFullProcessImageNameW(process, 0, path.data(), &length) != 0;
    CloseHandle(process);
    return named ? final_path(std::wstring(path.data(), length)) : std::wstring();
}

BOOL CALLBACK find_splash(HWND window, LPARAM search_address)
{
    auto& search = *reinterpret_cast<WindowSearch*>(search_address);
    wchar_t class_name[16] = {};
    if (GetClassNameW(window, class_name, 16) == 0 || std::wstring(class_name) != L"Tessel" ||
        process_of(window) == GetCurrentProcessId() ||
        comparable(exe_of_window(window)) != search.exe || !runs_elevated(process_of(window)))
        return TRUE;
    search.found = window;
    return FALSE;
}

}  // namespace

std::wstring installation_folder()
{
    const std::wstring folder = folder_of(running_exe_path());
    return folder.empty() ? folder : final_path(folder);
}

bool enter_installation_folder(const std::wstring& folder)
{
    return !folder.empty() && SetCurrentDirectoryW(folder.c_str()) != 0;
}

InstallationLock::InstallationLock(const std::wstring& folder)
{
    AdministratorsOnly security(true);
    const std::wstring name = lock_name(folder);
    // Global: another user's session running the same installation counts
    // too; else this session's. Where a stranger made the name first, the
    // next one is tried.
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        const HANDLE mutex = CreateMutexW(security.attributes(), FALSE, (space + name).c_str());
        const DWORD error = GetLastError();
        // Only a run with Administrators' rights may give the lock to them.
        if (!mutex && error == ERROR_INVALID_OWNER)
            break;
        if (!mutex) {
            // A run that is not elevated cannot open an elevated run's lock;
            // an elevated run can open every lock but a stranger's.
            if (error == ERROR_ACCESS_DENIED && !runs_elevated(GetCurrentProcessId()))
                return;
            stranger_ = stranger_ || error == ERROR_ACCESS_DENIED;
            continue;
        }
        if (error == ERROR_ALREADY_EXISTS && !owned_by_administrators(mutex)) {
            CloseHandle(mutex);
            stranger_ = true;
            continue;
        }
        mutex_ = mutex;
        held_ = error != ERROR_ALREADY_EXISTS;
        return;
    }
    // Without any lock to be had, this run goes on: its temporary files
    // still admit one writer only.
    held_ = true;
}

InstallationLock::~InstallationLock()
{
    if (mutex_)
        CloseHandle(mutex_);
}

RunningInstance show_running_instance()
{
    WindowSearch search{comparable(final_path(running_exe_path()))};
    EnumWindows(find_splash, reinterpret_cast<LPARAM>(&search));
    if (!search.found)
        return RunningInstance::no_window;
    if (!IsWindowVisible(search.found))
        return RunningInstance::out_of_sight;
    if (IsIconic(search.found))
        ShowWindow(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
    return RunningInstance::shown;
}
