#pragma once
// The channel's manifest, as the update server serves it and, in a build
// with keys, only as its signature vouches for it: fetched, its signature
// checked, its claims (channel, expiry, serial, every file bound) checked,
// and the new serial floor recorded.

#include <optional>
#include <string>

#include "log/support_log.h"
#include "manifest/manifest.h"
#include "manifest/server_addresses.h"
#include "transfer/transfer_session.h"
#include "transfer/update_server.h"

// Where an installation keeps the highest manifest serial it has accepted
// per channel (signed manifests only), relative to the working directory.
inline constexpr const char* serial_record_path = "tessel-serials.json";

// What the server's answer for the manifest came to.
struct FetchedManifest {
    // None when it could not be had or was refused.
    std::optional<Manifest> manifest;
    // It was had, and refused (its signature or its claims).
    bool refused = false;
    // The last thing said of it, as the support log has it.
    std::string said;
};

// Whether a fetch leaves a trace in the installation.
enum class ManifestUse {
    // Keeps the manifest for the next start's question and raises the
    // serial floor: a run that goes on to use it.
    run,
    // Writes nothing: a new build checking that it could run here.
    check_only,
};

// The manifest of `channel` ("win10/") from `server` through `session`,
// and why there is none (also to `log`). It comes from the first of
// `addresses` that gives one this installation accepts, which is then
// preferred: one that fails, or refuses, leads on to the next, and one
// that stays silent for a while has the next asked beside it. Only a kept
// copy from the same address answers a 304.
FetchedManifest fetch_manifest(TransferSession& session, const UpdateServer& server, ServerAddresses& addresses,
                               const std::string& channel, SupportLog* log, ManifestUse use = ManifestUse::run);
