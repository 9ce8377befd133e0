// How many downloads the flight window lets start: by the bytes still to
// come against the rate the line has shown, and, before any size is
// known, only a few.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "transfer/internal/flight_window.h"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t mib = 1024 * 1024;

struct Sample {
    FlightWindow::Clock::duration at;
    std::uint64_t total;
};

// A window that has seen a size (so the guess is small) and `samples` of
// the session's received total.
FlightWindow window_after(const std::vector<Sample>& samples)
{
    FlightWindow window(4, 100, 256);
    window.sized(8 * 1024);
    const auto start = FlightWindow::Clock::now();
    for (const Sample& sample : samples)
        window.received(start + sample.at, sample.total);
    return window;
}

TEST(FlightWindow, BytesInFlightAreBoundByTheRateSeen)
{
    // The line's budget is what it brings in two seconds, at least 4 MiB.
    const struct {
        const char* what;
        std::vector<Sample> samples;
        std::uint64_t in_flight;
        bool may_start;
    } cases[] = {
        {"no rate yet: the least budget", {}, 3 * mib, true},
        {"no rate yet: past the least budget", {}, 5 * mib, false},
        {"10 MiB/s: within two seconds of it", {{0s, 0}, {1s, 10 * mib}}, 19 * mib, true},
        {"10 MiB/s: past two seconds of it", {{0s, 0}, {1s, 10 * mib}}, 21 * mib, false},
        // The session's total went down (a transfer dropped with its bytes
        // counted no more): no sample may read as an endless rate. (Samples
        // come a second or more apart: the loop looks at most once a second.)
        {"a total that went down", {{0s, 0}, {4s, 8 * mib}, {8s, 7 * mib}}, 1000 * mib, false},
        {"a total that went down, then on", {{0s, 0}, {4s, 8 * mib}, {8s, 7 * mib}, {12s, 9 * mib}}, 5 * mib, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlightWindow window = window_after(c.samples);
        EXPECT_EQ(window.may_start(10, c.in_flight), c.may_start);
    }
}

TEST(FlightWindow, OnlyAFewStartBeforeAnySizeIsKnown)
{
    // Each download not yet answered counts as the guess: before any size
    // came, the four that always go fill the least budget.
    FlightWindow window(4, 100, 256);
    EXPECT_TRUE(window.may_start(3, 3 * window.guess()));
    EXPECT_FALSE(window.may_start(4, 4 * window.guess()));
    // Once sizes came (small files), the count limit is what holds them.
    window.sized(8 * 1024);
    EXPECT_EQ(window.guess(), 8u * 1024);
    EXPECT_TRUE(window.may_start(99, 99 * window.guess()));
    EXPECT_FALSE(window.may_start(100, 100 * window.guess()));
    // Another group's files: what the first group's sizes said holds no more.
    window.new_kind();
    EXPECT_FALSE(window.may_start(4, 4 * window.guess()));
}

}  // namespace
