#pragma once
// The names a run gives the files of a new build of the program beside
// its exe, and the tidying of what earlier runs left under them. Windows
// will not let the name of a running exe be replaced (nor any other name
// of its file), but it lets it be renamed: the new build takes the exe's
// place itself, in one rename, once the build it replaces has ended, so
// that the exe's path always names a whole build.

#include <cstddef>
#include <optional>
#include <string>

// A name beside `own` that no other run uses: OWN.XXXXXXXXXXXXXXXX`suffix`,
// sixteen hexadecimal digits.
std::string run_name(const std::string& own, const std::string& suffix);

// The exe's name that the run name `fetched` (a new build, ".new") was
// made from; none when it is no such name.
std::optional<std::string> place_of(const std::string& fetched);

struct RunLeftovers {
    // Old builds removed.
    std::size_t old_removed = 0;
    // Fetched builds still taking the exe's place: each holds its own file
    // against renaming while it does (a build that is merely still running,
    // say a self-test a killed run left, stays without counting here).
    std::size_t taking_place = 0;
};

// Removes the files that earlier runs left beside `own` in the working
// directory under run names: old builds renamed aside (".old", by builds
// that swapped in two renames; one still running stays for a later start),
// builds fetched and never put in place (".new", with what a cut download
// of one kept; one still running stays), copies of the exe cut halfway
// (".prev"). The fetched build named `kept` stays: it was tested and waits
// to be handed over again.
RunLeftovers remove_run_leftovers(const std::string& own, const std::string& kept = {}) noexcept;
