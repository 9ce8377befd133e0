#include "digest/file_digest.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "digest/largest_first.h"
#include "digest/md5.h"
#include "names/local_path.h"

namespace {
constexpr std::size_t chunk_size = 256 * 1024;
}

namespace {
// A name the platform cannot represent names no file we could read.
std::optional<std::filesystem::path> try_path(const std::string& bytes)
{
    try {
        return to_path(bytes);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}
}  // namespace

std::string file_digest(const std::string& path)
{
    const auto local = try_path(path);
    if (!local)
        return {};
    std::ifstream in(*local, std::ios::binary);
    if (!in)
        return {};
    const auto chunk = std::make_unique<char[]>(chunk_size);
    Md5 md5;
    std::streamsize total = 0;
    while (in) {
        in.read(chunk.get(), static_cast<std::streamsize>(chunk_size));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        md5.update(chunk.get(), static_cast<std::size_t>(got));
        total += got;
    }
    // A read error part-way would give the digest of a prefix; report the
    // file as unreadable instead, which lists it for download.
    if (in.bad() || total == 0)
        return {};
    return to_hex(md5.finish());
}

std::vector<std::string> file_digests(const std::vector<std::string>& paths, std::vector<bool>* missing)
{
    // One look at each file first: its size orders the work, and a file
    // that is not there (every file of a fresh installation) is not looked
    // for again. Under Wine each look for a missing name scans its folder.
    std::vector<std::uintmax_t> sizes(paths.size(), 0);
    std::vector<bool> present(paths.size(), false);
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const auto local = paths[k].empty() ? std::nullopt : try_path(paths[k]);
        std::error_code error;
        if (local) {
            const auto size = std::filesystem::file_size(*local, error);
            sizes[k] = error ? 0 : size;
            present[k] = !error || error != std::errc::no_such_file_or_directory;
        }
    }
    std::vector<std::string> digests(paths.size());
    run_largest_first(sizes, digest_jobs(), [&](std::size_t k) {
        if (present[k])
            digests[k] = file_digest(paths[k]);
    });
    if (missing) {
        missing->assign(paths.size(), false);
        for (std::size_t k = 0; k < paths.size(); ++k)
            (*missing)[k] = !paths[k].empty() && !present[k];
    }
    return digests;
}

bool has_content(const std::string& path)
{
    const auto local = try_path(path);
    if (!local)
        return false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(*local, error))
        return false;
    const auto size = std::filesystem::file_size(*local, error);
    // A file another program holds without sharing counts as missing, as
    // one that is empty does.
    return !error && size > 0 && std::ifstream(*local, std::ios::binary).is_open();
}
