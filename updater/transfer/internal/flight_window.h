#pragma once
// How many downloads to have in flight: enough that the line never waits
// for a request (far away, many small files need many at once), and no
// more than the line can serve in a short while, so that files arrive one
// after another and a cut keeps whole files rather than many slivers.
//
// Two bounds. Bytes: what is still to come of the downloads in flight may
// fill the line for a couple of seconds at the rate seen (a download whose
// size is not known yet counts as the average size of those whose size
// came). A server sends at once whatever it was asked for; a line whose
// buffer takes it all holds the streams at the back silent for as long as
// the line needs for what is ahead of them, and a server resets a stream it
// cannot send on for its send timeout (nginx: 60 s). So before any size is
// known, only a few start: a first round of large files asked for all at
// once would be many times what the line serves in a timeout's time.
// Count: first what one HTTP/2 connection takes, so that no second TLS
// set-up is paid for; more (another connection) only while the downloads
// end about a round trip after they start, which is when round trips, not
// the line or the machine, set the pace.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

class FlightWindow {
public:
    using Clock = std::chrono::steady_clock;
    // Never fewer than `least` in flight; `first` at most to begin with,
    // and never more than `most`.
    FlightWindow(std::size_t least, std::size_t first, std::size_t most);

    // All the bytes the session has received so far, at `now` (a few
    // times a second or less). It should only grow; a total that went down
    // counts as no progress.
    void received(Clock::time_point now, std::uint64_t total);
    // A download's size has become known (its answer said, or it ended
    // without saying): `bytes`.
    void sized(std::uint64_t bytes);
    // The downloads to come are of another kind (the next group): the sizes
    // seen so far say nothing of theirs, and the cautious start holds again
    // until one of theirs is known.
    void new_kind();
    // A download has ended well, `took` after it started.
    void ended(std::chrono::microseconds took);
    // The size to count for a download not yet known: before any size came,
    // so large that only `least` start.
    std::uint64_t guess() const { return guess_; }
    // Whether a size of this kind has been told: guess() is then theirs.
    bool has_sizes() const { return sized_; }
    // Whether one more may start, with `count` in flight now, `bytes` of
    // which are still to come.
    bool may_start(std::size_t count, std::uint64_t bytes);

    // What the line may hold beside what it serves: bytes that can arrive
    // within this long at the rate seen.
    static constexpr std::chrono::seconds queue_time{2};
    // Whatever the rate seen, this much may always be in flight.
    static constexpr std::uint64_t least_bytes = 4 * 1024 * 1024;

private:
    void consider_growing();

    std::size_t least_;
    std::size_t count_limit_;
    std::size_t most_;
    // The rate of the last few seconds' samples: the highest of them, so
    // that a pause (the digest, the disk) does not shrink the window.
    struct Sample {
        Clock::time_point at;
        std::uint64_t total;
    };
    std::deque<Sample> samples_;
    double rate_ = 0;
    std::uint64_t guess_;
    bool sized_ = false;
    // The quickest download seen (about a round trip), the last ones'
    // times, and whether the count limit held one back since.
    std::chrono::microseconds quickest_ = std::chrono::microseconds::max();
    std::deque<std::chrono::microseconds> recent_;
    bool held_back_ = false;
};
