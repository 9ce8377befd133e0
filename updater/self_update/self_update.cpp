#include "self_update/self_update.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "digest/file_digest.h"
#include "digest/md5.h"
#include "digest/download_digest.h"
#include "digest/read_through.h"
#include "digest/strong_digest.h"
#include "log/support_log.h"
#include "names/url_path.h"
#include "self_update/program_swap.h"
#include "self_update/self_test_exchange.h"
#include "self_update/swap_steps.h"
#include "transfer/curl_handles.h"
#include "transfer/file_job.h"
#include "transfer/transfer_session.h"

namespace {

// What the self-update says, marked as its own in the log.
void say(SupportLog* log, const std::string& text)
{
    note(log, "updater: " + text);
}

std::string describe(const OfferedBuild& build)
{
    return "build " + build.version + " (MD5 " + build.md5 + ")";
}

std::string refused_md5()
{
    const auto record = read_small_file(refused_build_path, 4096);
    if (!record)
        return {};
    return md5_for_address(record->substr(0, record->find(' '))).value_or("");
}

// The starts at which the build with `md5` has failed here so far.
unsigned failures_of(const std::string& md5)
{
    const auto record = read_small_file(failed_build_path, 4096);
    if (!record)
        return 0;
    std::istringstream in(*record);
    std::string seen;
    unsigned count = 0;
    if (!(in >> seen >> count) || md5_for_address(seen).value_or("") != md5)
        return 0;
    return count;
}

// Remembers `build` as refused; its count of failures goes once the
// refusal is written down, so that a refusal that could not be keeps it.
void refuse(const OfferedBuild& build, const std::string& why, SupportLog* log)
{
    const bool kept = write_whole_file(refused_build_path, build.md5 + " " + why + "\n");
    if (kept)
        remove_quietly(std::string(failed_build_path));
    say(log, describe(build) + " refused: " + why + "; this build stays" +
                  (kept ? ", and the refused one is not fetched again until the manifest offers another"
                        : " (the refusal could not be written down: it is tried again next time)"));
}

// One more start at which `build` failed: refused once they are
// failures_before_refusal, tried again at a later start until then.
void count_failure(const OfferedBuild& build, const std::string& why, SupportLog* log)
{
    const unsigned failures = failures_of(build.md5) + 1;
    const std::string starts = std::to_string(failures) + " start" + (failures == 1 ? "" : "s");
    if (failures >= failures_before_refusal) {
        refuse(build, why + " (at " + starts + ")", log);
        return;
    }
    const bool kept =
        write_whole_file(failed_build_path, build.md5 + " " + std::to_string(failures) + " " + why + "\n");
    say(log, describe(build) + " not taken now: " + why + "; this build stays, and a later start fetches and tries " +
                  "it again" +
                  (kept ? " (it has failed here at " + starts + "; it is refused at " +
                              std::to_string(failures_before_refusal) + ")"
                        : " (its failure could not be written down in " + std::string(failed_build_path) + ")"));
}

// Fetches the build to `fresh`, checked by its MD5 (by its signed digest
// and size in a build with keys). Under a name of this run's own: a build
// that an earlier run fetched may still be running its self-test, and a
// cut download is not worth continuing for a file of a few megabytes.
bool fetch(const WantedBuild& wanted, const std::string& fresh, SupportLog* log)
{
    const CurlGlobal curl;
    if (!curl) {
        say(log, describe(wanted.build) + " not fetched: libcurl could not be initialised");
        return false;
    }
    TransferSession session(wanted.server);
    // One limit for the whole fetch, whichever addresses it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(build_fetch_limit_ms);
    for (const std::string& url : wanted.urls) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            say(log, describe(wanted.build) + " not fetched: it took longer than " +
                          std::to_string(build_fetch_limit_ms / 60000) + " minutes");
            return false;
        }
        const DownloadOutcome outcome =
            fetch_build_file(session, wanted.server, wanted.build, url, fresh, static_cast<long>(left));
        if (outcome.updated) {
            say(log, describe(wanted.build) + " fetched (" + std::to_string(outcome.bytes_received) + " bytes" +
                          (outcome.resumed ? ", continued" : "") +
                          (url == wanted.urls.front() ? "" : ", from " + without_credentials(url)) + ")");
            return true;
        }
        say(log, describe(wanted.build) + " could not be fetched from " + without_credentials(url) + ": " +
                      outcome.failure);
        // Another address serves the same bytes; this machine's own failure
        // would meet the next one too.
        if (!outcome.server_fault)
            return false;
    }
    return false;
}

