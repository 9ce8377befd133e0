#pragma once
// The updater bringing its own program up to date. A build the manifest
// offers (offered_build.h) that is not the running one is fetched beside
// the exe once the launcher has started, checked like any download, and
// tried: its self-test must show that it can update this installation
// (self_test_exchange.h). Only then does it take the place of the exe,
// in one rename once this run has ended (os.h's hand_over), and the next
// start runs it. A build that ran here and failed at several starts, or
// that can never pass, is remembered by its MD5 and not fetched again until
// the manifest offers another; one that could not be tried now is tried
// again at a later start.

#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/server_addresses.h"
#include "platform/os.h"
#include "self_update/kept_builds.h"
#include "transfer/download_request.h"
#include "transfer/update_server.h"

class SupportLog;
class TransferSession;

// The running program.
struct OwnProgram {
    // Its exe's file name in the installation folder (the working directory).
    std::string name;
    // Its version, as its version resource gives it ("0.1.0").
    std::string version;
};

// Where the installation remembers the build it refused last: its MD5, why.
inline constexpr const char* refused_build_path = "tessel-updater.refused";
// Where it counts the starts at which the build it tried last failed: its
// MD5, the count, why. A build is refused once it has failed at this many
// separate starts, so that one crash a moment's trouble caused (a log-off,
// a scanner ending an unknown program, low memory) costs only one try.
inline constexpr const char* failed_build_path = "tessel-updater.failed";
inline constexpr unsigned failures_before_refusal = 3;
// How long a build's check may take (a TLS handshake, a manifest far away
// and the build fetched again from its own address), and how long its
// self-test may take before it is ended and tried again at a later start;
// where fetching the build took a while, both are longer by twice that,
// up to self_test_more_ms.
inline constexpr long self_test_check_ms = 25000;
inline constexpr long self_test_limit_ms = 30000;
inline constexpr long self_test_more_ms = 270000;
// How long fetching a build may take: it runs out of sight, holding the
// installation, and a drip-fed answer must not hold it for hours.
inline constexpr long build_fetch_limit_ms = 10 * 60 * 1000;

// A build to take, and where it is fetched from: the addresses in the
// order to ask them, the one that gave the manifest first.
struct WantedBuild {
    OfferedBuild build;
    std::vector<std::string> urls;
    // The server as the run reached it (its proxy chosen).
    UpdateServer server;
    // The same build, tested and handed over by an earlier run, still
    // beside the exe: handed over again, neither fetched nor tested.
    std::optional<HandedOver> kept;
};

// Removes what earlier runs left beside the exe: old builds renamed aside
// (those still running stay for a later start), a fetched build that was
// never put in place (but for the tested one handed over last, which waits
// to be handed over again). What it removed goes to `log`. True when a build an
// earlier run fetched is still taking the exe's place (waiting for a
// program that reads the exe, say): this run must not fetch, test and hand
// over a build again. Never throws.
bool tidy_after_swaps(const OwnProgram& program, SupportLog* log) noexcept;

// Fetches `build` from `url` to `target` as every build is fetched: checked
// by its MD5 (by its signed digest and size where `server` has keys),
// readable by Administrators alone, within `limit_ms`. Waits for every
// transfer of `session`.
DownloadOutcome fetch_build_file(TransferSession& session, const UpdateServer& server, const OfferedBuild& build,
                                 const std::string& url, const std::string& target, long limit_ms);

// The path, under an address's base, that serves `build` in the tree
// `manifest` describes for `channel`: its object where the tree has
// objects, else its file under "download/".
std::string build_path(const Manifest& manifest, const std::string& channel, const OfferedBuild& build);

// After a run of `program` that brought every file up to date and started
// the launcher: the build the last swap replaced is no longer needed as a
// way back, and is removed. Never throws.
void after_a_whole_run(const OwnProgram& program, SupportLog* log) noexcept;

// The build `manifest` (fetched from `server`, at `addresses`, for
// `channel`) offers, when a run of `program` takes it: another build than
// this one, not refused before, and in a build with keys, bound by the
// signed manifest and of no lower version. Why another offer is not taken
// goes to `log`. Throws only std::bad_alloc.
std::optional<WantedBuild> wanted_build(const Manifest& manifest, const UpdateServer& server,
                                        const ServerAddresses& addresses, const std::string& channel,
                                        const OwnProgram& program, SupportLog* log);

// Fetches `wanted` beside the exe, tries it with `os.self_test` and has it
// take the place of the exe (`os.hand_over`, or where the system lets a
// running exe be replaced, replace_file), the exe's build kept as OWN.prev
// first; a build an earlier run tested and handed over is only handed over
// again, once its back-off has passed. Whatever fails, the running build
// stays at its path, and the log says what happened.
void update_own_program(const WantedBuild& wanted, const OwnProgram& program, const OsServices& os,
                        SupportLog* log) noexcept;
