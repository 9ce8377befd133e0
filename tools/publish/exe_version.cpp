#include "exe_version.h"


namespace {

constexpr std::uint32_t fixed_info_signature = 0xFEEF04BD;

std::uint32_t read_u32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
    return value;
}

}  // namespace

std::optional<FileVersion> exe_file_version(const std::string& exe)
{
    // The resource is found by its key, "VS_VERSION_INFO" in UTF-16: the
    // VS_VERSIONINFO block starts 6 bytes before it (three WORDs), and the
    // fixed info follows the key's 32 bytes, aligned to 4 from the block.
    std::string key;
    for (const char c : std::string("VS_VERSION_INFO")) {
        key += c;
        key += '\0';
    }
    key += std::string(2, '\0');
    for (auto at = exe.find(key); at != std::string::npos; at = exe.find(key, at + 1)) {
        if (at < 6)
            continue;
        const std::size_t block = at - 6;
        const std::size_t fixed = block + ((6 + key.size() + 3) / 4) * 4;
        if (fixed + 16 > exe.size() || read_u32(exe, fixed) != fixed_info_signature)
            continue;
        const std::uint32_t high = read_u32(exe, fixed + 8);
        const std::uint32_t low = read_u32(exe, fixed + 12);
        return FileVersion{static_cast<std::uint16_t>(high >> 16), static_cast<std::uint16_t>(high & 0xffff),
                           static_cast<std::uint16_t>(low >> 16), static_cast<std::uint16_t>(low & 0xffff)};
    }
    return std::nullopt;
}

std::string to_text(const FileVersion& version)
{
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}
