#include "gdi_splash.h"

#include <cstring>
#include <vector>

#include "embedded_assets.h"
#include "platform/windows_text.h"

namespace {

std::vector<std::wstring> split_lines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

GdiSplash::GdiSplash(HWND window, const splash_layout::Geometry& layout)
    : window_(window), layout_(layout), logo_(decode_png_rgba(g_logo_png, g_logo_png_size)), canvas_(layout)
{
    DWORD installed = 0;
    font_resource_ = AddFontMemResourceEx(const_cast<unsigned char*>(g_font_ttf), static_cast<DWORD>(g_font_ttf_size),
                                          nullptr, &installed);
    // A positive height asks for the cell height, which is what the UI
    // library's font size means; the system's font stands in if ours
    // could not be added.
    font_ = CreateFontW(static_cast<int>(layout.font_size_px + 0.5f), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH,
                        TESSEL_FONT_FAMILY);

    const HDC screen = GetDC(window_);
    memory_dc_ = CreateCompatibleDC(screen);
    ReleaseDC(window_, screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = layout.window_size;
    info.bmiHeader.biHeight = -layout.window_size;  // top-down rows, as the canvas keeps them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    if (memory_dc_)
        bitmap_ = CreateDIBSection(memory_dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (bitmap_)
        previous_bitmap_ = SelectObject(memory_dc_, bitmap_);
}

GdiSplash::~GdiSplash()
{
    if (previous_bitmap_)
        SelectObject(memory_dc_, previous_bitmap_);
    if (bitmap_)
        DeleteObject(bitmap_);
    if (memory_dc_)
        DeleteDC(memory_dc_);
    if (font_)
        DeleteObject(font_);
    if (font_resource_)
        RemoveFontMemResourceEx(font_resource_);
}

void GdiSplash::paint(const std::string& text, float angle)
{
    if (!bits_)
        return;
    canvas_.paint(logo_, angle);
    GdiFlush();  // the bitmap's bits may still be in use by an earlier GDI call
    const int size = layout_.window_size;
    std::memcpy(bits_, canvas_.pixels(), static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
    draw_text(text);

    const HDC target = GetDC(window_);
    if (target) {
        BitBlt(target, 0, 0, size, size, memory_dc_, 0, 0, SRCCOPY);
        ReleaseDC(window_, target);
    }
}

// Centred on the window's middle by its widest line, the first line's top
// at the status line's place, further lines below it: as the Direct3D
// splash places the text.
void GdiSplash::draw_text(const std::string& text)
{
    if (text.empty())
        return;
    const HGDIOBJ previous_font = font_ ? SelectObject(memory_dc_, font_) : nullptr;
    SetBkMode(memory_dc_, TRANSPARENT);
    SetTextColor(memory_dc_, RGB(255, 255, 255));

    // The status text is UTF-8, as the UI library reads it.
    const std::vector<std::wstring> lines = split_lines(widen(text));
    int widest = 0;
    for (const auto& line : lines) {
        SIZE extent{};
        GetTextExtentPoint32W(memory_dc_, line.c_str(), static_cast<int>(line.size()), &extent);
        widest = extent.cx > widest ? extent.cx : widest;
    }
    TEXTMETRICW metrics{};
    GetTextMetricsW(memory_dc_, &metrics);
    const int left = (layout_.window_size - widest) / 2;
    int top = static_cast<int>(layout_.text_top);
    for (const auto& line : lines) {
        TextOutW(memory_dc_, left, top, line.c_str(), static_cast<int>(line.size()));
        top += metrics.tmHeight;
    }
    if (previous_font)
        SelectObject(memory_dc_, previous_font);
}
