/*
 * Owns one DLL handle, loaded by full path from the system folder and freed once by its last
 * holder.
 */
#include "system_library.h"

#include <string>
#include <utility>

SystemLibrary::SystemLibrary(const wchar_t* name)
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // A result of MAX_PATH or more is the size needed, with no path stored; module_ then stays
    // null.
    if (length == 0 || length >= MAX_PATH)
        return;
    const std::wstring path = std::wstring(folder, length) + L"\\" + name;
    // No "DLL not found" box from the system when the DLL is missing.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    module_ = LoadLibraryW(path.c_str());
    // The error mode belongs to the whole process.
    SetErrorMode(previous);
}

SystemLibrary::~SystemLibrary()
{
    if (module_)
        FreeLibrary(module_);
}

SystemLibrary::SystemLibrary(SystemLibrary&& other) noexcept : module_(std::exchange(other.module_, nullptr)) {}

SystemLibrary& SystemLibrary::operator=(SystemLibrary&& other) noexcept
{
    // A self-move would otherwise keep a handle already freed.
    if (this != &other) {
        if (module_)
            FreeLibrary(module_);
        module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
}
