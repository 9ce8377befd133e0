#include "splash_pixels.h"

#include <algorithm>
#include <cmath>

namespace {

using splash_layout::background_grey;

struct Premultiplied {
    float r = 0, g = 0, b = 0, a = 0;
};

// One texel, premultiplied by its alpha so that bilinear weights do not
// bleed the colour of transparent texels into the edge; outside the image
// everything is transparent.
Premultiplied texel(const DecodedImage& image, int x, int y)
{
    if (x < 0 || y < 0 || x >= static_cast<int>(image.width) || y >= static_cast<int>(image.height))
        return {};
    const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
    const float a = p[3] / 255.0f;
    return {p[0] * a, p[1] * a, p[2] * a, a};
}

Premultiplied sample_bilinear(const DecodedImage& image, float x, float y)
{
    const float fx = std::floor(x);
    const float fy = std::floor(y);
    const float tx = x - fx;
    const float ty = y - fy;
    const int x0 = static_cast<int>(fx);
    const int y0 = static_cast<int>(fy);
    const Premultiplied c00 = texel(image, x0, y0), c10 = texel(image, x0 + 1, y0);
    const Premultiplied c01 = texel(image, x0, y0 + 1), c11 = texel(image, x0 + 1, y0 + 1);
    const auto mix = [&](float a, float b, float c, float d) {
        return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
    };
    return {mix(c00.r, c10.r, c01.r, c11.r), mix(c00.g, c10.g, c01.g, c11.g), mix(c00.b, c10.b, c01.b, c11.b),
            mix(c00.a, c10.a, c01.a, c11.a)};
}

std::uint32_t over_background(const Premultiplied& c)
{
    const auto channel = [&](float premultiplied) {
        const float value = premultiplied + background_grey * (1.0f - c.a);
        return static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, 255L));
    };
    return channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}

}  // namespace

SplashCanvas::SplashCanvas(const splash_layout::Geometry& layout)
    : layout_(layout),
      width_(layout.window_size),
      height_(layout.window_size),
      pixels_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_))
{
}

void SplashCanvas::paint(const DecodedImage& logo, float angle)
{
    const std::uint32_t background = std::uint32_t{background_grey} * 0x010101u;
    std::fill(pixels_.begin(), pixels_.end(), background);
    if (logo.pixels.empty())
        return;

    const float logo_centre_x = layout_.logo_centre_x;
    const float logo_centre_y = layout_.logo_centre_y;
    const float logo_half_extent = layout_.logo_half_extent;
    const auto cos_a = static_cast<float>(std::cos(static_cast<double>(angle)));
    const auto sin_a = static_cast<float>(std::sin(static_cast<double>(angle)));
    // Texels per pixel of the drawn square, for a logo of another size or scale.
    const float scale_x = static_cast<float>(logo.width) / (2 * logo_half_extent);
    const float scale_y = static_cast<float>(logo.height) / (2 * logo_half_extent);
    // Only the square the turned logo can reach is visited: half its diagonal, and a pixel for the blend.
    const float reach = logo_half_extent * 1.4143f + 1.0f;
    const int left = std::max(0, static_cast<int>(logo_centre_x - reach));
    const int right = std::min(width_, static_cast<int>(logo_centre_x + reach) + 1);
    const int top = std::max(0, static_cast<int>(logo_centre_y - reach));
    const int bottom = std::min(height_, static_cast<int>(logo_centre_y + reach) + 1);

    for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
            // The pixel's centre turned back by the angle gives its place on
            // the upright logo: the inverse of the corners' rotation.
            const float rx = static_cast<float>(x) + 0.5f - logo_centre_x;
            const float ry = static_cast<float>(y) + 0.5f - logo_centre_y;
            const float dx = rx * cos_a + ry * sin_a;
            const float dy = -rx * sin_a + ry * cos_a;
            const Premultiplied c = sample_bilinear(logo, (dx + logo_half_extent) * scale_x - 0.5f,
                                                    (dy + logo_half_extent) * scale_y - 0.5f);
            if (c.a > 0)
                pixels_[static_cast<std::size_t>(y * width_ + x)] = over_background(c);
        }
    }
}
