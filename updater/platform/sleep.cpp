#include "platform/sleep.h"

#include <chrono>
#include <thread>

void sleep_ms(std::int64_t milliseconds)
{
    if (milliseconds <= 0)
        return;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    // Whole milliseconds each time: on Windows a wait shorter than one is
    // Sleep(0), which returns at once, so the last fraction of a
    // millisecond would be spent spinning (a fifth of a core for the frame
    // loop's 5 ms sleeps).
    for (auto now = clock::now(); now < deadline; now = clock::now())
        std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
}
