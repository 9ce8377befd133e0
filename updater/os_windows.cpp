#include "os.h"

#include <windows.h>

#include <io.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "local_path.h"

namespace {

// GetVersionEx reports 6.2 to every program whose manifest declares no
// compatibility, which would put Windows 10 on the Windows 7 channel; the
// kernel's own query tells the truth.
std::optional<unsigned long> windows_major_version()
{
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return std::nullopt;
    const auto rtl_get_version =
        reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!rtl_get_version)
        return std::nullopt;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (rtl_get_version(&info) != 0)
        return std::nullopt;
    return info.dwMajorVersion;
}

bool windows_start_process(const std::string& program, const std::string& working_dir)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.c_str(), nullptr, nullptr, nullptr, TRUE, 0, nullptr, working_dir.c_str(),
                        &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

void windows_show_error(const std::string& text, const std::string& caption)
{
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
}

}  // namespace

const OsServices& system_os()
{
    static const OsServices services{windows_major_version, windows_start_process, windows_show_error};
    return services;
}

bool replace_file(const std::string& from, const std::string& to)
{
    try {
        return MoveFileExW(to_path(from).c_str(), to_path(to).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    } catch (const std::system_error&) {
        return false;
    }
}

bool may_replace(const std::string& path)
{
    std::filesystem::path local;
    try {
        local = to_path(path);
    } catch (const std::system_error&) {
        return false;  // bytes the platform cannot name a file with
    }
    const DWORD attributes = GetFileAttributesW(local.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))
        return false;
    const HANDLE probe = CreateFileW(local.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(probe);
    return true;
}

FileHandle open_file(const std::string& path, const char* mode)
{
    try {
        const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
        return FileHandle(_wfopen(to_path(path).c_str(), wide_mode.c_str()));
    } catch (const std::system_error&) {
        return nullptr;
    }
}

bool seek_file(std::FILE* file, std::uint64_t offset)
{
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::int64_t tell_file(std::FILE* file)
{
    return _ftelli64(file);
}

bool flush_to_disk(std::FILE* file)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}
