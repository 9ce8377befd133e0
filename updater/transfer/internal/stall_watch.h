#pragma once
// When a transfer is given up for want of progress: when the connection it
// waits on has stopped bringing bytes (fewer than the stall limit's worth
// in the stall time), or the session as a whole has; never because other
// transfers on a busy connection took the line first. Over HTTP/2 every
// download is a stream of one connection, and a server far away sends the
// streams largely one after the other: a stream at the back may wait for
// half a minute without a byte while the line is full.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Progress means at least `bytes` (stall rate x stall time) within `time`.
    StallWatch(Clock::duration time, std::uint64_t bytes) : time_(time), bytes_(bytes) {}

    // A transfer as the loop sees it now: the connection it is on (none
    // before it has one) and the bytes it has received so far.
    struct Seen {
        std::size_t id = 0;
        curl_socket_t socket = CURL_SOCKET_BAD;
        curl_off_t received = 0;
    };
    // Takes the transfers in flight at `now` (each time the same ones, as
    // long as they run) and returns the ids of those to give up.
    std::vector<std::size_t> look(Clock::time_point now, const std::vector<Seen>& transfers);
    // A transfer has ended, `transfer` as it was then: what it received
    // since it was last seen counts for its connection too (many small
    // files end between two looks).
    void ended(Clock::time_point now, const Seen& transfer);

private:
    // Since when bytes_ came, counted from `since`.
    struct Progress {
        Clock::time_point since;
        std::uint64_t bytes = 0;
        void add(std::uint64_t more, Clock::time_point now, std::uint64_t enough);
    };

    Clock::duration time_;
    std::uint64_t bytes_;
    std::map<std::size_t, curl_off_t> received_;
    std::map<curl_socket_t, Progress> connections_;
    Progress session_;
    bool idle_ = true;
};