// Tries the build at `fresh` as the self-test exchange says: true when it
// is to be put in place. A build that is not is removed; one that ran here
// and failed is counted, and refused for good at its third failed start or
// at once when it can never pass.
bool passes_self_test(const WantedBuild& wanted, const std::string& fresh, long fetch_ms, const OsServices& os,
                      SupportLog* log)
{
    // Its check fetches the build again, from its own address: on a line
    // slow enough to make that take a while it has twice as long again.
    const long more_ms = std::min(2 * fetch_ms / 10000 * 10000, self_test_more_ms);
    const SelfTestRequest request{new_nonce(), self_test_check_ms + more_ms, wanted.server.proxy};
    const long limit_ms = self_test_limit_ms + more_ms;
    const SelfTestRun run = os.self_test(fresh, write_request(request), limit_ms);
    const Trial trial = judge_self_test(run, request.nonce, limit_ms, !wanted.server.trusted_keys.empty());
    switch (trial.outcome) {
    case Trial::Outcome::take:
        // Its earlier failures were a moment's trouble: they count no more.
        remove_quietly(std::string(failed_build_path));
        say(log, describe(wanted.build) + ": " + trial.why);
        return true;
    case Trial::Outcome::try_again_later:
        remove_quietly(fresh);
        say(log, describe(wanted.build) + " not taken now: " + trial.why +
                      "; this build stays, and a later start fetches and tries it again");
        return false;
    case Trial::Outcome::failed:
        remove_quietly(fresh);
        count_failure(wanted.build, trial.why, log);
        return false;
    case Trial::Outcome::refuse:
        break;
    }
    remove_quietly(fresh);
    refuse(wanted.build, trial.why, log);
    return false;
}

// Whether the kept build at `kept` still holds the bytes `build` names.
// It was fetched readable by Administrators alone, but a run with their
// rights reads it again before it is started with them.
bool still_whole(const OfferedBuild& build, const HandedOver& kept, bool signed_build)
{
    if (signed_build && !build.signed_content)
        return false;
    const FileHandle file = open_file(kept.name, "rb");
    if (!file)
        return false;
    // Its MD5, and with keys its signed digest and size, in one read.
    Md5 md5;
    StrongDigest strong;
    std::uint64_t size = 0;
    const bool read = read_through(file.get(), [&](const std::uint8_t* data, std::size_t length) {
        md5.update(data, length);
        if (signed_build)
            strong.update(data, length);
        size += length;
        return true;
    });
    if (!read || !equal_ignoring_case(to_hex(md5.finish()), build.md5))
        return false;
    return !signed_build || ExpectedContent{std::nullopt, build.signed_content}.matches(strong.finish_hex(), size);
}

std::string local_time_text(std::int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    localtime_s(&parts, &when);
#else
    localtime_r(&when, &parts);
#endif
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) ? text : std::to_string(seconds);
}

