// The software-painted splash (the GDI fallback): background everywhere,
// the logo where the Direct3D splash puts it, turned the same way.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "splash_pixels.h"

namespace {

constexpr std::uint32_t background = 0x191919;
constexpr std::uint32_t red = 0xff0000;

// A 96 x 96 logo whose top-left quadrant is opaque red and whose bottom-left
// quadrant is half-transparent white; the right half is transparent.
DecodedImage quadrant_logo(std::uint32_t size = 96)
{
    DecodedImage image;
    image.width = image.height = size;
    image.pixels.assign(static_cast<std::size_t>(size) * size * 4, 0);
    for (std::uint32_t y = 0; y < size; ++y) {
        for (std::uint32_t x = 0; x < size / 2; ++x) {
            std::uint8_t* p = &image.pixels[(y * size + x) * 4];
            if (y < size / 2) {
                p[0] = 255, p[3] = 255;
            } else {
                p[0] = p[1] = p[2] = 255, p[3] = 128;
            }
        }
    }
    return image;
}

struct PixelCase {
    const char* what;
    float angle;
    int x, y;
    std::uint32_t expected;
};

// Paints `logo` on `canvas` at each case's angle and checks its pixel.
void expect_pixels(SplashCanvas& canvas, const DecodedImage& logo, const std::vector<PixelCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        canvas.paint(logo, c.angle);
        const std::uint32_t got = canvas.pixel(c.x, c.y);
        // Bilinear sampling may move a channel by one step.
        for (int shift : {0, 8, 16}) {
            const int want = static_cast<int>((c.expected >> shift) & 0xff);
            const int have = static_cast<int>((got >> shift) & 0xff);
            EXPECT_NEAR(have, want, 1) << std::hex << got;
        }
    }
}

TEST(SplashPixels, TheLogoSitsAndTurnsWhereTheDirect3DSplashDrawsIt)
{
    const float quarter = static_cast<float>(std::acos(-1.0) / 2);
    // 50 % white over the background: 25 + (255 - 25) * 128 / 255.
    const std::uint32_t half_white = 0x8c8c8c;
    const std::vector<PixelCase> cases = {
        {"window corner", 0, 0, 0, background},
        {"far corner", 0, 274, 274, background},
        {"status line band", 0, 137, 215, background},
        {"upright: top-left quadrant", 0, 100, 60, red},
        {"upright: top-right quadrant is clear", 0, 170, 60, background},
        {"upright: bottom-left quadrant blends", 0, 100, 130, half_white},
        {"just outside the square", 0, 88, 60, background},
        {"just inside the square", 0, 90, 60, red},
        // A quarter turn clockwise on screen takes top-left to top-right
        // and bottom-left to top-left.
        {"quarter turn: red now top-right", quarter, 170, 60, red},
        {"quarter turn: white now top-left", quarter, 100, 60, half_white},
        {"quarter turn: bottom-right clear", quarter, 100, 130, background},
    };
    SplashCanvas canvas(splash_layout::geometry_for(96));
    expect_pixels(canvas, quadrant_logo(), cases);
}

// The window's side at the scales Windows offers, rounded as Windows rounds
// a scaled size (MulDiv: halves away from zero), so that the size laid out
// for is the size the window is given.
TEST(SplashPixels, TheWindowIsAsLargeAsWindowsScalesIt)
{
    const std::vector<std::pair<int, int>> sides = {{96, 275},  {120, 344}, {144, 413},
                                                    {168, 481}, {192, 550}, {288, 825}};
    for (const auto& [dpi, side] : sides) {
        SCOPED_TRACE(dpi);
        EXPECT_EQ(splash_layout::geometry_for(dpi).window_size, side);
        EXPECT_EQ(SplashCanvas(splash_layout::geometry_for(dpi)).width(), side);
    }
}

// At 200 % the window is 550 x 550 and every place in it twice as far from
// the corner; the logo is drawn 192 x 192, not left at 96.
TEST(SplashPixels, AtTwiceTheScaleEverythingIsTwiceAsLargeAndAsFar)
{
    SplashCanvas canvas(splash_layout::geometry_for(192));
    ASSERT_EQ(canvas.width(), 550);
    ASSERT_EQ(canvas.height(), 550);
    const std::vector<PixelCase> cases = {
        {"far corner", 0, 549, 549, background},
        {"top-left quadrant", 0, 200, 120, red},
        {"top-right quadrant is clear", 0, 340, 120, background},
        {"just outside the square", 0, 177, 120, background},
        {"just inside the square", 0, 180, 120, red},
        {"the square's bottom edge, inside", 0, 200, 286, 0x8c8c8c},
        {"below the square", 0, 200, 290, background},
    };
    expect_pixels(canvas, quadrant_logo(), cases);
}

TEST(SplashPixels, ALogoOfAnotherSizeIsDrawnAtNinetySixPixels)
{
    SplashCanvas canvas(splash_layout::geometry_for(96));
    canvas.paint(quadrant_logo(32), 0);
    EXPECT_EQ(canvas.pixel(92, 52), red);
    EXPECT_EQ(canvas.pixel(135, 94), red);
    EXPECT_EQ(canvas.pixel(87, 60), background);
}

TEST(SplashPixels, WithoutALogoOnlyTheBackgroundIsPainted)
{
    SplashCanvas canvas(splash_layout::geometry_for(96));
    canvas.paint(DecodedImage{}, 1.0f);
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            ASSERT_EQ(canvas.pixel(x, y), background) << x << "," << y;
}

}  // namespace
