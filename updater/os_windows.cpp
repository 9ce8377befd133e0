#include "os.h"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <share.h>
#include <winhttp.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "local_path.h"
#include "proxy_choice.h"
#include "windows_text.h"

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

// By its absolute path: the program is the one in this installation, and
// no search of other folders can stand in for it.
bool windows_start_process(const std::string& program, const std::string& working_dir)
{
    std::wstring application, directory;
    try {
        application = std::filesystem::absolute(to_path(program)).wstring();
        directory = std::filesystem::absolute(to_path(working_dir)).wstring();
    } catch (const std::exception&) {
        return false;
    }
    // Quoted, so that a launcher reading its own path from the command line
    // gets all of it, spaces and all.
    std::wstring command_line = L"\"" + application + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        directory.c_str(), &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

void windows_show_error(const std::string& text, const std::string& caption)
{
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
}

// Strings WinHTTP hands over, freed with GlobalFree.
struct GlobalString {
    wchar_t* text = nullptr;
    ~GlobalString()
    {
        if (text)
            GlobalFree(text);
    }
};

struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle()
    {
        if (handle)
            WinHttpCloseHandle(handle);
    }
};

// What a PAC script (by its address, or found by automatic detection)
// answers for `url`; nothing when there is no script or it cannot be had.
std::optional<std::string> proxy_from_script(const std::string& url, const std::string& scheme, bool detect,
                                             const wchar_t* script_url)
{
    InternetHandle session{WinHttpOpen(L"Tessel Updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.handle)
        return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = (detect ? WINHTTP_AUTOPROXY_AUTO_DETECT : 0) | (script_url ? WINHTTP_AUTOPROXY_CONFIG_URL : 0);
    options.dwAutoDetectFlags = detect ? WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A : 0;
    options.lpszAutoConfigUrl = script_url;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.handle, widen(url).c_str(), &options, &info))
        return std::nullopt;
    const GlobalString proxy{info.lpszProxy};
    const GlobalString bypass{info.lpszProxyBypass};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.text)
        return std::string();
    return proxy_for_scheme(narrow(proxy.text), scheme).value_or(std::string());
}

// The user's Internet Options, as WinHTTP reads them: a PAC script or
// automatic detection (WPAD) first, then a fixed proxy with its bypass
// list, else a direct connection; as browsers do, a script that cannot be
// had falls back to the fixed proxy.
std::optional<std::string> windows_proxy_for(const std::string& url)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::nullopt;
    const GlobalString script{config.lpszAutoConfigUrl};
    const GlobalString fixed{config.lpszProxy};
    const GlobalString bypass{config.lpszProxyBypass};

    const auto target = proxy_target(url);
    if (!target)
        return std::nullopt;

    if (config.fAutoDetect || script.text) {
        if (auto proxy = proxy_from_script(url, target->scheme, config.fAutoDetect != FALSE, script.text))
            return proxy;
    }
    if (fixed.text) {
        if (bypass.text && bypassed(target->host, narrow(bypass.text)))
            return std::string();
        return proxy_for_scheme(narrow(fixed.text), target->scheme).value_or(std::string());
    }
    return std::string();
}

}  // namespace

const OsServices& system_os()
{
    static const OsServices services{windows_major_version, windows_start_process, windows_show_error,
                                     windows_proxy_for};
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

FileHandle open_exclusive(const std::string& path, const char* mode)
{
    try {
        const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
        return FileHandle(_wfsopen(to_path(path).c_str(), wide_mode.c_str(), _SH_DENYWR));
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

bool failed_for_lack_of_space()
{
    // The C library maps ERROR_DISK_FULL to ENOSPC; FlushFileBuffers and the
    // handle-level error (ERROR_HANDLE_DISK_FULL) leave only GetLastError.
    const DWORD error = GetLastError();
    return errno == ENOSPC || error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
}

std::optional<std::uint64_t> free_space(const std::string& folder)
{
    ULARGE_INTEGER available{};
    try {
        const std::wstring path = std::filesystem::absolute(to_path(folder.empty() ? "." : folder)).wstring();
        if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
            return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return available.QuadPart;
}