// Puts the tested build at `fresh` in place of the exe, the exe's build
// kept as OWN.prev first. Until it is in place, the record of what was
// handed over keeps it for the next start, which hands it over again once
// the back-off after `handovers` earlier hand-overs has passed.
void put_in_place(const OfferedBuild& build, const std::string& fresh, unsigned handovers, const OwnProgram& program,
                  const OsServices& os, SupportLog* log)
{
    const std::int64_t now = seconds_now();
    HandedOver record{fresh, build.md5, handovers + 1, next_handover(handovers + 1, now)};
    if (!keep_previous_build(program.name)) {
        record.handovers = handovers;
        record.not_before = now;
        write_handed_over(record);
        say(log, describe(build) + " not put in place now: the build in place could not be kept as " + program.name +
                      previous_build_suffix + " (a way back); this build stays, and a later start tries again");
        return;
    }
    const bool remembered = write_handed_over(record);
    const std::string later =
        remembered ? "; it is kept, and handed over again, neither fetched nor tested, from " +
                         local_time_text(record.not_before)
                   : "";
    std::string why;
    if (os.hand_over) {
        if (!os.hand_over(fresh, why)) {
            if (!remembered)
                remove_quietly(fresh);
            say(log, describe(build) + " could not be started to take the place of " + program.name + " (" + why +
                          "); this build stays" + later);
            return;
        }
        swap_step_reached(SwapStep::handed_over);
        say(log, describe(build) + " takes the place of " + program.name + " in one rename once this run has ended" +
                      " (the build there is kept as " + program.name + previous_build_suffix + ")");
    } else if (replace_file(fresh, program.name)) {
        forget_handed_over(record, false);
        say(log, describe(build) + " is in place for the next start: it took the place of " + program.name +
                      " in one rename (the build there is kept as " + program.name + previous_build_suffix + ")");
    } else {
        if (!remembered)
            remove_quietly(fresh);
        say(log, describe(build) + " could not be put in place; this build stays" + later);
        return;
    }
    remove_quietly(std::string(refused_build_path));
    remove_quietly(std::string(failed_build_path));
}

// The kept build `wanted` names, handed over again once its back-off has
// passed. False when it is no longer whole: it is then fetched afresh.
bool hand_over_again(const WantedBuild& wanted, const OwnProgram& program, const OsServices& os, SupportLog* log)
{
    const HandedOver& kept = *wanted.kept;
    const std::int64_t now = seconds_now();
    // A clock set back would otherwise hold it for as long as it was.
    if (now < kept.not_before && kept.not_before - now <= next_handover(~0u, 0)) {
        say(log, describe(wanted.build) + ", tested and handed over " + std::to_string(kept.handovers) + " time" +
                      (kept.handovers == 1 ? "" : "s") + ", is not in place yet; it is handed over again from " +
                      local_time_text(kept.not_before));
        return true;
    }
    if (!still_whole(wanted.build, kept, !wanted.server.trusted_keys.empty())) {
        forget_handed_over(kept, true);
        say(log, "the kept " + describe(wanted.build) + " no longer holds its bytes; it is fetched again");
        return false;
    }
    say(log, describe(wanted.build) + ", tested before, is handed over again (" + kept.name + ")");
    put_in_place(wanted.build, kept.name, kept.handovers, program, os, log);
    return true;
}

}  // namespace

bool tidy_after_swaps(const OwnProgram& program, SupportLog* log) noexcept
{
    std::optional<HandedOver> kept;
    try {
        kept = read_handed_over(program.name);
    } catch (const std::exception&) {
        // Without the record the build is fetched and tested again.
    }
    const RunLeftovers left = remove_run_leftovers(program.name, kept ? kept->name : std::string());
    try {
        if (const auto removed = left.old_removed)
            say(log, "removed " + std::to_string(removed) + " earlier build" + (removed == 1 ? "" : "s") +
                          " renamed aside");
        if (left.taking_place)
            say(log, "a build an earlier run fetched is still taking the place of " + program.name +
                          "; this run fetches no build");
    } catch (const std::exception&) {
        // What stays is tried again at the next start.
    }
    return left.taking_place > 0;
}

DownloadOutcome fetch_build_file(TransferSession& session, const UpdateServer& server, const OfferedBuild& build,
                                 const std::string& url, const std::string& target, long limit_ms)
{
    DownloadRequest request{url, target, build.md5, std::nullopt};
    if (!server.trusted_keys.empty())
        request.signed_content = build.signed_content;
    // Nobody without Administrators' rights may hold it open (to keep it
    // from being tried or put in place) or read it before it is in place.
    request.access = FileAccess::administrators_only;
    request.time_limit_ms = limit_ms;
    DownloadOutcome outcome;
    session.submit(make_file_job(std::move(request)), [&outcome](const DownloadOutcome& ended) { outcome = ended; });
    session.wait_all();
    return outcome;
}

std::string build_path(const Manifest& manifest, const std::string& channel, const OfferedBuild& build)
{
    // A tree with objects serves the build as one, cached for ever.
    return manifest.objects ? "objects/" + build.md5 : "download/" + channel + "updater/" + url_path_escape(build.name);
}

