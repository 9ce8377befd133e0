#pragma once
// Where the splash screen puts things, shared by the Direct3D and the GDI
// drawing: the 275 x 275 window of a 100 % display, the logo's centre at
// 0.35 of the height, the text's top at 0.75; at another display scale all
// of it is that much larger, drawn at that size rather than stretched.

#include <cstdint>

namespace splash_layout {

// The display's pixels per inch at 100 %, which the sizes below are for.
inline constexpr int standard_dpi = 96;

inline constexpr int window_size_at_100 = 275;
inline constexpr float logo_half_extent_at_100 = 48.0f;  // the logo is drawn 96 x 96
inline constexpr float font_size_px_at_100 = 19.0f;

// Red, green and blue of the background; the text is opaque white.
inline constexpr std::uint8_t background_grey = 25;

// The window's width and height at `dpi`, rounded as Windows rounds a
// scaled size (412.5 is 413).
constexpr int window_pixels(int dpi)
{
    return (window_size_at_100 * dpi + standard_dpi / 2) / standard_dpi;
}

// The splash laid out for one display scale.
struct Geometry {
    int window_size = window_size_at_100;
    float logo_centre_x = 137.5f;
    float logo_centre_y = 96.25f;
    float logo_half_extent = logo_half_extent_at_100;
    float text_top = 206.25f;
    float font_size_px = font_size_px_at_100;
};

// The layout for a display of `dpi` pixels per inch (96 at 100 %, 192 at 200 %).
constexpr Geometry geometry_for(int dpi)
{
    const int size = window_pixels(dpi);
    const float scale = static_cast<float>(dpi) / standard_dpi;
    Geometry g;
    g.window_size = size;
    g.logo_centre_x = static_cast<float>(size) * 0.5f;
    g.logo_centre_y = static_cast<float>(size) * 0.35f;
    g.logo_half_extent = logo_half_extent_at_100 * scale;
    g.text_top = static_cast<float>(size) * 0.75f;
    g.font_size_px = font_size_px_at_100 * scale;
    return g;
}

}  // namespace splash_layout
