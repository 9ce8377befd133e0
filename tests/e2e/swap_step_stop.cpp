// The seam a test build of the program links in place of the release
// build's (updater/procedure/swap_steps.cpp): with TESSEL_STOP_AT=STEP in
// its environment it ends itself at that step at once, as a kill there
// would end it; with TESSEL_PAUSE_AT=STEP it waits there (up to a minute)
// while the file TESSEL_PAUSE_FILE exists. A new build it starts inherits
// the environment, so the steps of both builds can be reached.

#include "self_update/swap_steps.h"

#include <windows.h>

#include <string>

namespace {

const char* name_of(SwapStep step)
{
    switch (step) {
    case SwapStep::self_test_window: return "self-test-window";
    case SwapStep::fetched: return "fetched";
    case SwapStep::tested: return "tested";
    case SwapStep::handed_over: return "handed-over";
    case SwapStep::successor_started: return "successor-started";
    case SwapStep::predecessor_ended: return "predecessor-ended";
    case SwapStep::access_reset: return "access-reset";
    case SwapStep::renamed: return "renamed";
    }
    return "";
}

std::string variable(const char* name)
{
    char value[1024] = {};
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

}  // namespace

void swap_step_reached(SwapStep step) noexcept
{
    const std::string name = name_of(step);
    if (variable("TESSEL_STOP_AT") == name)
        TerminateProcess(GetCurrentProcess(), 99);
    if (variable("TESSEL_PAUSE_AT") == name) {
        const std::string file = variable("TESSEL_PAUSE_FILE");
        for (int waited = 0; waited < 1200 && GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES; ++waited)
            Sleep(50);
    }
}
