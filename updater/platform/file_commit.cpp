#include <cerrno>
#include <system_error>

#include "local_path.h"
#include "os.h"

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
