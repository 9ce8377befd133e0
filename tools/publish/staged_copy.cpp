#include "staged_copy.h"

#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

StagingFolder::StagingFolder(const fs::path& output)
{
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = output / (".staging-" + std::to_string(random()));
        fs::create_directories(output);
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot make a staging folder in " + output.string());
}

StagingFolder::~StagingFolder()
{
    // What cannot go now (a scanner holding a file) is harmless: no server
    // serves it, and no later run uses its name.
    std::error_code error;
    fs::remove_all(path_, error);
}

void put_in_place(const fs::path& from, const fs::path& to, const fs::path& staging, bool may_link)
{
    fs::remove(staging);
    std::error_code error;
    if (may_link)
        fs::create_hard_link(from, staging, error);
    if (!may_link || error)
        fs::copy_file(from, staging);
    fs::rename(staging, to);
}
