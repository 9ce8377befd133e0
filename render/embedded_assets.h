#pragma once
// The font and the logo, compiled into the program (see assets/).

#include <cstddef>

extern const unsigned char g_font_ttf[];  // a TrueType font file
extern const std::size_t g_font_ttf_size;
extern const unsigned char g_logo_png[];  // the 96 x 96 RGBA logo
extern const std::size_t g_logo_png_size;
