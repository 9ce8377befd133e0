/*
 * Keeps two things on disk between starts: a copy of the exe in place, and a one-line record of a
 * tested build waiting to replace it. A swap calls keep_previous_build before it hands anything
 * over, so there is a way back first. A later start gets the record through read_handed_over,
 * which believes it only while the named file is there; next_handover gives the time stored in it.
 */
#include "self_update/kept_builds.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "digest/md5.h"
#include "digest/read_through.h"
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
    bool written = true;
    const bool read = read_through(from.get(), [&](const std::uint8_t* data, std::size_t length) {
        written = std::fwrite(data, 1, length, to.get()) == length;
        return written;
    });
    // The && order matters: a copy cut short by a read or write error never reaches commit_file,
    // so it cannot take the name of an older OWN.prev.
    const bool copied =
        read && written && commit_file(to, temporary, own + previous_build_suffix) == Commit::done;
    if (!copied) {
        // Closed before the removal, as Windows may refuse to delete a file that is still open.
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

std::optional<HandedOver> read_handed_over(const std::string& own)
{
    const auto record = read_small_file(handed_over_path, 4096);
    if (!record)
        return std::nullopt;
    std::istringstream in(*record);
    HandedOver build;
    std::string md5;
    // The name last, whole to the end of its line: an exe's name may hold
    // spaces.
    const bool whole = static_cast<bool>(in >> md5 >> build.handovers >> build.not_before) &&
                       std::getline(in >> std::ws, build.name) && !build.name.empty();
    // Only a build fetched beside this exe is ever handed over: a record
    // naming any other file names nothing to run.
    if (whole && place_of(build.name) == own && file_identity(build.name)) {
        if (const auto digest = md5_for_address(md5)) {
            build.md5 = *digest;
            return build;
        }
    }
    // Reached by a malformed record as well as by one whose build is gone. Only the record goes; a
    // file it names is left alone.
    remove_quietly(std::string(handed_over_path));
    return std::nullopt;
}

bool write_handed_over(const HandedOver& build)
{
    return write_whole_file(handed_over_path, build.md5 + " " + std::to_string(build.handovers) + " " +
                                                  std::to_string(build.not_before) + " " + build.name + "\n");
}

void forget_handed_over(const std::optional<HandedOver>& build, bool with_its_file) noexcept
{
    if (build && with_its_file)
        remove_quietly(build->name);
    remove_quietly(std::string(handed_over_path));
}

std::int64_t next_handover(unsigned handovers, std::int64_t now)
{
    constexpr std::int64_t hour = 3600;
    if (handovers <= 1)
        return now;
    std::int64_t wait = hour;
    // Four hand-overs give 1 h * 4 * 4 = 16 h; five give 64 h, cut to 24 h below. Stopping at a
    // day also keeps `wait` from overflowing for a huge count such as the ~0u that hand_over_again
    // passes to learn the longest wait.
    for (unsigned n = 2; n < handovers && wait < 24 * hour; ++n)
        wait *= 4;
    return now + std::min(wait, 24 * hour);
}

std::int64_t seconds_now()
{
    // The wall clock, since the value is stored and compared by later runs; a steady clock's count
    // means nothing after a reboot.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
