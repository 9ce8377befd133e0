#include "window.h"

#include <dwmapi.h>
#include <windowsx.h>

#include <imgui_impl_win32.h>

#include "window_dpi.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace {

// Known to Windows 11 only; older systems fail the call and keep their defaults.
constexpr DWORD dwm_border_color = 34;
constexpr DWORD dwm_window_corner_preference = 33;
constexpr DWORD dwm_corner_do_not_round = 1;

}  // namespace

AppWindow::AppWindow(int width_px, int height_px, bool shown)
    : width(width_px), height(height_px), size_at_100_{width_px, height_px}
{
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_CLASSDC;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Tessel";
    RegisterClassExW(&window_class);

    hwnd = CreateWindowExW(0, L"Tessel", L"Tessel Updater", WS_OVERLAPPEDWINDOW, 0, 0, width, height, nullptr,
                           nullptr, window_class.hInstance, this);
    // The scale is known once the window is, on the monitor it is on; it
    // is still hidden, so nobody sees it change size.
    dpi_ = window_dpi(hwnd);
    const SIZE size = size_at(dpi_);
    width = size.cx;
    height = size.cy;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

    const HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(101));
    SetClassLongPtrA(hwnd, GCLP_HICON, reinterpret_cast<LONG_PTR>(icon));

    renderer = std::make_unique<Renderer>(hwnd, dpi_, shown);
}

AppWindow::~AppWindow()
{
    if (hwnd)
        DestroyWindow(hwnd);
}

LRESULT CALLBACK AppWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        auto* self = static_cast<AppWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        // The pointer-sized slot: a 32-bit slot would cut a 64-bit address.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        return self->handle_message(hwnd, message, wparam, lparam);
    }
    auto* self = reinterpret_cast<AppWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle_message(hwnd, message, wparam, lparam);
}

LRESULT AppWindow::handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The UI library sees every message (input, cursor shape, mouse capture),
    // even those it consumes: the window still acts on them below.
    ImGui_ImplWin32_WndProcHandler(window, message, wparam, lparam);

    switch (message) {
    case WM_CREATE:
        hwnd = window;
        set_up_frame();
        return 1;
    case WM_DESTROY:
        PostQuitMessage(0);
        break;
    case WM_SIZE:
        if (renderer && renderer->device && wparam != SIZE_MINIMIZED)
            renderer->resize(LOWORD(lparam), HIWORD(lparam));
        break;
    case WM_GETDPISCALEDSIZE:
        // Asked before WM_DPICHANGED (Windows 10 1703 on): the size at the
        // new scale is the one the splash is laid out for, not the present
        // size scaled, which can be a pixel off (413 at 150 % is 550.67 at 200 %).
        *reinterpret_cast<SIZE*>(lparam) = size_at(static_cast<int>(wparam));
        return TRUE;
    case WM_DPICHANGED:
        change_dpi(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
        return 0;
    case WM_NCCALCSIZE:
        // Leaving the proposed rectangle as it is makes the whole window client area.
        return static_cast<LRESULT>(wparam);
    case WM_SYSCOMMAND:
        // Alt, F10 and Alt+Space would open a system menu the window does not show.
        if ((wparam & 0xFFF0) == SC_KEYMENU)
            return 0;
        break;
    case WM_MOUSEMOVE:
        // Left button alone: with Shift, Ctrl or another button held the
        // window stays put.
        if (wparam == MK_LBUTTON)
            drag(lparam);
        break;
    case WM_LBUTTONDOWN:
        drag_anchor = static_cast<std::uint32_t>(lparam);
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void AppWindow::set_up_frame()
{
    const MARGINS margins{0, 0, 0, 1};
    DwmExtendFrameIntoClientArea(hwnd, &margins);
    const COLORREF border = RGB(25, 25, 25);
    DwmSetWindowAttribute(hwnd, dwm_border_color, &border, sizeof border);
    const DWORD corners = dwm_corner_do_not_round;
    DwmSetWindowAttribute(hwnd, dwm_window_corner_preference, &corners, sizeof corners);
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
}

// The window is now on a monitor of another scale: it takes the size and
// place Windows suggests for it there, and the splash is drawn anew at that
// scale.
void AppWindow::change_dpi(int dpi, const RECT& suggested)
{
    // The size is always the one laid out for (where Windows did not ask
    // WM_GETDPISCALEDSIZE, the suggestion may be a pixel off), the place
    // the suggested one. A drag under way keeps its point under the cursor.
    const SIZE size = size_at(dpi);
    const int anchor_x = MulDiv(static_cast<std::int16_t>(drag_anchor & 0xFFFF), dpi, dpi_);
    const int anchor_y = MulDiv(static_cast<std::int16_t>(drag_anchor >> 16), dpi, dpi_);
    drag_anchor = static_cast<std::uint32_t>(MAKELPARAM(anchor_x, anchor_y));
    dpi_ = dpi;
    width = size.cx;
    height = size.cy;
    if (renderer)
        renderer->change_dpi(dpi);
    SetWindowPos(hwnd, nullptr, suggested.left, suggested.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

SIZE AppWindow::size_at(int dpi) const
{
    return {MulDiv(size_at_100_.cx, dpi, USER_DEFAULT_SCREEN_DPI),
            MulDiv(size_at_100_.cy, dpi, USER_DEFAULT_SCREEN_DPI)};
}

// Moves the window so that the point where the button went down comes to
// rest under the cursor. While the UI library holds the mouse capture the
// cursor may be outside the window, so its coordinates are signed.
void AppWindow::drag(LPARAM cursor)
{
    const int anchor_x = static_cast<std::int16_t>(drag_anchor & 0xFFFF);
    const int anchor_y = static_cast<std::int16_t>(drag_anchor >> 16);
    if (anchor_x < 0 || anchor_x > width || anchor_y < 0)
        return;
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    SetWindowPos(hwnd, nullptr, rect.left + GET_X_LPARAM(cursor) - anchor_x, rect.top + GET_Y_LPARAM(cursor) - anchor_y,
                 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
}
