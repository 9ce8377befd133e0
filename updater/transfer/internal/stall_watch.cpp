#include "transfer/internal/stall_watch.h"

void StallWatch::Progress::add(std::uint64_t more, Clock::time_point now, std::uint64_t enough)
{
    bytes += more;
    if (bytes >= enough) {
        since = now;
        bytes = 0;
    }
}

std::vector<std::size_t> StallWatch::look(Clock::time_point now, const std::vector<Seen>& transfers)
{
    // Activity that starts after a quiet spell starts the clock afresh.
    if (idle_ && !transfers.empty())
        session_ = Progress{now, 0};
    idle_ = transfers.empty();

    std::map<std::size_t, curl_off_t> received;
    std::map<curl_socket_t, Progress> connections;
    for (const Seen& transfer : transfers) {
        const auto before = received_.find(transfer.id);
        const curl_off_t last = before == received_.end() ? 0 : before->second;
        const auto more = static_cast<std::uint64_t>(transfer.received > last ? transfer.received - last : 0);
        received[transfer.id] = transfer.received;
        session_.add(more, now, bytes_);
        if (transfer.socket == CURL_SOCKET_BAD)
            continue;
        auto connection = connections.find(transfer.socket);
        if (connection == connections.end()) {
            const auto known = connections_.find(transfer.socket);
            connection =
                connections.emplace(transfer.socket, known == connections_.end() ? Progress{now, 0} : known->second)
                    .first;
        }
        connection->second.add(more, now, bytes_);
    }
    received_ = std::move(received);
    connections_ = std::move(connections);

    const bool session_stalled = now - session_.since >= time_;
    std::vector<std::size_t> stalled;
    for (const Seen& transfer : transfers) {
        const auto connection = connections_.find(transfer.socket);
        if (session_stalled || (connection != connections_.end() && now - connection->second.since >= time_))
            stalled.push_back(transfer.id);
    }
    return stalled;
}

void StallWatch::ended(Clock::time_point now, const Seen& transfer)
{
    const auto before = received_.find(transfer.id);
    const curl_off_t last = before == received_.end() ? 0 : before->second;
    if (before != received_.end())
        received_.erase(before);
    const auto more = static_cast<std::uint64_t>(transfer.received > last ? transfer.received - last : 0);
    session_.add(more, now, bytes_);
    const auto connection = connections_.find(transfer.socket);
    if (connection != connections_.end())
        connection->second.add(more, now, bytes_);
}
