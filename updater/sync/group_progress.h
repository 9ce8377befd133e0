#pragma once
// "Downloading GROUP [N%]": N is the share of the group's listed files that
// have arrived (in place, or failed), rounded half to even. 0 while the
// first files are in flight; each arrival raises it while others are still
// to come; each value is shown once, and never 100.

#include <cstddef>
#include <string>

#include "sync/status_text.h"

class GroupProgress {
public:
    GroupProgress(StatusText& status, std::string group, std::size_t listed);

    // Before the entry that leaves `still_to_hand_over` after it is handed
    // over (the first one shows 0).
    void handing_over(std::size_t still_to_hand_over);
    // A file has arrived; `more_to_come`: others are in flight or still to
    // be handed over.
    void arrived(bool more_to_come);
    std::size_t still_to_hand_over() const { return still_to_hand_over_; }

private:
    void show();

    StatusText& status_;
    std::string group_;
    std::size_t listed_;
    std::size_t arrived_ = 0;
    std::size_t still_to_hand_over_ = 0;
    bool started_ = false;
    std::string shown_;
};
