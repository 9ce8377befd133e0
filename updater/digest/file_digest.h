#pragma once
// What change detection learns about a local file.

#include <string>
#include <vector>

// The digest text of the file at `path`: its MD5 as 32 lowercase hexadecimal
// digits, or the empty text when the file cannot be opened or holds no byte.
// The file is read in chunks, so memory use does not grow with its size.
std::string file_digest(const std::string& path);

// file_digest() of each of `paths`, in the same order, with the files read
// on every core (largest first); an empty path gives the empty text. Memory
// stays one chunk per thread whatever the sizes. With `missing`, also which
// paths name no file at all.
std::vector<std::string> file_digests(const std::vector<std::string>& paths, std::vector<bool>* missing = nullptr);

// True when `path` is a regular file holding at least one byte that can be
// opened for reading. Reads nothing.
bool has_content(const std::string& path);
