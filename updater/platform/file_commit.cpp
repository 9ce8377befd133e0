/*
 * Puts finished files in place and reads or removes small ones, on top of the platform's own
 * calls. write_whole_file() fills a neighbouring temporary file and renames it over the target,
 * going through commit_file() when the result must be durable.
 */
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "names/local_path.h"
#include "platform/os.h"

void remove_quietly(const std::filesystem::path& path) noexcept
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void remove_quietly(const std::string& path) noexcept
{
    try {
        remove_quietly(to_path(path));
    } catch (const std::exception&) {
        // Bytes the platform cannot name a file with: there is no such file.
    }
}

Commit commit_file(FileHandle& file, const std::string& temporary, const std::string& target)
{
    if (!file)
        return Commit::failed;
    // Cleared so that an ENOSPC left by an earlier call is not taken for the cause of a failure
    // here.
    errno = 0;
    const bool durable = std::fflush(file.get()) == 0 && flush_to_disk(file.get());
    bool no_space = !durable && failed_for_lack_of_space();
    errno = 0;
    const bool closed = std::fclose(file.release()) == 0;
    no_space = no_space || (durable && !closed && failed_for_lack_of_space());
    if (durable && closed && replace_file(temporary, target))
        return Commit::done;
    return no_space ? Commit::no_space : Commit::failed;
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t max_bytes)
{
    const FileHandle file = open_file(path, "rb");
    if (!file)
        return std::nullopt;
    std::string text;
    char buffer[64 * 1024];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        // The text never exceeds max_bytes, so the subtraction cannot wrap. With a limit of
        // 100000, a first read of 65536 leaves 34464, and a second of 34465 gives nothing.
        if (got > max_bytes - text.size())
            return std::nullopt;
        text.append(buffer, got);
    }
    if (std::ferror(file.get()))
        return std::nullopt;
    return text;
}

bool write_whole_file(const std::string& path, const std::string& text, bool durable)
{
    const std::string temporary = path + ".new";
    FileHandle file = open_exclusive(temporary, "wb");
    if (!file)
        return false;
    const auto put_in_place = [&] {
        if (durable)
            return commit_file(file, temporary, path) == Commit::done;
        const bool closed = std::fclose(file.release()) == 0;
        return closed && replace_file(temporary, path);
    };
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || !put_in_place()) {
        // After a failed write the stream is still open and must be closed before the removal,
        // which Windows could otherwise refuse.
        file.reset();
        remove_quietly(temporary);
        return false;
    }
    return true;
}

std::optional<std::uint64_t> free_space_beside(const std::string& path)
{
    // The slash is kept, so "/a" asks about "/"; a bare name gives an empty folder, meaning the
    // current one.
    const auto slash = path.find_last_of("/\\");
    return free_space(slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}
