// What the end-to-end tests do to files from the Windows side:
//   file_tool hold PATH SECONDS    open PATH sharing nothing, create
//                                  PATH.held once it is open, keep it SECONDS
//   file_tool read PATH SECONDS    the same, open for reading and sharing
//                                  reading, as a scanner or a backup agent
//   file_tool squat NAME MARKER SECONDS
//                                  make the mutex NAME first, owned by
//                                  Everyone (as a user without
//                                  Administrators' rights would own it),
//                                  create MARKER, keep it SECONDS
//   file_tool take-place EXE FILE  start EXE with --take-place and an
//                                  inherited handle to FILE, not to a
//                                  process; exit with its exit code
//   file_tool readonly PATH on|off set or clear the read-only attribute
//   file_tool version PATH         print the product name and version of
//                                  PATH's version information, as Explorer
//                                  reads it

#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/windows_text.h"

namespace {

int hold(const char* path, int seconds, bool reading)
{
    HANDLE file = CreateFileW(widen(path).c_str(), reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                              reading ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    if (std::FILE* marker = std::fopen((std::string(path) + ".held").c_str(), "w"))
        std::fclose(marker);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    CloseHandle(file);
    return 0;
}

int squat(const char* name, const char* marker, int seconds)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return 1;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const HANDLE mutex = CreateMutexW(&attributes, FALSE, widen(name).c_str());
    LocalFree(descriptor);
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS)
        return 1;
    if (std::FILE* file = std::fopen(marker, "w"))
        std::fclose(file);
    Sleep(static_cast<DWORD>(seconds) * 1000);
    CloseHandle(mutex);
    return 0;
}

int read_only(const char* path, bool on)
{
    const std::wstring name = widen(path);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return 1;
    attributes = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    return SetFileAttributesW(name.c_str(), attributes) ? 0 : 1;
}

int take_place_with_a_file(const char* exe, const char* path)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 100;
    std::wstring line = L"\"" + widen(exe) + L"\" --take-place " +
                        std::to_wstring(reinterpret_cast<std::uintptr_t>(file));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 101;
    WaitForSingleObject(process.hProcess, 120'000);
    DWORD code = 102;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(file);
    return static_cast<int>(code);
}

int version(const char* path)
{
    const std::wstring name = widen(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
    if (size == 0)
        return 1;
    std::string info(size, '\0');
    if (!GetFileVersionInfoW(name.c_str(), 0, size, info.data()))
        return 1;
    for (const wchar_t* field : {L"ProductName", L"ProductVersion", L"FileVersion"}) {
        wchar_t* value = nullptr;
        UINT length = 0;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + field;
        if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            return 1;
        std::printf("%ls=%ls\n", field, value);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && (std::strcmp(argv[1], "hold") == 0 || std::strcmp(argv[1], "read") == 0))
        return hold(argv[2], std::atoi(argv[3]), std::strcmp(argv[1], "read") == 0);
    if (argc == 5 && std::strcmp(argv[1], "squat") == 0)
        return squat(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "take-place") == 0)
        return take_place_with_a_file(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "readonly") == 0)
        return read_only(argv[2], std::strcmp(argv[3], "on") == 0);
    if (argc == 3 && std::strcmp(argv[1], "version") == 0)
        return version(argv[2]);
    std::fprintf(stderr, "usage: file_tool hold|read PATH SECONDS | file_tool squat NAME MARKER SECONDS | file_tool take-place EXE FILE | file_tool readonly PATH on|off | file_tool version PATH\n");
    return 2;
}
