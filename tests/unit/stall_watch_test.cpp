// When the transfer loop gives a transfer up for want of progress: by its
// connection, and only for time the loop watched while the transfer was
// ours to read. The stall limit here is the shipped one: 100 B/s for 30 s.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transfer/internal/stall_watch.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Seen = StallWatch::Seen;
using Clock = StallWatch::Clock;

constexpr long stall_seconds = 30;
constexpr std::uint64_t stall_bytes = 100 * stall_seconds;

// Transfer `id` on the connection from local port `port` (0: none yet).
Seen on(std::size_t id, long port, curl_off_t received, bool paused = false)
{
    Seen seen;
    seen.id = id;
    seen.received = received;
    seen.paused = paused;
    if (port != 0)
        seen.connection = {port, "127.0.0.1", 443};
    return seen;
}

class Looks {
public:
    std::vector<std::size_t> at(double seconds, const std::vector<Seen>& seen)
    {
        return watch_.look(start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                           seen);
    }
    void ended(const Seen& seen) { watch_.ended(seen); }

    // Looks once a second from `from` to `to`, the transfers as `seen` has
    // them at each second, until one is given up: when, and which.
    struct GivenUp {
        int second = 0;
        std::vector<std::size_t> ids;
    };
    std::optional<GivenUp> each_second(int from, int to, const std::function<std::vector<Seen>(int)>& seen)
    {
        for (int second = from; second <= to; ++second) {
            auto ids = at(second, seen(second));
            if (!ids.empty())
                return GivenUp{second, ids};
        }
        return std::nullopt;
    }

private:
    StallWatch watch_{std::chrono::seconds(stall_seconds), stall_bytes};
    Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
};

// Connections as they go: when (if ever) their transfers are given up,
// looked at once a second for two minutes.
TEST(StallWatch, ConnectionsAreJudgedEachByItsOwnBytes)
{
    const struct {
        const char* name;
        std::function<std::vector<Seen>(int)> seen;
        std::optional<int> given_up_at;
        std::vector<std::size_t> given_up;
    } cases[] = {
        {"a connection bringing bytes", [](int s) { return std::vector{on(1, 5001, s * 10'000)}; }, std::nullopt, {}},
        {"one dead connection among live ones",
         [](int s) { return std::vector{on(1, 5001, s * 10'000), on(2, 5002, 4'000), on(3, 5002, 0)}; },
         stall_seconds,
         {2, 3}},
        {"a stream at the back of a busy connection",
         [](int s) { return std::vector{on(1, 5001, s * 10'000), on(2, 5001, 0)}; }, std::nullopt, {}},
        {"a connection drip-fed below the limit", [](int s) { return std::vector{on(1, 5001, s * 50)}; }, stall_seconds,
         {1}},
        {"a transfer that never gets a connection", [](int) { return std::vector{on(1, 0, 0)}; }, stall_seconds, {1}},
        {"a transfer queued for a connection while others bring bytes",
         [](int s) { return std::vector{on(1, 5001, s * 10'000), on(2, 0, 0)}; }, std::nullopt, {}},
        {"a transfer that gets its connection late and then bytes",
         [](int s) { return std::vector{s < 20 ? on(1, 0, 0) : on(1, 5001, (s - 20) * 10'000)}; }, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Looks looks;
        const auto given_up = looks.each_second(0, 120, c.seen);
        ASSERT_EQ(given_up.has_value(), c.given_up_at.has_value());
        if (given_up) {
            EXPECT_EQ(given_up->second, *c.given_up_at);
            EXPECT_EQ(given_up->ids, c.given_up);
        }
    }
}

// Spells in which the loop did not look (the update thread checking the
// next group's files, a machine busy or asleep) are no server's silence:
// libcurl reads nothing then, whatever the server sends.
TEST(StallWatch, TimeTheLoopDidNotWatchIsNotSilence)
{
    const struct {
        const char* name;
        std::function<std::vector<Seen>(int)> before;
        std::vector<Seen> after;
    } cases[] = {
        // The last look before the spell still saw the group's last file.
        {"a quiet spell between two groups", [](int s) { return std::vector{on(1, 5001, s * 10'000)}; },
         {on(2, 5002, 0), on(3, 5002, 0), on(4, 0, 0)}},
        {"a machine held still in the middle of downloads",
         [](int s) { return std::vector{on(1, 5001, s * 10'000), on(2, 5001, 0)}; },
         {on(1, 5001, 100'000), on(2, 5001, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Looks looks;
        EXPECT_FALSE(looks.each_second(0, 10, c.before).has_value());
        // Forty seconds without a look, longer than the stall time.
        EXPECT_THAT(looks.at(50, c.after), IsEmpty());
        // And then the silence counts again, from the spell's end.
        const auto given_up = looks.each_second(51, 120, [&](int) { return c.after; });
        ASSERT_TRUE(given_up.has_value());
        EXPECT_GE(given_up->second, 50 + stall_seconds - 2);
    }
}

// Paused by its job (the disk behind, no file to write to yet), a transfer
// waits for us, not for the server; once let go on, it is judged again.
TEST(StallWatch, TimePausedByUsIsNotTheServersSilence)
{
    Looks looks;
    const auto paused = looks.each_second(0, 60, [](int) { return std::vector{on(1, 5001, 70'000, true)}; });
    EXPECT_FALSE(paused.has_value());
    const auto going_on = looks.each_second(61, 120, [](int) { return std::vector{on(1, 5001, 70'000)}; });
    ASSERT_TRUE(going_on.has_value());
    EXPECT_EQ(going_on->second, 60 + stall_seconds);
    EXPECT_THAT(going_on->ids, ElementsAre(1));

    // One paused stream holds back every stream of its connection (libcurl
    // 7.88 reads none of them while its buffer is full), and transfers
    // paused on every connection hold back those queued for one.
    const struct {
        const char* name;
        std::vector<Seen> seen;
    } held[] = {
        {"a paused stream among others on its connection", {on(1, 5001, 0), on(2, 5001, 70'000, true)}},
        {"transfers queued while the connections' transfers are paused",
         {on(1, 5001, 70'000, true), on(2, 5002, 70'000, true), on(3, 0, 0)}},
    };
    for (const auto& c : held) {
        SCOPED_TRACE(c.name);
        Looks waiting;
        EXPECT_FALSE(waiting.each_second(0, 120, [&](int) { return c.seen; }).has_value());
    }
}

// Many small files end between two looks: what they brought counts for
// their connection, and the download waiting behind them is not given up.
TEST(StallWatch, FilesEndingBetweenLooksCountForTheirConnection)
{
    Looks looks;
    std::size_t next = 100;
    for (int second = 0; second <= 120; ++second) {
        for (int k = 0; k < 3; ++k)
            looks.ended(on(next++, 5001, 8 * 1024));
        ASSERT_THAT(looks.at(second, {on(1, 5001, 0)}), IsEmpty()) << second;
    }
}

}  // namespace
