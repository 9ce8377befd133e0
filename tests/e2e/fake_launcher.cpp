// Stands in for the client's launcher in the end-to-end tests: records the
// directory it was started in, its command line, and whether the updater's
// support log is free (no handle of it came along to this process), in
// launched.txt there (appended: three lines per start). With linger.txt
// beside it, it then stays that many milliseconds, so that a test can look
// at what it holds.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Whether ..\tessel-updater.log can be opened sharing nothing: not while
// any handle to it is open, an inherited one of this process included.
const char* log_state()
{
    const HANDLE log = CreateFileA("..\\tessel-updater.log", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log != INVALID_HANDLE_VALUE) {
        CloseHandle(log);
        return "log: free";
    }
    return GetLastError() == ERROR_SHARING_VIOLATION ? "log: held" : "log: none";
}

}  // namespace

int main()
{
    char directory[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, directory);
    std::FILE* out = std::fopen("launched.txt", "a");
    if (!out)
        return 1;
    std::fprintf(out, "%s\n%s\n%s\n", directory, GetCommandLineA(), log_state());
    std::fclose(out);
    if (std::FILE* linger = std::fopen("linger.txt", "r")) {
        int milliseconds = 0;
        if (std::fscanf(linger, "%d", &milliseconds) != 1)
            milliseconds = 0;
        std::fclose(linger);
        Sleep(static_cast<DWORD>(milliseconds));
    }
    return 0;
}
