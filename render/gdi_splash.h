#pragma once
// The splash screen drawn with GDI, for machines where Direct3D 11 cannot
// draw it (no device, no swap chain, no shader compiler): the same
// background, logo and status line, so the user still sees what happens.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

#include "png_decoder.h"
#include "splash_layout.h"
#include "splash_pixels.h"

class GdiSplash {
public:
    // Prepares an off-screen bitmap of the window's size in `layout`, the
    // embedded font at the layout's size and the decoded logo. What cannot
    // be had is left out of the drawing (no font: the system's; no bitmap:
    // nothing is drawn); never throws anything but std::bad_alloc.
    GdiSplash(HWND window, const splash_layout::Geometry& layout);
    ~GdiSplash();
    GdiSplash(const GdiSplash&) = delete;
    GdiSplash& operator=(const GdiSplash&) = delete;

    // Draws background, logo turned by `angle` and `text` off screen, then
    // copies the whole picture to the window in one step (no flicker).
    void paint(const std::string& text, float angle);

private:
    void draw_text(const std::string& text);

    HWND window_;
    splash_layout::Geometry layout_;
    DecodedImage logo_;
    SplashCanvas canvas_;
    HANDLE font_resource_ = nullptr;
    HFONT font_ = nullptr;
    HDC memory_dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_bitmap_ = nullptr;
    void* bits_ = nullptr;
};
