#include "transfer/internal/stall_watch.h"

#include <algorithm>

namespace {

std::uint64_t more_than(curl_off_t now, curl_off_t before)
{
    return static_cast<std::uint64_t>(now > before ? now - before : 0);
}

}  // namespace

void StallWatch::Progress::add(std::uint64_t more, std::uint64_t enough)
{
    bytes += more;
    if (bytes >= enough) {
        silent = Clock::duration::zero();
        bytes = 0;
    }
}

std::vector<std::size_t> StallWatch::look(Clock::time_point now, const std::vector<Seen>& transfers)
{
    const Clock::duration step =
        last_look_ ? std::clamp<Clock::duration>(now - *last_look_, Clock::duration::zero(), longest_step)
                   : Clock::duration::zero();
    last_look_ = now;

    // What each connection brought since the last look, and whether we
    // held any of its transfers paused; the same for the session as a
    // whole. In libcurl 7.88 a paused HTTP/2 stream whose buffer is full
    // holds back every stream of its connection until it is let go on, and
    // over HTTP/1.1 transfers paused on every connection leave the ones
    // queued for a connection waiting on us: either silence is ours.
    struct Look {
        std::uint64_t more = 0;
        bool held = false;
    };
    std::map<Connection, Look> looks;
    Look session;
    std::map<std::size_t, curl_off_t> received;
    for (const Seen& transfer : transfers) {
        const auto before = received_.find(transfer.id);
        const std::uint64_t more = more_than(transfer.received, before == received_.end() ? 0 : before->second);
        received[transfer.id] = transfer.received;
        session.more += more;
        session.held = session.held || transfer.paused;
        if (transfer.connection.known()) {
            Look& connection = looks[transfer.connection];
            connection.more += more;
            connection.held = connection.held || transfer.paused;
        }
    }
    received_ = std::move(received);

    // Activity that starts after an idle spell starts the clock afresh; a
    // connection seen for the first time has been silent for no time yet.
    if (transfers.empty() || idle_) {
        session_ = Progress{};
    } else if (!session.held) {
        session_.silent += step;
    }
    session_.add(session.more, bytes_);
    idle_ = transfers.empty();
    std::map<Connection, Progress> connections;
    for (const auto& [connection, seen] : looks) {
        const auto known = connections_.find(connection);
        Progress progress = known == connections_.end() ? Progress{} : known->second;
        if (!seen.held && known != connections_.end())
            progress.silent += step;
        progress.add(seen.more, bytes_);
        connections.emplace(connection, progress);
    }
    connections_ = std::move(connections);

    // One on a connection waits on that connection; one not yet on any
    // (connecting, or queued for a connection libcurl will open or free)
    // waits on the session.
    std::vector<std::size_t> stalled;
    for (const Seen& transfer : transfers) {
        const bool stopped = transfer.connection.known() ? connections_.at(transfer.connection).silent >= time_
                                                         : !transfer.paused && session_.silent >= time_;
        if (stopped)
            stalled.push_back(transfer.id);
    }
    return stalled;
}

void StallWatch::ended(const Seen& transfer)
{
    const auto before = received_.find(transfer.id);
    const curl_off_t seen = before == received_.end() ? 0 : before->second;
    if (before != received_.end())
        received_.erase(before);
    const std::uint64_t more = more_than(transfer.received, seen);
    session_.add(more, bytes_);
    const auto connection = connections_.find(transfer.connection);
    if (connection != connections_.end())
        connection->second.add(more, bytes_);
}
