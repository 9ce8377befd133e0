/*
 * Turns the counts GroupDelivery reports into a percentage line, passing it to the status text
 * only when its wording changes.
 */
#include "sync/group_progress.h"

#include <cmath>
#include <cstdio>
#include <utility>

GroupProgress::GroupProgress(StatusText& status, std::string group, std::size_t listed)
    : status_(status), group_(std::move(group)), listed_(listed)
{
}

void GroupProgress::handing_over(std::size_t still_to_hand_over)
{
    still_to_hand_over_ = still_to_hand_over;
    if (!started_) {
        started_ = true;
        show();
    }
}

void GroupProgress::arrived(bool more_to_come)
{
    ++arrived_;
    if (more_to_come)
        show();
}

void GroupProgress::show()
{
    // Not reached with an empty group, so listed_ is not zero here.
    const double percent = static_cast<double>(arrived_) / static_cast<double>(listed_) * 100.0;
    char number[32];
    // Halves go to even: 1 of 8 is 12.5, shown as 12.
    std::snprintf(number, sizeof number, "%.0f", std::nearbyint(percent));
    std::string text = "Downloading " + group_ + " [" + number + "%]";
    if (text != shown_) {
        // Copied first, since the next line moves text away.
        shown_ = text;
        status_.set(std::move(text));
    }
}
