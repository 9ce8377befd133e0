/*
 * Defines the shared status text and running flag, and a sleep measured on the steady clock.
 */
#include "shared_state.h"

#include <chrono>
#include <thread>

StatusText g_status_text{"Checking for updates..."};
std::atomic<bool> g_running{true};

void sleep_ms(std::int64_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    // Waking early only starts another wait for the same deadline.
    while (clock::now() < deadline)
        std::this_thread::sleep_until(deadline);
}
