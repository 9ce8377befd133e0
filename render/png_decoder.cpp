#include "png_decoder.h"

#include <limits>

// stb_image is third-party: compiled here with only the PNG decoder, and
// without our warning set (see CMakeLists.txt).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

DecodedImage decode_png_rgba(const unsigned char* png, std::size_t size)
{
    DecodedImage image;
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return image;
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(png, static_cast<int>(size), &width, &height, &channels, 4);
    if (!pixels)
        return image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    stbi_image_free(pixels);
    return image;
}
