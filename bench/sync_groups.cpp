// Runs the heart of an update in the current directory, natively: fetch
// the manifest from URL, then bring the named groups up to date, without
// the pauses, the final status text or the launcher start around them.
//
//   sync_groups URL CA.pem GROUP:FOLDER...
//
// With an installation that is already current this is the no-change
// check; with an empty one it downloads every file. Exits 1 when anything
// went wrong. With
// TESSEL_BENCH_TRUSTED_KEY (a public key in base64) it is a build with keys:
// the manifest must be signed, and downloads are checked by their signed
// strong digest and size. With TESSEL_BENCH_LOG (a path), the support log
// is written there, so that a benchmark can read when each file arrived.
// With TESSEL_BENCH_QUICK_CHECK set, it is a build with the quick check.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/support_log.h"
#include "procedure/updater.h"
#include "server_from_files.h"
#include "trust/manifest_signature.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: sync_groups URL CA.pem GROUP:FOLDER...\n");
        return 2;
    }
    UpdateServer server = server_from_files(argv[1], argv[2]);
    // For measuring how many downloads in flight pay off.
    if (const char* parallel = std::getenv("TESSEL_BENCH_PARALLEL"))
        server.limits.max_parallel_transfers = std::atol(parallel);
    if (const char* key = std::getenv("TESSEL_BENCH_TRUSTED_KEY")) {
        const auto parsed = parse_public_key(key);
        if (!parsed) {
            std::fprintf(stderr, "TESSEL_BENCH_TRUSTED_KEY is not a public key\n");
            return 2;
        }
        server.trusted_keys.push_back(*parsed);
    }
    StatusText status("Checking for updates...");
    OsServices os = system_os();
    os.major_version = [] { return std::optional<unsigned long>(10); };  // the Windows 10 channel
    const char* log_path = std::getenv("TESSEL_BENCH_LOG");
    SupportLog log(log_path ? log_path : "");
    CheckSettings checks;
    checks.quick = std::getenv("TESSEL_BENCH_QUICK_CHECK") != nullptr;
    Updater updater(server, status, os, &log, checks);
    if (updater.outcome() == Updater::Outcome::not_checked) {
        std::fprintf(stderr, "could not fetch the manifest\n");
        return 1;
    }
    std::vector<Updater::GroupFolder> groups;
    for (int k = 3; k < argc; ++k) {
        const std::string group_and_folder = argv[k];
        const auto colon = group_and_folder.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "not GROUP:FOLDER: %s\n", group_and_folder.c_str());
            return 2;
        }
        groups.push_back({group_and_folder.substr(0, colon), group_and_folder.substr(colon + 1)});
    }
    updater.sync_groups(groups);
    return updater.outcome() == Updater::Outcome::updated ? 0 : 1;
}
