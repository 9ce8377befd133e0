#include "digest/read_through.h"

#include <vector>

bool read_through(std::FILE* file, const std::function<bool(const std::uint8_t*, std::size_t)>& take)
{
    // Large enough that a read costs little beside the digest of its bytes.
    std::vector<std::uint8_t> buffer(1024 * 1024);
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        if (!take(buffer.data(), got))
            return !std::ferror(file);
    return !std::ferror(file);
}
