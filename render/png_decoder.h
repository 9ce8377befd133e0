#pragma once
// PNG decoding for the embedded logo (stb_image: D3DX11 is not part of Windows).

#include <cstddef>
#include <cstdint>
#include <vector>

struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, 8 bits per channel, rows top to bottom; empty on failure
};

// Decodes the PNG in the first `size` bytes of `png`; bytes after its end
// chunk are ignored.
DecodedImage decode_png_rgba(const unsigned char* png, std::size_t size);
