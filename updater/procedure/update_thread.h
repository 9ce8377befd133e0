#pragma once
// The whole life of the update thread.

#include <atomic>

#include "platform/os.h"
#include "self_update/self_update.h"
#include "sync/check_record.h"
#include "sync/status_text.h"
#include "transfer/update_server.h"

// The launcher that is started once the files are up to date, and where it runs.
inline constexpr const char* launcher_program = "files/launcher.exe";
inline constexpr const char* launcher_directory = "files/";
// The support log, in the installation folder (see support_log.h).
inline constexpr const char* support_log_path = "tessel-updater.log";

// Updates from `server`, starts the launcher (or tells the user it could
// not), then clears `running`. Whatever fails on the way, the status text
// ends honest and the launcher is still tried: the installation keeps its
// previous complete files. What happened is appended to the support log.
// `checks` says how installed files are checked (check_record.h). With
// `program`, a new build of it that the manifest offers is put in place
// once the launcher has started (self_update.h), `window_wanted` cleared
// first: the run goes on out of sight. Never throws.
void run_update_procedure(const UpdateServer& server, StatusText& status, std::atomic<bool>& running,
                          const OsServices& os, const CheckSettings& checks = {}, const OwnProgram* program = nullptr,
                          std::atomic<bool>* window_wanted = nullptr) noexcept;
