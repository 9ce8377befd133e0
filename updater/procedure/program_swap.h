#pragma once
// Putting a new build of the running program in place of its exe. Windows
// will not let the name of a running exe be replaced (nor any other name
// of its file), but it lets it be renamed: where one rename over it is
// refused, the old build goes aside under a name of this run's own and the
// new one takes its path, and whatever fails leaves the old one at its
// path.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct ProgramSwap {
    enum class Way {
        // The path held the old build, then the new one: never nothing.
        one_step,
        // Renamed aside, then the new one renamed in: the path named no
        // file for `empty_for`.
        two_renames,
        // Not done: the old build is at its path.
        failed,
        // Not done, and neither build could be renamed into the path:
        // nothing is there (the aside name holds the old build, `fresh`
        // the new one).
        lost,
    };
    Way way = Way::failed;
    std::chrono::microseconds empty_for{0};
    // With `two_renames` and `lost`: where the old build is.
    std::string aside;
};

// Puts the build at `fresh` in place of the running program at `own`: one
// rename over it where the system allows it, else two (the old build
// renamed aside first; while the path is empty, putting either build back
// in it is tried for five seconds). Each rename is written through.
ProgramSwap swap_program(const std::string& fresh, const std::string& own);

// The renames a swap makes (replace_file and rename_file of os.h), for a
// test that has some refused.
struct SwapRenames {
    std::function<bool(const std::string& from, const std::string& to)> replace;
    std::function<bool(const std::string& from, const std::string& to)> rename;
};
ProgramSwap swap_program(const std::string& fresh, const std::string& own, const SwapRenames& renames);

// A name beside `own` that no other run uses: OWN.XXXXXXXXXXXXXXXX`suffix`,
// sixteen hexadecimal digits.
std::string run_name(const std::string& own, const std::string& suffix);

// Removes the files that earlier runs left beside `own` in the working
// directory under run names: old builds renamed aside (".old"; one still
// running stays for a later start), builds fetched and never put in place
// (".new", with what a cut download of one kept). Returns how many old
// builds were removed.
std::size_t remove_run_leftovers(const std::string& own) noexcept;
