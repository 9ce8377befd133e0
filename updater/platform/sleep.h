#pragma once
// A sleep that lasts at least as long as asked, on every platform.

#include <cstdint>

// Blocks the calling thread for at least `milliseconds` on a monotonic clock,
// sleeping again after an early wake-up. Zero or less returns at once.
void sleep_ms(std::int64_t milliseconds);
