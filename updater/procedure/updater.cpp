/*
 * Carries one update from the first request to the final status text. The constructor does the
 * manifest's side: it settles the proxies, opens libcurl and the session, fetches the manifest and
 * prepares the delivery. run() then takes the groups one by one through collect_pending(),
 * plan_group() and deliver(). The result rests on two members, manifest_ and failures_, from which
 * outcome() is worked out on request, so it is final only once the groups are synced.
 */
#include "procedure/updater.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "log/support_log.h"
#include "manifest/manifest_source.h"
#include "manifest/release_stage.h"
#include "names/local_path.h"
#include "platform/sleep.h"
#include "sync/change_detection.h"
#include "sync/download_plan.h"
#include "sync/group_delivery.h"
#include "transfer/curl_handles.h"
#include "transfer/transfer_session.h"


std::string platform_channel(std::optional<unsigned long> major_version)
{
    if (!major_version)
        return {};
    // Version 10 gives "win10/" and 6 gives "win7/". The slash is part of the channel, because
    // addresses are built by plain joining.
    return *major_version >= 10 ? "win10/" : "win7/";
}

Updater::Updater(const UpdateServer& server, StatusText& status, const OsServices& os, SupportLog* log,
                 const CheckSettings& checks, const OwnProgram* program)
    : server_(server), status_(status), log_(log), addresses_(server, log),
      channel_(platform_channel(os.major_version()))
{
    // Each address is asked about separately, since a system's proxy rules can depend on the host.
    // The answers go into this object's copy, not the caller's server; without proxy_for the
    // proxies already set there stay.
    if (os.proxy_for) {
        server_.proxy = os.proxy_for(server_.base_url);
        for (ServerAddress& address : server_.more_addresses)
            address.proxy = os.proxy_for(address.base_url);
    }
    // Credentials are cut from the addresses before they reach the log, which users may pass on.
    std::string servers = without_credentials(server_.base_url);
    for (const ServerAddress& address : server_.more_addresses)
        servers += ", then " + without_credentials(address.base_url);
    const std::string build = program ? program->version + " (" + program->name + ")" : TESSEL_VERSION;
    note(log_, "run: Tessel Updater " + build + ", channel " + (channel_.empty() ? std::string("unknown") : channel_) +
         ", server " + servers + ", proxy: " + describe_proxy(server_) +
         (server_.trusted_keys.empty() ? "" : ", signed manifests required"));
    // Each failing branch leaves session_ null, and that alone skips the fetch below. The
    // constructor still completes, so that run() can report the outcome.
    if (channel_.empty()) {
        note(log_, "manifest: not asked for: the operating system's version is unknown");
    } else if (curl_ = std::make_unique<CurlGlobal>(); !*curl_) {
        note(log_, "manifest: not asked for: libcurl could not be initialised");
    } else {
        try {
            session_ = std::make_unique<TransferSession>(server_);
        } catch (const std::runtime_error& error) {
            note(log_, std::string("manifest: not asked for: ") + error.what());
        }
    }
    if (session_) {
        // Without a fetched manifest manifest_ stays null, which the later steps and outcome()
        // read as "not checked".
        if (auto fetched = fetch_manifest(*session_, server_, addresses_, channel_, log_); fetched.manifest)
            manifest_ = std::make_unique<Manifest>(
                take_release(std::move(*fetched.manifest), installation_identity_path, log_));
    }
    if (manifest_ && checks.quick)
        open_check_record(checks);
    // Built even without a session, because sync_group() calls delivery_ unconditionally. It is
    // given a pointer to addresses_, which stays valid because an Updater cannot be copied or
    // moved.
    GroupDelivery::Addresses addresses{&addresses_, channel_, server_.limits.manifest_timeout_ms};
    delivery_ = std::make_unique<GroupDelivery>(session_.get(), std::move(addresses), status_, log_);
}

// The session ends (its jobs told nothing more) before libcurl's global
// state.
Updater::~Updater()
{
    // Left to the members' order, delivery_ would be destroyed before the session it was given.
    // Ending the session first keeps delivery_ alive until the session is gone.
    session_.reset();
}

void Updater::open_check_record(const CheckSettings& checks)
{
    try {
        // The folder's own name, so that a record copied with another
        // installation's files is not taken for this one's.
        const std::string installation = from_path(std::filesystem::current_path());
        checked_ = std::make_unique<CheckRecord>(check_record_path, installation, checks.full_check_every);
        note(log_, std::string("check: ") + (checked_->full_check() ? "every file read" : "quick, by the record"));
    } catch (const std::filesystem::filesystem_error& error) {
        // checked_ stays null here, and collect_pending() then works without a record.
        note(log_, std::string("check: every file read, the working folder is unknown: ") + error.what());
    }
}

void Updater::run()
{
    sleep_ms(100);
    // Two groups share "plugins/". The second finds the folder there, which create_directory()
    // does not treat as an error.
    sync_groups({{"launcher", "files/"}, {"plugins", "plugins/"}, {"additional", "plugins/"}});
    switch (outcome()) {
    case Outcome::updated: status_.set(text_updated); break;
    case Outcome::incomplete: status_.set(text_incomplete); break;
    case Outcome::not_checked: status_.set(text_not_checked); break;
    }
    sleep_ms(500);
}

void Updater::sync_groups(const std::vector<GroupFolder>& groups)
{
    for (const auto& [group, folder] : groups) {
        // A group that cannot be brought up to date (its folder cannot be
        // made, its manifest entry has the wrong form) must not keep the
        // others from running.
        try {
            sync_group(group, folder);
        } catch (const std::exception&) {
            // A group that throws counts as one failure, whatever it had left to fetch. outcome()
            // asks only whether the sum is zero.
            ++failures_;
        }
    }
    // Saved once, after the last group and also when some failed, so that what was read is not
    // lost.
    if (checked_ && !checked_->save())
        note(log_, "check: the record could not be written");
}

std::size_t Updater::sync_group(const std::string& group, const std::string& folder)
{
    std::filesystem::create_directory(to_path(folder));
    // A named local, because `entries` is a reference that may point into it until the function
    // ends.
    const Manifest none;
    const ManifestGroup& entries = (manifest_ ? *manifest_ : none).group(group);
    std::vector<PendingFile> pending;
    collect_pending(entries, folder, pending, checked_.get());
    // Support sees what was checked, not only what changed.
    note(log_, group + ": " + std::to_string(entries.entries.size()) + " listed, " + std::to_string(pending.size()) +
         " to fetch");

    PlanRules rules;
    rules.signed_manifest = !server_.trusted_keys.empty();
    // Without a manifest nothing says what a kept download is for: the
    // bytes stay for a run that can tell.
    rules.judge_leftovers = manifest_ != nullptr;
    // The plan is made before anything is deleted, and its leftovers go before delivery starts.
    const GroupPlan plan = plan_group(pending, group, folder, rules);
    for (const auto& leftover : plan.leftovers)
        remove_quietly(leftover);
    failures_ += delivery_->deliver(group, folder, plan);
    // Counts what was found to need fetching, not what arrived; failed deliveries show only in
    // failures_.
    return pending.size();
}

Updater::Outcome Updater::outcome() const
{
    // A missing manifest outweighs failures: if a folder cannot be made, the outcome is incomplete
    // with a manifest, but not_checked without one.
    if (!manifest_)
        return Outcome::not_checked;
    return failures_ == 0 ? Outcome::updated : Outcome::incomplete;
}
