#pragma once
// The channel's manifest, as the update server serves it and, in a build
// with keys, only as its signature vouches for it: fetched, its signature
// checked, its claims (channel, expiry, serial, every file bound) checked,
// and the new serial floor recorded.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "support_log.h"
#include "transfer_session.h"
#include "update_server.h"

// Where an installation keeps the highest manifest serial it has accepted
// per channel (signed manifests only), relative to the working directory.
inline constexpr const char* serial_record_path = "tessel-serials.json";

// The manifest in `body`: strict JSON (nothing after the root value, no
// comments) whose root is an object or null. Nothing when it is not one.
std::optional<nlohmann::json> parse_manifest(const std::string& body);

// The manifest of `channel` ("win10/") from `server` through `session`;
// nothing when it cannot be had or is refused, and why goes to `log`.
std::optional<nlohmann::json> fetch_manifest(TransferSession& session, const UpdateServer& server,
                                             const std::string& channel, SupportLog* log);
