#pragma once
// The splash screen's background and turning logo painted in software, for
// machines where Direct3D cannot draw it. Portable: no platform calls.

#include <cstdint>
#include <vector>

#include "png_decoder.h"
#include "splash_layout.h"

// A window-sized canvas of 32-bit pixels 0x00RRGGBB, rows top to bottom:
// the layout of a top-down 32-bit GDI bitmap.
class SplashCanvas {
public:
    // A canvas of the window's size in `layout`, painted as it lays out.
    explicit SplashCanvas(const splash_layout::Geometry& layout);

    // Fills the canvas with the background colour, then blends `logo` over
    // it, drawn at the layout's size (96 x 96 at 100 %) about the logo's
    // centre and turned `angle` radians
    // (clockwise on screen, as the Direct3D splash turns it), sampled
    // bilinearly. An empty logo leaves the background alone.
    void paint(const DecodedImage& logo, float angle);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::uint32_t* pixels() const { return pixels_.data(); }
    std::uint32_t pixel(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }

private:
    splash_layout::Geometry layout_;
    int width_;
    int height_;
    std::vector<std::uint32_t> pixels_;
};
