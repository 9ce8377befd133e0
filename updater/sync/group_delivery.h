#pragma once
// A group's planned downloads handed to the transfer session, and how they
// went told: the status text (see group_progress.h), one support log line
// per file, and the count of files not brought up to date.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/support_log.h"
#include "manifest/server_addresses.h"
#include "sync/download_plan.h"
#include "sync/group_progress.h"
#include "sync/status_text.h"
#include "transfer/transfer_session.h"

class GroupDelivery {
public:
    struct Addresses {
        // The server's addresses, each serving the channel's files under
        // "download/" + channel, objects under "objects/" and chunk indexes
        // under "chunks/".
        ServerAddresses* servers = nullptr;
        std::string channel;
        // How long a chunk index may take.
        long index_timeout_ms = 0;
    };
    // `session` may be null: no download can then be made, and every file
    // fails. A download that fails for what the server sent (or did not
    // send) is tried at the next of the addresses, each at most once.
    GroupDelivery(TransferSession* session, Addresses addresses, StatusText& status, SupportLog* log);

    // Hands the plan's downloads over in their order, each as soon as a slot
    // is free and no other download writes its target (the same name listed
    // twice, or one file under two spellings on Windows: the last listed
    // wins, as if they came one after the other), and waits for all of
    // them. Files that failed for lack of space are tried once more at the
    // end, alone, unless their known size exceeds the room left. Returns how
    // many listed files are not up to date.
    std::size_t deliver(const std::string& group, const std::string& folder, const GroupPlan& plan);

private:
    enum class Attempt { first, last };
    // One try of a download: at the next address not yet tried, continuing
    // what an earlier try kept.
    struct Try {
        Attempt attempt = Attempt::first;
        std::vector<std::size_t> tried;
        bool kept = false;
        // Times asked again at the same address after its connection
        // failed the request before any answer, and that address while
        // the next ask is on its way.
        int asked_again = 0;
        std::optional<std::size_t> again_at;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    };
    void hand_over(const std::string& folder, const PlannedDownload& download, Try how);
    std::unique_ptr<Job> job_for(const PlannedDownload& download, const std::string& name, std::size_t address,
                                 const Try& how) const;
    void retry_short_of_space(const std::string& folder);

    TransferSession* session_;
    Addresses addresses_;
    StatusText& status_;
    SupportLog* log_;

    // What belongs to the group being delivered. A download of an earlier
    // group that is still told (after that group ended by an exception) is
    // counted as failed there, not here.
    std::uint64_t group_number_ = 0;
    std::optional<GroupProgress> progress_;
    // The same_file_key() of each file being downloaded now.
    std::multiset<std::string> writing_;
    // Downloads that failed for lack of space, with the size the server
    // gave, to be tried once more.
    std::vector<std::pair<const PlannedDownload*, std::optional<std::uint64_t>>> short_of_space_;
    std::size_t failures_ = 0;
};
