/*
 * Replaces the program with a build the manifest offers, in two stages. wanted_build() only
 * decides, from the offer, the digest of the program's file and the refusal on disk.
 * update_own_program() acts on that decision: fetch(), passes_self_test() and put_in_place() run
 * in this order, each only if the one before succeeded. Between runs the stages are linked by the
 * file at refused_build_path, which refuse() writes, refused_md5() reads and put_in_place()
 * removes.
 */
#include "self_update.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "curl_handles.h"
#include "file_digest.h"
#include "file_job.h"
#include "program_swap.h"
#include "support_log.h"
#include "transfer_session.h"
#include "url_path.h"

namespace {

void note(SupportLog* log, const std::string& text)
{
    // A null log is allowed throughout this file: callers pass theirs on unchecked and the text is
    // dropped here.
    if (log)
        log->write("updater: " + text);
}

std::string describe(const OfferedBuild& build)
{
    return "build " + build.version + " (MD5 " + build.md5 + ")";
}

// Windows' exception codes (0xC0000005) are known by their hexadecimal form.
std::string exit_code_text(unsigned long code)
{
    // An ordinary code such as 3 stays decimal; from 0x80000000 on both forms are given, so
    // 0xC0000005 reads "3221225477 (0xc0000005)".
    if (code < 0x80000000ul)
        return std::to_string(code);
    char hex[24];
    std::snprintf(hex, sizeof hex, "%08lx", code);
    return std::to_string(code) + " (0x" + hex + ")";
}

std::string refused_md5()
{
    // No record means that no build was refused, and the empty answer says so.
    const auto record = read_small_file(refused_build_path, 4096);
    if (!record)
        return {};
    // refuse() writes the MD5, a space, then the reason, so the text before the first space is the
    // MD5. If md5_for_address() does not accept it, the record counts as absent.
    return md5_for_address(record->substr(0, record->find(' '))).value_or("");
}

void refuse(const OfferedBuild& build, const std::string& why, SupportLog* log)
{
    // The record holds one build, since refused_md5() reads one MD5 back. A failed write changes
    // the log line but not the decision: the build is still turned down in this run.
    const bool kept = write_whole_file(refused_build_path, build.md5 + " " + why + "\n");
    note(log, describe(build) + " refused: " + why + "; this build stays" +
                  (kept ? ", and the refused one is not fetched again until the manifest offers another"
                        : " (the refusal could not be written down: it is tried again next time)"));
}

// Fetches the build to `fresh`, checked by its MD5 (by its signed digest
// and size in a build with keys). Under a name of this run's own: a build
// that an earlier run fetched may still be running its self-test, and a
// cut download is not worth continuing for a file of a few megabytes.
bool fetch(const WantedBuild& wanted, const std::string& fresh, SupportLog* log)
{
    // Declared before the session, so that it is destroyed after it: the session must not outlive
    // libcurl's global state.
    const CurlGlobal curl;
    if (!curl) {
        note(log, describe(wanted.build) + " not fetched: libcurl could not be initialised");
        return false;
    }
    TransferSession session(wanted.server);
    // The signed digest and size start out empty and are filled in below only when the server has
    // trusted keys; otherwise the MD5 is what the download is held to.
    DownloadRequest request{wanted.url, fresh, wanted.build.md5, std::nullopt};
    if (!wanted.server.trusted_keys.empty())
        request.signed_content = wanted.build.signed_content;
    DownloadOutcome outcome;
    // The callback writes into a local by reference, so the outcome may be read only after
    // wait_all() has returned.
    session.submit(make_file_job(std::move(request)), [&outcome](const DownloadOutcome& ended) { outcome = ended; });
    session.wait_all();
    // A failed download is logged but not refused: nothing was learnt about the build itself, so a
    // later run may fetch it again.
    if (!outcome.updated) {
        note(log, describe(wanted.build) + " could not be fetched from " + without_credentials(wanted.url) + ": " +
                      outcome.failure);
        return false;
    }
    note(log, describe(wanted.build) + " fetched (" + std::to_string(outcome.bytes_received) + " bytes" +
                  (outcome.resumed ? ", continued" : "") + ")");
    return true;
}

// Starts the fetched file and waits for its verdict. Code 0 within the limit is the one way to
// pass; the three other ends the switch names go through refuse(), so the same MD5 is not taken at
// the next start.
bool passes_self_test(const OfferedBuild& build, const std::string& fresh, const OsServices& os, SupportLog* log)
{
    const SelfTestRun run = os.self_test(fresh, self_test_limit_ms);
    switch (run.end) {
    case SelfTestRun::End::exited:
        if (run.exit_code == 0)
            return true;
        refuse(build, "its self-test ended with code " + exit_code_text(run.exit_code), log);
        return false;
    case SelfTestRun::End::too_slow:
        refuse(build, "its self-test did not end within " + std::to_string(self_test_limit_ms / 1000) + " s", log);
        return false;
    // A build that cannot even be started is refused like one that fails, or each later run would
    // download it again for nothing.
    case SelfTestRun::End::not_started:
        refuse(build, "it could not be started (" + run.why + ")", log);
        return false;
    }
    // Reached only with a value outside the enumeration; the build then does not pass, but no
    // refusal is written.
    return false;
}

void put_in_place(const OfferedBuild& build, const std::string& fresh, const OwnProgram& program, SupportLog* log)
{
    const ProgramSwap swap = swap_program(fresh, program.name);
    std::string how;
    switch (swap.way) {
    case ProgramSwap::Way::one_step:
        how = "in one step: " + program.name + " never went missing";
        break;
    case ProgramSwap::Way::two_renames:
        how = "in two renames: " + program.name + " was missing for " + std::to_string(swap.empty_for.count()) +
              " microseconds; this build is kept as " + swap.aside + " until then";
        break;
    // Nothing was replaced, so the fetched file is dropped. The build passed its self-test and is
    // not refused, which leaves it open to a later run.
    case ProgramSwap::Way::failed:
        note(log, describe(build) + " could not be put in place; this build stays");
        remove_quietly(fresh);
        return;
    case ProgramSwap::Way::lost:
        // Both builds stay, for whoever repairs the installation.
        note(log, describe(build) + " could not be put in place, nor this build renamed back: " + program.name +
                      " is missing; this build is at " + swap.aside + ", the new one at " + fresh);
        return;
    }
    note(log, describe(build) + " is in place for the next start (" + how + ")");
    // Only a completed swap gets here. The old refusal concerned an offer made to the replaced
    // build, and the new one starts without it.
    remove_quietly(std::string(refused_build_path));
}

}  // namespace

