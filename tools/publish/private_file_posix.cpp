#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "signing_key.h"

void write_private_file(const std::filesystem::path& file, const std::string& content)
{
    // O_EXCL: an existing key is never replaced; 0600 from the start, so
    // the secret is never readable by others, not even for a moment.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const bool synced = fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !synced || !closed) {
        unlink(file.c_str());
        throw std::runtime_error("cannot write " + file.string());
    }
}
