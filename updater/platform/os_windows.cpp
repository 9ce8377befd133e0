#include "platform/os.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <share.h>
#include <winhttp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "names/local_path.h"
#include "platform/proxy_choice.h"
#include "platform/windows_module.h"
#include "platform/windows_security.h"
#include "platform/windows_text.h"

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
bool windows_start_process(const std::string& program, const std::string& working_dir, std::string& why)
{
    std::wstring application, directory;
    try {
        application = std::filesystem::absolute(to_path(program)).wstring();
        directory = std::filesystem::absolute(to_path(working_dir)).wstring();
    } catch (const std::exception& error) {
        why = error.what();
        return false;
    }
    // Quoted, so that a launcher reading its own path from the command line
    // gets all of it, spaces and all.
    std::wstring command_line = L"\"" + application + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The system's "internal error" is its own failure to bring the new
    // process up (seen under Wine when the new process dies in its own
    // start-up), not a fault of the launcher: it gets a second try before
    // the user is told.
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           directory.c_str(), &startup, &process))
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 2) {
            why = error_text(error);
            return false;
        }
        Sleep(200);
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

struct HandleClose {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleClose>;

// A list of handles a child inherits, and no others: a child started with
// handles inherited at all would otherwise get every inheritable one of
// ours (the log, a connection).
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    ~InheritedHandles()
    {
        if (list_)
            DeleteProcThreadAttributeList(list_);
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    // Null when the list could not be made: the child is then not started.
    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Both ends of an anonymous pipe; `child_end` (the read end, or with
// `child_writes` the write end) is inheritable, the other not.
struct Pipe {
    OwnedHandle ours;
    OwnedHandle childs;
};
bool make_pipe(Pipe& pipe, bool child_writes)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0))
        return false;
    pipe.ours.reset(child_writes ? read : write);
    pipe.childs.reset(child_writes ? write : read);
    return SetHandleInformation(pipe.ours.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

// Errors that mean the file is no program this Windows runs, rather than
// one it cannot open now.
bool not_a_program(DWORD error)
{
    return error == ERROR_BAD_EXE_FORMAT || error == ERROR_EXE_MACHINE_TYPE_MISMATCH ||
           error == ERROR_EXE_MARKED_INVALID || error == ERROR_INVALID_EXE_SIGNATURE || error == ERROR_BAD_FORMAT;
}

// What the child wrote, once it has ended (its end of the pipe closed):
// at most `limit` bytes. A self-test's answer is one line, well within the
// pipe's buffer, so the child never waits on us to read.
std::string read_all(HANDLE pipe, std::size_t limit)
{
    std::string bytes;
    char chunk[512];
    DWORD read = 0;
    while (bytes.size() < limit && ReadFile(pipe, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, std::min<std::size_t>(read, limit - bytes.size()));
    return bytes;
}

SelfTestRun windows_self_test(const std::string& program, const std::string& request, long limit_ms)
{
    SelfTestRun run;
    std::wstring application;
    try {
        application = std::filesystem::absolute(to_path(program)).wstring();
    } catch (const std::exception& error) {
        run.why = error.what();
        return run;
    }
    Pipe input;
    Pipe output;
    if (!make_pipe(input, false) || !make_pipe(output, true)) {
        run.why = error_text(GetLastError());
        return run;
    }
    // The request fits the pipe's buffer: written before the child starts.
    DWORD written = 0;
    if (!WriteFile(input.ours.get(), request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
        written != request.size()) {
        run.why = error_text(GetLastError());
        return run;
    }
    input.ours.reset();
    // The two pipe ends and nothing else: the build under test gets
    // neither our connections nor our log, and cannot keep them open past
    // its end.
    const InheritedHandles inherited({input.childs.get(), output.childs.get()});
    if (!inherited.list()) {
        run.why = error_text(GetLastError());
        return run;
    }
    std::wstring command_line = L"\"" + application + L"\" --self-test";
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.childs.get();
    startup.StartupInfo.hStdOutput = output.childs.get();
    startup.StartupInfo.hStdError = nullptr;
    startup.lpAttributeList = inherited.list();
    PROCESS_INFORMATION process{};
    // The error mode it inherits keeps the system from showing a box for a
    // build that cannot load or crashes, which nobody would see to close.
    const UINT error_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    const bool created = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &startup.StartupInfo, &process) != 0;
    const DWORD create_error = GetLastError();
    SetErrorMode(error_mode);
    if (!created) {
        run.end = not_a_program(create_error) ? SelfTestRun::End::not_a_program : SelfTestRun::End::not_started;
        run.why = error_text(create_error);
        return run;
    }
    input.childs.reset();
    output.childs.reset();  // the answer ends where the child's end closes
    const OwnedHandle child(process.hProcess);
    const OwnedHandle thread(process.hThread);
    // In a job that ends it when our last handle goes: a run that is killed
    // while a build hangs in its self-test leaves no process behind. Not
    // started suspended: a run killed before the job holds the child would
    // leave it suspended for ever. Where the job cannot be had (Windows 7
    // refuses a second job to a process that runs in one), the test runs
    // without it.
    const OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (job && SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        AssignProcessToJobObject(job.get(), child.get());
    if (WaitForSingleObject(child.get(), static_cast<DWORD>(limit_ms)) != WAIT_OBJECT_0) {
        TerminateProcess(child.get(), 1);
        // Until it has gone, its exe cannot be removed.
        WaitForSingleObject(child.get(), 5000);
        run.end = SelfTestRun::End::too_slow;
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(child.get(), &code);
    run.end = SelfTestRun::End::exited;
    run.exit_code = code;
    // A process it started may still hold the pipe's other end: the job
    // ends those before anything is read.
    if (job)
        TerminateJobObject(job.get(), 1);
    run.answer = read_all(output.ours.get(), 4096);
    return run;
}

// The tested build takes the exe's place itself once we have ended: a
// running exe's name can be renamed but not replaced, and the one rename
// that replaces it must come after our end. It inherits a handle to this
// process, to wait for that end, and nothing else.
bool windows_hand_over(const std::string& program, std::string& why)
{
    std::wstring application;
    try {
        application = std::filesystem::absolute(to_path(program)).wstring();
    } catch (const std::exception& error) {
        why = error.what();
        return false;
    }
    const OwnedHandle us(OpenProcess(SYNCHRONIZE, TRUE, GetCurrentProcessId()));
    if (!us) {
        why = error_text(GetLastError());
        return false;
    }
    const InheritedHandles inherited({us.get()});
    if (!inherited.list()) {
        why = error_text(GetLastError());
        return false;
    }
    std::wstring command_line = L"\"" + application + L"\" --take-place " +
                                std::to_wstring(reinterpret_cast<std::uintptr_t>(us.get()));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = inherited.list();
    PROCESS_INFORMATION process{};
    // Out of any job of ours, where the job allows it: a job that ends
    // with its last process would end the build halfway otherwise (which
    // only leaves the old build in place).
    for (const DWORD breakaway : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
        if (CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | breakaway, nullptr, nullptr,
                           &startup.StartupInfo, &process)) {
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
            return true;
        }
    }
    why = error_text(GetLastError());
    return false;
}

void windows_show_error(const std::string& text, const std::string& caption)
{
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_ICONERROR);
}

// Strings WinHTTP hands over, freed with GlobalFree.
class GlobalString {
public:
    explicit GlobalString(wchar_t* text) : text_(text) {}
    ~GlobalString()
    {
        if (text_)
            GlobalFree(text_);
    }
    GlobalString(const GlobalString&) = delete;
    GlobalString& operator=(const GlobalString&) = delete;
    const wchar_t* get() const { return text_; }

private:
    wchar_t* text_;
};

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle) : handle_(handle) {}
    ~InternetHandle()
    {
        if (handle_)
            WinHttpCloseHandle(handle_);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return handle_; }

private:
    HINTERNET handle_;
};

std::optional<std::string> text_of(const GlobalString& text)
{
    if (!text.get())
        return std::nullopt;
    return narrow(text.get());
}

// What a PAC script answers for `url`: the one at `script_url`, or the one
// automatic detection (WPAD: DHCP, then DNS) finds. Only the user's own
// script may ask for their logon while it is fetched; a detected one is
// whatever the network offers.
std::optional<std::string> pac_answer(const std::string& url, const std::optional<std::string>& script_url)
{
    const InternetHandle session(WinHttpOpen(L"Tessel Updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                             WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.get())
        return std::nullopt;
    const std::wstring script = script_url ? widen(*script_url) : std::wstring();
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (script_url) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
        options.fAutoLogonIfChallenged = TRUE;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        options.fAutoLogonIfChallenged = FALSE;
    }
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session.get(), widen(url).c_str(), &options, &info))
        return std::nullopt;
    const GlobalString proxy(info.lpszProxy);
    const GlobalString bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.get())
        return std::string();
    return narrow(proxy.get());
}

