#pragma once
// What the self-update keeps beside the exe from one run to the next: the
// build a swap replaced, as a way back until a build has completed a whole
// run; and a tested build handed over to take the exe's place, so that a
// swap that failed (a program reading the exe, a job that would not let
// the new build outlive us) is tried again without fetching and testing
// the same bytes again.

#include <cstdint>
#include <optional>
#include <string>

// OWN`previous_build_suffix`: the build at the exe's path before the last
// swap, readable by Administrators and SYSTEM alone.
inline constexpr const char* previous_build_suffix = ".prev";
// Where the installation remembers the tested build it handed over last:
// "MD5 HANDOVERS NOT_BEFORE NAME".
inline constexpr const char* handed_over_path = "tessel-updater.handover";

// Copies the exe `own` (in the working directory) to OWN.prev, whole or not
// at all. False when it could not be; an older copy then stays.
bool keep_previous_build(const std::string& own);

// Removes OWN.prev. True when there was one and it is gone.
bool remove_previous_build(const std::string& own) noexcept;

// A tested build that was handed over to take the exe's place.
struct HandedOver {
    // Its run name beside the exe (program_swap.h, ".new").
    std::string name;
    std::string md5;
    // How often it has been handed over.
    unsigned handovers = 0;
    // Not handed over again before this time (seconds since 1970).
    std::int64_t not_before = 0;
};

// The build the record names, when it is one of `own`'s fetched builds and
// its file is still there; a record that names nothing of the kind is
// removed.
std::optional<HandedOver> read_handed_over(const std::string& own);

bool write_handed_over(const HandedOver& build);

// Removes the record and, with `with_its_file`, the build it names.
void forget_handed_over(const std::optional<HandedOver>& build, bool with_its_file) noexcept;

// When a build handed over `handovers` times may be handed over next, at
// `now` (seconds since 1970): at the next start after the first failure,
// then after an hour, four hours, sixteen, and a day at most, so that a
// cause that lasts (a backup agent reading the exe all night) costs a few
// tries a day.
std::int64_t next_handover(unsigned handovers, std::int64_t now);

// Seconds since 1970.
std::int64_t seconds_now();
