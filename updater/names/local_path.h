#pragma once
// Turning the byte strings the updater works with into filesystem paths.

#include <filesystem>
#include <string>

// The path that a byte string names. Names come from the manifest, which is
// UTF-8 JSON, so on Windows the bytes are read as UTF-8 (and not in the ANSI
// code page, which would mangle every name outside ASCII); elsewhere they are
// used as they are. Throws std::system_error for bytes that are not UTF-8 on
// Windows.
std::filesystem::path to_path(const std::string& bytes);

// The bytes that name `path`, the inverse of to_path(): UTF-8 on Windows.
std::string from_path(const std::filesystem::path& path);
