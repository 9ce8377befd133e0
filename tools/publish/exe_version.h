#pragma once
// The version a Windows program says it is: the file version of its
// version resource, which Explorer shows and which clients compare.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

using FileVersion = std::array<std::uint16_t, 4>;

// The FileVersion of the VS_FIXEDFILEINFO in `exe` (the program's bytes);
// none when they hold no version resource.
std::optional<FileVersion> exe_file_version(const std::string& exe);

// "A.B.C.D".
std::string to_text(const FileVersion& version);
