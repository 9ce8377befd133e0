#pragma once
// The splash window: borderless, centred, draggable, with its renderer.

#include <windows.h>

#include <cstdint>
#include <memory>

#include "renderer.h"

// Owns the program's one top-level window and its Renderer. Made once by the
// entry and kept until the process exits.
class AppWindow {
public:
    // Registers the class, creates the window centred on the primary screen,
    // `width` x `height` at 100 % and as much larger as the display's scale
    // is, gives it icon 101, and builds the Renderer, which shows the
    // window unless it is not to be `shown` (a build's self-test draws a
    // frame nobody sees). Throws what the Renderer's set-up throws.
    AppWindow(int width, int height, bool shown = true);
    ~AppWindow();
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    WNDCLASSEXW window_class{};
    // Where the left button was last pressed, in client coordinates, packed
    // as in WM_LBUTTONDOWN's lParam.
    std::uint32_t drag_anchor = 0;
    // The window's size at the display scale it is drawn at.
    int width = 0;
    int height = 0;
    HWND hwnd = nullptr;
    std::unique_ptr<Renderer> renderer;

private:
    void set_up_frame();
    void drag(LPARAM cursor);
    void change_dpi(int dpi, const RECT& suggested);
    SIZE size_at(int dpi) const;

    // The size given to the constructor, the window's at 100 %.
    SIZE size_at_100_{};
    int dpi_ = USER_DEFAULT_SCREEN_DPI;
};
