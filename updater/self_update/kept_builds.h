#pragma once
// What the self-update keeps beside the exe from one run to the next: the
// build a swap replaced, as a way back until a build has completed a whole
// run.

#include <string>

// OWN`previous_build_suffix`: the build at the exe's path before the last
// swap, readable by Administrators and SYSTEM alone.
inline constexpr const char* previous_build_suffix = ".prev";

// Copies the exe `own` (in the working directory) to OWN.prev, whole or not
// at all. False when it could not be; an older copy then stays.
bool keep_previous_build(const std::string& own);

// Removes OWN.prev. True when there was one and it is gone.
bool remove_previous_build(const std::string& own) noexcept;
