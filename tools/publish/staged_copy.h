#pragma once
// Putting a file of the served tree in place: made beside it and renamed,
// so that a server serving the tree meanwhile gives the old bytes or the
// new ones, whole, and a file other names share is never written through.

#include <filesystem>

// Makes `to` a hard link of `from` (a copy where the filesystem cannot
// link) by way of `staging`, a path on the same filesystem, and a rename.
void put_in_place(const std::filesystem::path& from, const std::filesystem::path& to,
                  const std::filesystem::path& staging);
