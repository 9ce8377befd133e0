#pragma once
// When a transfer is given up for want of progress: when the connection it
// is on has stopped bringing bytes (fewer than the stall limit's worth in
// the stall time), or, before it is on one, when the session as a whole
// has; never because other transfers on a busy connection took the line
// first. Over HTTP/2 every download is a stream of one connection,
// and a server far away sends the streams largely one after the other: a
// stream at the back may wait for half a minute without a byte while the
// line is full.
//
// Only time the loop watched counts as the server's silence. libcurl reads
// only while the loop runs, so while the update thread checks the next
// group's files, or the process is not scheduled (a busy or sleeping
// machine), nothing can arrive, and a spell between two looks counts for no
// more than a look's usual interval. Nor does time count for a connection
// while any transfer on it is paused by us (a disk that is behind), nor for
// the session while any transfer is: then the silence is ours.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Progress means at least `bytes` (stall rate x stall time) within `time`.
    StallWatch(Clock::duration time, std::uint64_t bytes) : time_(time), bytes_(bytes) {}

    // The most that one spell between two looks counts for: the loop looks
    // once a second, and a longer spell is time it did not run. (A loop
    // late by a little makes a stall take a little longer to be found.)
    static constexpr Clock::duration longest_step = std::chrono::seconds(1);

    // A connection as libcurl tells it while a transfer runs on it: this
    // end's port and the peer's address (the server's, or the proxy's).
    // libcurl 7.88 has no connection number, and its active socket is known
    // only once a transfer is done.
    struct Connection {
        long local_port = 0;
        std::string peer;
        long peer_port = 0;
        bool known() const { return local_port > 0 && !peer.empty(); }
        bool operator<(const Connection& other) const
        {
            return std::tie(local_port, peer, peer_port) < std::tie(other.local_port, other.peer, other.peer_port);
        }
    };
    // A transfer as the loop sees it now: its connection (unknown before
    // it has one), the bytes it has received so far, and whether we hold it
    // paused.
    struct Seen {
        std::size_t id = 0;
        Connection connection;
        curl_off_t received = 0;
        bool paused = false;
    };
    // Takes the transfers in flight at `now` (each time the same ones, as
    // long as they run) and returns the ids of those to give up: every
    // transfer on a connection that stopped.
    std::vector<std::size_t> look(Clock::time_point now, const std::vector<Seen>& transfers);
    // A transfer has ended, `transfer` as it was then: what it received
    // since it was last seen counts for its connection too (many small
    // files end between two looks).
    void ended(const Seen& transfer);

private:
    // Watched time without enough bytes, and the bytes counted towards
    // enough since it was last reset.
    struct Progress {
        Clock::duration silent{0};
        std::uint64_t bytes = 0;
        void add(std::uint64_t more, std::uint64_t enough);
    };
    Clock::duration time_;
    std::uint64_t bytes_;
    std::optional<Clock::time_point> last_look_;
    std::map<std::size_t, curl_off_t> received_;
    std::map<Connection, Progress> connections_;
    Progress session_;
    bool idle_ = true;
};
