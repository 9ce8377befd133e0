// The demo's stand-in for a client launcher: notes that it ran (in
// launched.txt, in its working directory) and shows so for two seconds.

#include <windows.h>

#include <cstdio>

namespace {

// The window closes itself: the timer destroys it, its destruction posts WM_QUIT, and that ends
// the loop in WinMain.
LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_TIMER:
        // DestroyWindow sends WM_DESTROY to this same procedure before it returns, and the
        // window's timer goes with it.
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint marks the window as painted; without it Windows would keep sending WM_PAINT.
        HDC dc = BeginPaint(hwnd, &paint);
        RECT rect;
        GetClientRect(hwnd, &rect);
        DrawTextA(dc, "Demo launcher started", -1, &rect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        EndPaint(hwnd, &paint);
        return 0;
    }
    default:
        return DefWindowProcA(hwnd, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    // Appending gives each run a line of its own. If the file cannot be opened, the window is
    // shown all the same.
    if (std::FILE* out = std::fopen("launched.txt", "a")) {
        char directory[MAX_PATH] = {};
        GetCurrentDirectoryA(MAX_PATH, directory);
        std::fprintf(out, "started in %s\n", directory);
        std::fclose(out);
    }

    WNDCLASSA window_class{};
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = "TesselDemoLauncher";
    RegisterClassA(&window_class);
    HWND hwnd = CreateWindowExA(0, "TesselDemoLauncher", "Demo launcher", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE,
                                CW_USEDEFAULT, CW_USEDEFAULT, 320, 120, nullptr, nullptr, instance, nullptr);
    SetTimer(hwnd, 1, 2000, nullptr);
    MSG message;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error, so > 0 ends the loop on both.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
