#include "sync/group_delivery.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "delta/delta_job.h"
#include "digest/md5.h"
#include "names/safe_name.h"
#include "names/url_path.h"
#include "platform/os.h"
#include "transfer/file_job.h"

namespace {

// How often a file is asked again at the same address after its
// connection failed the request before any answer.
constexpr int most_asked_again = 3;

// One line of the support log for a file's download.
std::string outcome_line(const std::string& name, const DownloadOutcome& outcome,
                         std::chrono::steady_clock::duration took, bool tried_again)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", std::chrono::duration<double>(took).count());
    const std::string how = outcome.delta ? " (delta)" : outcome.resumed ? " (resumed)" : "";
    const std::string received = std::to_string(outcome.bytes_received) + " bytes received in " + seconds;
    const std::string then = tried_again ? "; tried again at the end of the group" : "";
    return name + (outcome.updated ? ": updated" + how : ": failed: " + outcome.failure) + ", " + received + then;
}

// The size a download is known to have before it is asked for.
std::optional<std::uint64_t> size_of(const PlannedDownload& download)
{
    if (download.signed_content)
        return download.signed_content->size;
    return std::nullopt;
}

}  // namespace

GroupDelivery::GroupDelivery(TransferSession* session, Addresses addresses, StatusText& status, SupportLog* log)
    : session_(session), addresses_(std::move(addresses)), status_(status), log_(log)
{
}

std::size_t GroupDelivery::deliver(const std::string& group, const std::string& folder, const GroupPlan& plan)
{
    ++group_number_;
    progress_.emplace(status_, group, plan.downloads.size());
    writing_.clear();
    short_of_space_.clear();
    failures_ = 0;
    // The launcher's one small file says nothing of the plugins' sizes: a
    // few start, until their own answers tell.
    if (session_)
        session_->new_kind_of_downloads();
    for (std::size_t index = 0; index < plan.downloads.size(); ++index) {
        const PlannedDownload& download = plan.downloads[index];
        const std::string key = same_file_key(download.name);
        if (session_)
            session_->wait_until([&] { return session_->has_slot(size_of(download)) && writing_.count(key) == 0; });
        progress_->handing_over(plan.downloads.size() - index - 1);
        hand_over(folder, download, Try{});
    }
    if (session_)
        session_->wait_all();
    retry_short_of_space(folder);
    return failures_;
}

// A file that cannot be fetched is skipped: it never arrives.
void GroupDelivery::hand_over(const std::string& folder, const PlannedDownload& download, Try how)
{
    const std::string name = folder + download.name;
    if (!download.skipped.empty() || !session_ || !addresses_.servers) {
        ++failures_;
        if (!download.skipped.empty())
            note(log_, name + ": skipped: " + download.skipped);
        return;
    }
    ServerAddresses& servers = *addresses_.servers;
    const std::size_t address = how.again_at ? *std::exchange(how.again_at, std::nullopt) : servers.next(how.tried);
    const std::string key = same_file_key(download.name);
    writing_.insert(key);
    const auto arrived = [this, how, address, key, name, folder, group = group_number_,
                          planned = &download](const DownloadOutcome& outcome) mutable {
        if (group != group_number_) {
            if (!outcome.updated)
                note(log_, name + ": failed after its group ended: " + outcome.failure);
            return;
        }
        ServerAddresses& asked = *addresses_.servers;
        // A server ends a connection after so many requests; libcurl 7.88
        // can fail a request that meets that end before it is answered.
        // Asked again at the same address, it goes on another connection
        // (which a server with few requests a connection may end as soon).
        // An address already left for the run is not asked again where
        // there are others: the file goes on to the next.
        if (outcome.cut_before_answer && how.asked_again < most_asked_again &&
            (asked.size() == 1 || !asked.left(address))) {
            ++how.asked_again;
            how.again_at = address;
            how.kept = outcome.kept;
            writing_.erase(writing_.find(key));
            note(log_, name + ": " + outcome.failure + " before any answer at " + asked.shown(address) +
                           "; asked again");
            return hand_over(folder, *planned, std::move(how));
        }
        // Neither an address that cannot be reached nor one whose
        // connection stopped is asked again: each later wave of downloads
        // would wait out the same silence.
        if (outcome.unanswered || outcome.stalled)
            asked.leave(address, outcome.failure);
        how.tried.push_back(address);
        const std::size_t next = outcome.server_fault ? asked.next(how.tried) : asked.size();
        writing_.erase(writing_.find(key));
        if (next < asked.size()) {
            note(log_, name + ": failed at " + asked.shown(address) + ": " + outcome.failure + "; asked at " +
                 asked.shown(next));
            how.kept = outcome.kept;
            return hand_over(folder, *planned, std::move(how));
        }
        const bool again = !outcome.updated && outcome.no_space && how.attempt == Attempt::first;
        std::string line = outcome_line(name, outcome, std::chrono::steady_clock::now() - how.started, again);
        if (outcome.updated && address != 0)
            line += ", from " + asked.shown(address);
        note(log_, line);
        if (again)
            short_of_space_.emplace_back(planned, outcome.size);
        else if (!outcome.updated)
            ++failures_;
        if (how.attempt == Attempt::first)
            progress_->arrived(progress_->still_to_hand_over() > 0 || !writing_.empty());
    };
    session_->submit(job_for(download, name, address, how), arrived, size_of(download));
}

std::unique_ptr<Job> GroupDelivery::job_for(const PlannedDownload& download, const std::string& name,
                                            std::size_t address, const Try& how) const
{
    const std::string& base = addresses_.servers->base(address);
    std::string url = download.object ? base + "objects/" + *download.object
                                      : base + "download/" + addresses_.channel + url_path_escape(name);
    // An object is checked against the digest it is named by, also for
    // "additional" files, whose group lists none.
    DownloadRequest request{std::move(url), download.target, download.md5 ? download.md5 : download.object,
                            download.signed_content};
    request.kept_before = how.tried.empty() ? download.kept_before : how.kept;
    // A rebuild that fails gives way to the whole file itself: a later try
    // fetches the whole file.
    if (download.method == PlannedDownload::Method::delta && how.attempt == Attempt::first && how.tried.empty() &&
        how.asked_again == 0) {
        // The plan rebuilds only files whose digest an address may carry.
        std::string index_url = base + "chunks/" + md5_for_address(*download.md5).value_or("") + ".idx";
        return make_delta_job(std::move(request), std::move(index_url), addresses_.index_timeout_ms);
    }
    return make_file_job(std::move(request));
}

// Files that failed for lack of space while others filled the disk get one
// more try each, alone, now that the others' temporary files are gone; one
// whose size is known and exceeds the room left is not asked for again.
void GroupDelivery::retry_short_of_space(const std::string& folder)
{
    const auto retries = std::exchange(short_of_space_, {});
    for (const auto& [download, size] : retries) {
        const auto room = free_space(folder);
        if (size && room && *size > *room) {
            ++failures_;
            note(log_, folder + download->name + ": failed: not enough disk space (" + std::to_string(*size) + " bytes, " +
                 std::to_string(*room) + " free)");
            continue;
        }
        Try last;
        last.attempt = Attempt::last;
        hand_over(folder, *download, std::move(last));
        session_->wait_all();
    }
}
