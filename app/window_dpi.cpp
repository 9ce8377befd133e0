#include "window_dpi.h"

#include <initializer_list>

#include "system_library.h"

namespace {

// shellscalingapi.h's MDT_EFFECTIVE_DPI: the scale the user chose for the monitor.
constexpr int effective_dpi = 0;

using DpiForWindow = UINT(WINAPI*)(HWND);
using DpiForMonitor = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);

// Looked up, not imported: a clean Windows 7 has neither function, and the
// loader would refuse to start the program.
int dpi_from_window(HWND window)
{
    static const SystemLibrary user32(L"user32.dll");
    static const auto query = user32.find<DpiForWindow>("GetDpiForWindow");
    return query ? static_cast<int>(query(window)) : 0;
}

int dpi_from_monitor(HWND window)
{
    static const SystemLibrary shcore(L"shcore.dll");
    static const auto query = shcore.find<DpiForMonitor>("GetDpiForMonitor");
    UINT x = 0, y = 0;
    if (!query || query(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), effective_dpi, &x, &y) != S_OK)
        return 0;
    return static_cast<int>(y);
}

int dpi_of_system()
{
    const HDC screen = GetDC(nullptr);
    if (!screen)
        return 0;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
}

}  // namespace

int window_dpi(HWND window)
{
    for (const auto ask : {dpi_from_window, dpi_from_monitor}) {
        if (const int dpi = ask(window); dpi > 0)
            return dpi;
    }
    const int dpi = dpi_of_system();
    return dpi > 0 ? dpi : 96;
}
