// move_to_monitor TITLE FROM_DPI TO_DPI
//   Sends the top-level window titled TITLE what Windows sends a window
//   dragged from a monitor of FROM_DPI pixels per inch onto one of TO_DPI:
//   WM_DPICHANGED with the new DPI and a rectangle for it there (about the
//   same centre, its size scaled). The message's pointer is read in the
//   window's own process, so the rectangle is written there. Exits 0 once
//   the window has handled the message.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows_text.h"

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "move_to_monitor: %s failed (error %lu)\n", what, GetLastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: move_to_monitor TITLE FROM_DPI TO_DPI\n", stderr);
        return 2;
    }
    // Aware of the system's scale, as the window is: otherwise the window's
    // rectangle would come back scaled to 100 %.
    SetProcessDPIAware();
    const HWND window = FindWindowW(nullptr, widen(argv[1]).c_str());
    const int from = std::atoi(argv[2]);
    const int to = std::atoi(argv[3]);
    RECT now{};
    if (!window || from <= 0 || to <= 0 || !GetWindowRect(window, &now))
        return fail("no such window, or no such scale");
    const int width = MulDiv(now.right - now.left, to, from);
    const int height = MulDiv(now.bottom - now.top, to, from);
    const int left = (now.left + now.right - width) / 2;
    const int top = (now.top + now.bottom - height) / 2;
    const RECT suggested{left, top, left + width, top + height};

    DWORD process_id = 0;
    GetWindowThreadProcessId(window, &process_id);
    const HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process_id);
    if (!process)
        return fail("OpenProcess");
    void* remote = VirtualAllocEx(process, nullptr, sizeof suggested, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!remote || !WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr)) {
        CloseHandle(process);
        return fail("VirtualAllocEx or WriteProcessMemory");
    }
    DWORD_PTR answer = 0;
    const bool sent = SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(to, to), reinterpret_cast<LPARAM>(remote),
                                          SMTO_NORMAL, 10000, &answer) != 0;
    // Freed only once handled: a message that timed out may still be read.
    if (sent)
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    CloseHandle(process);
    return sent ? 0 : fail("SendMessageTimeout");
}
