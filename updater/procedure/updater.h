#pragma once
// The update procedure: fetch the channel's manifest, bring each file group
// up to date, and tell honestly how it went. The Updater only sequences:
// the manifest comes from manifest_source.h, what to fetch from
// change_detection.h (with check_record.h when the quick check is on) and
// download_plan.h, the downloads go out through group_delivery.h.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/server_addresses.h"
#include "platform/os.h"
#include "self_update/self_update.h"
#include "sync/check_record.h"
#include "sync/status_text.h"
#include "transfer/update_server.h"

class CurlGlobal;
class GroupDelivery;
class SupportLog;
class TransferSession;

// The three texts that end an update, one for each way it can end.
inline constexpr const char* text_updated = "Succesfully updated";
inline constexpr const char* text_incomplete = "Update incomplete";
inline constexpr const char* text_not_checked = "Could not check for updates";

// The platform channel for an operating system's major version: "win10/"
// from 10 on, "win7/" below, empty when the version is unknown.
std::string platform_channel(std::optional<unsigned long> major_version);

// One update, used by the update thread alone. Construction picks the
// channel and fetches and checks the manifest; run() brings the groups up
// to date. Nothing it does throws past run(): failures end up in outcome().
class Updater {
public:
    enum class Outcome { updated, incomplete, not_checked };

    // Picks the platform channel and the proxy, and fetches the manifest
    // from `server`. A manifest that cannot be had or is refused leaves the
    // outcome "not checked". What happens goes to `log`, when given. With
    // `checks.quick`, the record of the installation in the working
    // directory says which files need not be read. `program`, when given,
    // is the build the log names. Throws only std::bad_alloc.
    Updater(const UpdateServer& server, StatusText& status, const OsServices& os, SupportLog* log = nullptr,
            const CheckSettings& checks = {}, const OwnProgram* program = nullptr);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Pauses 100 ms, syncs "launcher" into "files/", then "plugins" and
    // "additional" into "plugins/", sets the final status text and pauses
    // 500 ms.
    void run();

    // A group and the folder (ending in '/') it is kept in.
    struct GroupFolder {
        std::string group;
        std::string folder;
    };
    // sync_group() for each of `groups` in turn, a group that fails ending
    // alone; then keeps the quick check's record of what was read.
    void sync_groups(const std::vector<GroupFolder>& groups);

    // Brings one group's folder (ending in '/') in line with the manifest:
    // makes the folder, lists what is missing or changed, fetches it.
    // Returns how many files the group listed to fetch. Throws
    // std::filesystem::filesystem_error when the folder cannot be created,
    // and the JSON library's type_error for a group of the wrong form.
    std::size_t sync_group(const std::string& group, const std::string& folder);

    Outcome outcome() const;

    // The manifest read; null when it could not be had or was refused.
    const Manifest* manifest() const { return manifest_.get(); }
    // The platform channel ("win10/"); empty when unknown.
    const std::string& channel() const { return channel_; }
    // The server as reached, with the proxy chosen for each address.
    const UpdateServer& server() const { return server_; }
    // What the run learnt of the server's addresses (which gave the
    // manifest, which could not be reached).
    const ServerAddresses& addresses() const { return addresses_; }

private:
    void open_check_record(const CheckSettings& checks);

    UpdateServer server_;
    StatusText& status_;
    SupportLog* log_;
    ServerAddresses addresses_;
    std::string channel_;
    // libcurl's global state outlives the session that uses it.
    std::unique_ptr<CurlGlobal> curl_;
    std::unique_ptr<TransferSession> session_;
    std::unique_ptr<GroupDelivery> delivery_;
    // The manifest read; none when it could not be had or was refused.
    std::unique_ptr<Manifest> manifest_;
    // With the quick check and a manifest: what earlier runs found.
    std::unique_ptr<CheckRecord> checked_;
    std::size_t failures_ = 0;
};
