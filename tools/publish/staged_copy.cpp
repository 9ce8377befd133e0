#include "staged_copy.h"

#include <system_error>

namespace fs = std::filesystem;

void put_in_place(const fs::path& from, const fs::path& to, const fs::path& staging)
{
    fs::remove(staging);
    std::error_code error;
    fs::create_hard_link(from, staging, error);
    if (error)
        fs::copy_file(from, staging, fs::copy_options::overwrite_existing);
    fs::rename(staging, to);
}