// Runs before the update, as run_update_procedure() calls it. A count of zero is not logged, and a
// failure must not stop the start, so exceptions end here.
void tidy_after_swaps(const OwnProgram& program, SupportLog* log) noexcept
{
    try {
        if (const auto removed = remove_run_leftovers(program.name))
            note(log, "removed " + std::to_string(removed) + " earlier build" + (removed == 1 ? "" : "s") +
                          " renamed aside");
    } catch (const std::exception&) {
        // What stays is tried again at the next start.
    }
}

std::optional<WantedBuild> wanted_build(const nlohmann::json& manifest, const UpdateServer& server,
                                        const std::string& channel, const OwnProgram& program, SupportLog* log)
{
    std::optional<OfferedBuild> offer;
    try {
        offer = offered_build(manifest);
    } catch (const std::invalid_argument& error) {
        // An offer of the wrong form costs only the program's own update; the file groups are not
        // affected by it.
        note(log, std::string("the manifest's offer is not taken: ") + error.what());
        return std::nullopt;
    }
    if (!offer)
        return std::nullopt;
    const bool signed_build = !server.trusted_keys.empty();
    // The digest is taken from the program's file on disk, while the version is the one given in
    // `program`. When the verdict is this_build there is nothing to do and nothing is logged; the
    // other rejections each log their reason.
    switch (judge_offer(*offer, file_digest(program.name), program.version, signed_build, refused_md5())) {
    case OfferVerdict::this_build:
        return std::nullopt;
    case OfferVerdict::refused_before:
        note(log, describe(*offer) + " not taken: this installation refused it before (" + refused_build_path + ")");
        return std::nullopt;
    case OfferVerdict::lower_version:
        note(log, describe(*offer) + " not taken: a signed build takes no version below its own, " + program.version);
        return std::nullopt;
    case OfferVerdict::not_bound:
        note(log, describe(*offer) + " not taken: the signed manifest gives no strong digest for it");
        return std::nullopt;
    case OfferVerdict::take:
        break;
    }
    // The caller uses this after its Updater is gone, so it must carry all that the fetch needs.
    // The address follows the tree's layout: with "objects" it ends in objects/ and the MD5;
    // without, channel "win10/" and name "tool.exe" give download/win10/updater/tool.exe. The
    // channel brings its own slash.
    WantedBuild wanted{*offer, {}, server};
    // A tree with objects serves the build as one, cached for ever.
    wanted.url = manifest.contains("objects") ? server.base_url + "objects/" + offer->md5
                                              : server.base_url + "download/" + channel + "updater/" +
                                                    url_path_escape(offer->name);
    note(log, describe(*offer) + " offered in place of this build, " + program.version);
    return wanted;
}

void update_own_program(const WantedBuild& wanted, const OwnProgram& program, const OsServices& os,
                        SupportLog* log) noexcept
{
    try {
        // Asked before the download: without a self-test no build could be put in place, so
        // fetching one would be wasted.
        if (!os.self_test) {
            note(log, describe(wanted.build) + " not taken: builds cannot be tried on this system");
            return;
        }
        const std::string fresh = run_name(program.name, ".new");
        if (!fetch(wanted, fresh, log))
            return;
        if (!passes_self_test(wanted.build, fresh, os, log)) {
            // passes_self_test() has already written the refusal; only the file is left to clear.
            remove_quietly(fresh);
            return;
        }
        put_in_place(wanted.build, fresh, program, log);
    } catch (const std::exception& error) {
        note(log, describe(wanted.build) + " not taken: " + error.what());
    }
}
