/*
 * Converts between byte strings and filesystem paths, using UTF-8 on Windows and the bytes
 * unchanged elsewhere.
 */
#include "names/local_path.h"

std::filesystem::path to_path(const std::string& bytes)
{
#ifdef _WIN32
    return std::filesystem::u8path(bytes);
#else
    return std::filesystem::path(bytes);
#endif
}

std::string from_path(const std::filesystem::path& path)
{
#ifdef _WIN32
    return path.u8string();
#else
    return path.string();
#endif
}
