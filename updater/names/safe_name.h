#pragma once
// Which file names from the update server may be used below a group's folder.

#include <string>
#include <string_view>

// The endings of the files a download keeps beside its target: the
// temporary file the bytes are written to, and the record that lets the next
// run continue a download that was cut off. No name from the server may end
// in either, so that clearing leftovers never touches a file the manifest
// names.
inline constexpr std::string_view partial_suffix = ".tessel-partial";
inline constexpr std::string_view resume_suffix = ".tessel-resume";

// True when `name` ends in `suffix`.
inline bool ends_with(std::string_view name, std::string_view suffix)
{
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when `name` ends in the temporary-file suffix.
inline bool has_partial_suffix(std::string_view name)
{
    return ends_with(name, partial_suffix);
}

// True when `name` ends in either suffix a download reserves.
inline bool is_download_leftover(std::string_view name)
{
    return ends_with(name, partial_suffix) || ends_with(name, resume_suffix);
}

// True when `name`, joined to a group's folder, stays inside that folder and
// names an ordinary file on every platform, by one spelling only: not empty;
// not absolute or rooted ("/x", "\x"); no drive or stream (":"); no empty,
// "." or ".." component with either separator; no NUL byte; no Windows
// device name (CON, NUL, COM1, COM¹, ..., also with an extension); no
// component that ends in a dot or a space, or that has the form of an 8.3
// short name ("LAUNCH~1.EXE"), which Windows may open as another file; not
// ending in a suffix a download reserves, in any case.
bool is_safe_name(std::string_view name);

// A key under which names of one folder are equal when Windows may open them
// as one file: letters without case, the dots and spaces that end a
// component dropped, either separator. Conservative where case folding goes
// beyond ASCII: every run of non-ASCII bytes counts as one character, so two
// names that might be one file always share a key.
std::string same_file_key(std::string_view name);
