#include "self_update/kept_builds.h"

#include "platform/os.h"
#include "self_update/program_swap.h"

bool keep_previous_build(const std::string& own)
{
    const FileHandle from = open_file(own, "rb");
    if (!from)
        return false;
    // Under a run name first: a kill halfway leaves a copy the next start
    // removes, never a torn OWN.prev.
    const std::string temporary = run_name(own, previous_build_suffix);
    FileHandle to = open_exclusive(temporary, "wb", FileAccess::administrators_only);
    if (!to)
        return false;
    char buffer[64 * 1024];
    std::size_t got = 0;
    bool copied = true;
    while (copied && (got = std::fread(buffer, 1, sizeof buffer, from.get())) > 0)
        copied = std::fwrite(buffer, 1, got, to.get()) == got;
    copied = copied && !std::ferror(from.get()) && commit_file(to, temporary, own + previous_build_suffix) == Commit::done;
    if (!copied) {
        to.reset();
        remove_quietly(temporary);
    }
    return copied;
}

bool remove_previous_build(const std::string& own) noexcept
{
    try {
        const std::string previous = own + previous_build_suffix;
        if (!file_identity(previous))
            return false;
        remove_quietly(previous);
        return !file_identity(previous);
    } catch (const std::exception&) {
        return false;
    }
}
