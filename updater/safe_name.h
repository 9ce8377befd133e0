#pragma once
// Which file names from the update server may be used below a group's folder.

#include <string_view>

// The ending of the temporary files that downloads are written to. No name
// from the server may end in it, so that clearing leftovers never touches a
// file the manifest names.
inline constexpr std::string_view partial_suffix = ".tessel-partial";

// True when `name` ends in the temporary-file suffix.
inline bool has_partial_suffix(std::string_view name)
{
    return name.size() >= partial_suffix.size() &&
           name.compare(name.size() - partial_suffix.size(), partial_suffix.size(), partial_suffix) == 0;
}

// True when `name`, joined to a group's folder, stays inside that folder and
// names an ordinary file on every platform: not empty; not absolute or rooted
// ("/x", "\x"); no drive or stream (":"); no empty, "." or ".." component
// with either separator; no NUL byte; no Windows device name (CON, NUL, COM1, ...,
// also with an extension); not ending in the temporary-file suffix.
bool is_safe_name(std::string_view name);
