#pragma once
// Where the splash screen puts things, shared by the Direct3D and the GDI
// drawing: fixed positions for the 275 x 275 window, the logo's centre at
// 0.35 of the height, the text's top at 0.75.

#include <cstdint>

namespace splash_layout {

inline constexpr float window_size = 275.0f;
inline constexpr float logo_centre_x = 137.5f;
inline constexpr float logo_centre_y = 96.25f;
inline constexpr float logo_half_extent = 48.0f;  // the logo is drawn 96 x 96
inline constexpr float text_top = 206.25f;
inline constexpr float font_size_px = 19.0f;

// Red, green and blue of the background; the text is opaque white.
inline constexpr std::uint8_t background_grey = 25;

}  // namespace splash_layout
