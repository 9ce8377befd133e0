/*
 * Gives the state both threads share its starting values before WinMain runs.
 */
#include "shared_state.h"

StatusText g_status_text{"Checking for updates..."};
std::atomic<bool> g_running{true};
std::atomic<bool> g_window_wanted{true};
