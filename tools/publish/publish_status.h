#pragma once
// One view of a published tree: per channel its serial, expiry, release
// and stage; the object store; what pruning would free.

#include <filesystem>
#include <string>

// The report on the tree in `output`, with what `prune --keep keep` would
// free (or why that cannot be known), as lines of text.
std::string tree_status(const std::filesystem::path& output, unsigned keep);
