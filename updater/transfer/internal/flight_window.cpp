#include "transfer/internal/flight_window.h"

#include <algorithm>

namespace {

// Downloads whose times are weighed before the count limit may grow.
constexpr std::size_t recent_count = 32;

}  // namespace

FlightWindow::FlightWindow(std::size_t least, std::size_t first, std::size_t most)
    : least_(least), count_limit_(std::min(first, most)), most_(most),
      guess_(least_bytes / std::max<std::size_t>(1, least))
{
}

void FlightWindow::received(Clock::time_point now, std::uint64_t total)
{
    samples_.push_back({now, total});
    while (samples_.size() > 2 && now - samples_[1].at >= std::chrono::seconds(5))
        samples_.pop_front();
    rate_ = 0;
    for (std::size_t k = 1; k < samples_.size(); ++k) {
        const double seconds = std::chrono::duration<double>(samples_[k].at - samples_[k - 1].at).count();
        // A total that went down (should a transfer's bytes drop out of it)
        // is no progress, never a difference that wraps to an endless rate.
        const std::uint64_t more = samples_[k].total - std::min(samples_[k].total, samples_[k - 1].total);
        if (seconds > 0)
            rate_ = std::max(rate_, static_cast<double>(more) / seconds);
    }
}

void FlightWindow::new_kind()
{
    guess_ = least_bytes / std::max<std::size_t>(1, least_);
    sized_ = false;
}

void FlightWindow::sized(std::uint64_t bytes)
{
    // An average that follows the release's sizes, a download at a time;
    // the first size replaces the cautious start.
    guess_ = sized_ ? (guess_ * 7 + bytes) / 8 : bytes;
    sized_ = true;
}

void FlightWindow::ended(std::chrono::microseconds took)
{
    quickest_ = std::min(quickest_, took);
    recent_.push_back(took);
    if (recent_.size() > recent_count)
        recent_.pop_front();
    consider_growing();
}

// Downloads that end about a round trip after they start waited for
// nothing but the round trip: more at once would end sooner. Ones that
// take several round trips queue for the line, the server or this machine,
// where more at once only adds a connection.
void FlightWindow::consider_growing()
{
    if (!held_back_ || recent_.size() < recent_count || count_limit_ >= most_)
        return;
    std::chrono::microseconds sum{0};
    for (const auto took : recent_)
        sum += took;
    const auto mean = sum / static_cast<long>(recent_.size());
    if (mean < quickest_ * 2) {
        count_limit_ = std::min(most_, count_limit_ + count_limit_ / 2);
        recent_.clear();
    }
    held_back_ = false;
}

bool FlightWindow::may_start(std::size_t count, std::uint64_t bytes)
{
    if (count < least_)
        return true;
    if (count >= count_limit_) {
        held_back_ = true;
        return false;
    }
    const auto budget = std::max<std::uint64_t>(
        least_bytes, static_cast<std::uint64_t>(rate_ * std::chrono::duration<double>(queue_time).count()));
    return bytes + guess_ <= budget;
}
