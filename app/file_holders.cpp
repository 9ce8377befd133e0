#include "file_holders.h"

#include <windows.h>

#include <restartmanager.h>

#include <vector>

#include "platform/windows_text.h"
#include "system_library.h"

namespace {

using StartSession = DWORD(WINAPI*)(DWORD*, DWORD, WCHAR*);
using EndSession = DWORD(WINAPI*)(DWORD);
using RegisterResources = DWORD(WINAPI*)(DWORD, UINT, LPCWSTR*, UINT, RM_UNIQUE_PROCESS*, UINT, LPCWSTR*);
using GetList = DWORD(WINAPI*)(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*);

}  // namespace

std::string holders_of(const std::wstring& path)
{
    const SystemLibrary library(L"rstrtmgr.dll");
    const auto start = library.find<StartSession>("RmStartSession");
    const auto end = library.find<EndSession>("RmEndSession");
    const auto add = library.find<RegisterResources>("RmRegisterResources");
    const auto list = library.find<GetList>("RmGetList");
    if (!start || !end || !add || !list)
        return "the system has no Restart Manager to name who holds it";
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (DWORD error = start(&session, 0, key); error != ERROR_SUCCESS)
        return "the Restart Manager could not be asked who holds it (" + error_text(error) + ")";
    struct Ended {
        EndSession end;
        DWORD session;
        ~Ended() { end(session); }
    } const ended{end, session};
    LPCWSTR files[] = {path.c_str()};
    std::vector<RM_PROCESS_INFO> found(8);
    UINT needed = 0;
    UINT count = static_cast<UINT>(found.size());
    DWORD reasons = 0;
    DWORD error = add(session, 1, files, 0, nullptr, 0, nullptr);
    if (error == ERROR_SUCCESS) {
        error = list(session, &needed, &count, found.data(), &reasons);
        // More holders than room: ask once more with room for them all.
        if (error == ERROR_MORE_DATA) {
            found.resize(needed);
            count = needed;
            error = list(session, &needed, &count, found.data(), &reasons);
        }
    }
    if (error != ERROR_SUCCESS)
        return "the Restart Manager could not tell who holds it (" + error_text(error) + ")";
    if (count == 0)
        return "the Restart Manager names no program holding it";
    std::string names;
    for (UINT k = 0; k < count && k < found.size(); ++k)
        names += (names.empty() ? "" : ", ") + narrow(found[k].strAppName) + " (process " +
                 std::to_string(found[k].Process.dwProcessId) + ")";
    return "held by " + names;
}