// The user's Internet Options, as WinHTTP reads them (see choose_proxy).
std::optional<ProxySetting> windows_proxy_for(const std::string& url)
{
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config))
        return std::nullopt;
    const GlobalString script(config.lpszAutoConfigUrl);
    const GlobalString fixed(config.lpszProxy);
    const GlobalString bypass(config.lpszProxyBypass);
    ProxySettings settings;
    settings.auto_detect = config.fAutoDetect != FALSE;
    settings.script_url = text_of(script);
    settings.fixed = text_of(fixed);
    settings.bypass = text_of(bypass);
    return choose_proxy(url, settings,
                        [&](const std::optional<std::string>& script_url) { return pac_answer(url, script_url); });
}

// Made with an access list that admits Administrators and SYSTEM alone,
// set again on the open file: CreateFile keeps the list of a file that
// already existed. Shared for reading only, as _SH_DENYWR shares.
FileHandle open_administrators_only(const std::filesystem::path& path, const char* mode)
{
    AdministratorsOnly security;
    if (!security.attributes())
        return nullptr;
    const bool read_too = std::strchr(mode, '+') != nullptr;
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC | (read_too ? GENERIC_READ : 0),
                                      FILE_SHARE_READ, security.attributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    if (!security.apply_to(handle)) {
        CloseHandle(handle);
        return nullptr;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), read_too ? _O_RDWR : _O_WRONLY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FileHandle file(_fdopen(descriptor, mode));
    if (!file)
        _close(descriptor);
    return file;
}