void after_a_whole_run(const OwnProgram& program, SupportLog* log) noexcept
{
    if (!remove_previous_build(program.name))
        return;
    try {
        say(log, "removed " + program.name + previous_build_suffix + ", kept as a way back before the last " +
                      "hand-over: a whole run has been made since");
    } catch (const std::exception&) {
    }
}

namespace {

// What wanted_build() finds, with the kept build that is no longer wanted
// removed: another build is offered, or none.
std::optional<WantedBuild> offered_build(const Manifest& manifest, const UpdateServer& server,
                                         const ServerAddresses& addresses, const std::string& channel,
                                         const OwnProgram& program, SupportLog* log);

}  // namespace

std::optional<WantedBuild> wanted_build(const Manifest& manifest, const UpdateServer& server,
                                        const ServerAddresses& addresses, const std::string& channel,
                                        const OwnProgram& program, SupportLog* log)
{
    std::optional<WantedBuild> wanted = offered_build(manifest, server, addresses, channel, program, log);
    const std::optional<HandedOver> kept = read_handed_over(program.name);
    if (wanted && kept && equal_ignoring_case(kept->md5, wanted->build.md5))
        wanted->kept = kept;
    else if (kept) {
        forget_handed_over(kept, true);
        say(log, "removed " + kept->name + ", a build handed over before that is no longer offered");
    }
    return wanted;
}

namespace {

std::optional<WantedBuild> offered_build(const Manifest& manifest, const UpdateServer& server,
                                         const ServerAddresses& addresses, const std::string& channel,
                                         const OwnProgram& program, SupportLog* log)
{
    if (!manifest.offer_refused.empty()) {
        say(log, "the manifest's offer is not taken: " + manifest.offer_refused);
        return std::nullopt;
    }
    const std::optional<OfferedBuild>& offer = manifest.offered;
    if (!offer)
        return std::nullopt;
    const bool signed_build = !server.trusted_keys.empty();
    switch (judge_offer(*offer, file_digest(program.name), program.version, signed_build, refused_md5())) {
    case OfferVerdict::this_build:
        return std::nullopt;
    case OfferVerdict::refused_before:
        say(log, describe(*offer) + " not taken: this installation refused it before (" + refused_build_path + ")");
        return std::nullopt;
    case OfferVerdict::lower_version:
        say(log, describe(*offer) + " not taken: a signed build takes no version below its own, " + program.version);
        return std::nullopt;
    case OfferVerdict::not_bound:
        say(log, describe(*offer) + " not taken: the signed manifest gives no strong digest for it");
        return std::nullopt;
    case OfferVerdict::take:
        break;
    }
    WantedBuild wanted{*offer, {}, server, std::nullopt};
    const std::string path = build_path(manifest, channel, *offer);
    for (const std::size_t k : addresses.order())
        wanted.urls.push_back(addresses.base(k) + path);
    say(log, describe(*offer) + " offered in place of this build, " + program.version);
    return wanted;
}

}  // namespace

void update_own_program(const WantedBuild& wanted, const OwnProgram& program, const OsServices& os,
                        SupportLog* log) noexcept
{
    try {
        if (!os.self_test) {
            say(log, describe(wanted.build) + " not taken: builds cannot be tried on this system");
            return;
        }
        // On Windows a rename never replaces a read-only file: every start
        // would fetch and test the build only to fail at the last step.
        if (marked_read_only(program.name)) {
            say(log, describe(wanted.build) + " not fetched: " + program.name + " is marked read-only, so no build " +
                          "can take its place; this build stays");
            return;
        }
        if (wanted.kept && hand_over_again(wanted, program, os, log))
            return;
        const std::string fresh = run_name(program.name, ".new");
        const auto fetch_start = std::chrono::steady_clock::now();
        if (!fetch(wanted, fresh, log))
            return;
        const auto fetch_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fetch_start);
        swap_step_reached(SwapStep::fetched);
        if (!passes_self_test(wanted, fresh, static_cast<long>(fetch_ms.count()), os, log))
            return;
        swap_step_reached(SwapStep::tested);
        put_in_place(wanted.build, fresh, 0, program, os, log);
    } catch (const std::exception& error) {
        say(log, describe(wanted.build) + " not taken: " + error.what());
    }
}
