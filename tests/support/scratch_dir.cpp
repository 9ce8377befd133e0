/*
 * Gives tests real files to work on: a directory of their own, helpers to fill and read it, and a
 * temporary change of the current directory. Both classes act in the constructor and undo it in
 * the destructor, dropping errors there because a throwing destructor would end the program.
 * Declare a CurrentDir after the ScratchDir it enters, so that it leaves the directory before that
 * is removed.
 */
#include "scratch_dir.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "digest/md5.h"
#include "names/safe_name.h"

namespace fs = std::filesystem;

ScratchDir::ScratchDir()
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = fs::temp_directory_path() / ("tessel-test-" + std::to_string(random()));
        // False means the name is taken, so another is tried; other failures throw.
        if (fs::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory");
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // A test may have taken rights away from the directory, and without them its content could not
    // be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(const std::string& relative) const
{
    // Joining with an empty path adds the separator; plain appending then keeps a trailing "/" of
    // `relative`.
    return (path_ / "").string() + relative;
}

void write_file(const fs::path& path, const std::string& content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The flush brings out a write error here, where it can still be reported.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string digest_of(const std::string& content)
{
    return md5_hex(content.data(), content.size());
}

CurrentDir::CurrentDir(const fs::path& dir) : previous_(fs::current_path())
{
    fs::current_path(dir);
}

CurrentDir::~CurrentDir()
{
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

std::vector<std::string> download_leftovers(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (is_download_leftover(entry.path().filename().string()))
            found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}