// FILETIME's 100 ns steps since 1601 as nanoseconds since 1970.
std::int64_t unix_nanoseconds(std::int64_t filetime)
{
    constexpr std::int64_t steps_1601_to_1970 = 116'444'736'000'000'000;
    return filetime == 0 ? 0 : (filetime - steps_1601_to_1970) * 100;
}

}  // namespace

const OsServices& system_os()
{
    static const OsServices services{windows_major_version, windows_start_process, windows_show_error,
                                     windows_proxy_for,    windows_self_test,     windows_hand_over};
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

bool rename_file(const std::string& from, const std::string& to)
{
    // Whatever the names' conversion throws (memory included) is a failed
    // rename: a caller between two renames must still get to undo the first.
    try {
        return MoveFileExW(to_path(from).c_str(), to_path(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> own_program_name()
{
    const std::wstring path = running_exe_path();
    if (path.empty())
        return std::nullopt;
    // The name as the folder stores it: a start through a short (8.3) name
    // or in other case must not give the new build that name.
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FindClose(search);
    try {
        return from_path(std::filesystem::path(found.cFileName));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<FileIdentity> file_identity(const std::string& path)
{
    std::filesystem::path local;
    try {
        local = to_path(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Attributes only: this opens no data, and shares everything, so it
    // stands in nobody's way.
    const HANDLE file = CreateFileW(local.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    const bool known = GetFileInformationByHandle(file, &info) != 0 &&
                       GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0;
    CloseHandle(file);
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    FileIdentity identity;
    identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.last_write = unix_nanoseconds(basic.LastWriteTime.QuadPart);
    identity.change = unix_nanoseconds(basic.ChangeTime.QuadPart);
    identity.file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.volume = info.dwVolumeSerialNumber;
    return identity;
}

namespace {

// Opens `local` for `access`, sharing everything, only to learn whether
// that can be done now, and closes it again: ERROR_SUCCESS, or why not.
DWORD open_refusal(const std::filesystem::path& local, DWORD access)
{
    const HANDLE probe = CreateFileW(local.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(probe);
    return ERROR_SUCCESS;
}

}  // namespace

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
    return open_refusal(local, GENERIC_WRITE) == ERROR_SUCCESS;
}

bool marked_read_only(const std::string& path)
{
    try {
        const DWORD attributes = GetFileAttributesW(to_path(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    } catch (const std::system_error&) {
        return false;
    }
}

bool held_against_renaming(const std::string& path)
{
    std::filesystem::path local;
    try {
        local = to_path(path);
    } catch (const std::system_error&) {
        return false;
    }
    return open_refusal(local, DELETE) == ERROR_SHARING_VIOLATION;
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

FileHandle open_exclusive(const std::string& path, const char* mode, FileAccess access)
{
    try {
        if (access == FileAccess::administrators_only && mode[0] == 'w')
            return open_administrators_only(to_path(path), mode);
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


// Windows has no call that starts writing a range out without waiting for
// it; FlushFileBuffers at the end does all of it.
void start_writeback(std::FILE*, std::uint64_t) {}

bool flush_to_disk(std::FILE* file)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

void lower_this_thread_priority() noexcept
{
    // Background mode lowers the thread's disk and memory priority too.
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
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
