#include "procedure/self_test_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "digest/file_digest.h"
#include "digest/md5.h"
#include "manifest/manifest_source.h"
#include "names/local_path.h"
#include "names/safe_name.h"
#include "names/url_path.h"
#include "procedure/updater.h"
#include "self_update/program_swap.h"
#include "transfer/curl_handles.h"
#include "transfer/transfer_session.h"

namespace {

using Clock = std::chrono::steady_clock;

// What is kept of the check's time for the window's one frame.
constexpr long frame_margin_ms = 2000;

long ms_until(Clock::time_point deadline)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
}

// The offer of the build whose MD5 is `md5`: the manifest's own, or its
// stage's, whichever names it.
const OfferedBuild* offer_of(const Manifest& manifest, const std::string& md5)
{
    if (manifest.offered && equal_ignoring_case(manifest.offered->md5, md5))
        return &*manifest.offered;
    if (manifest.stage && manifest.stage->release && manifest.stage->release->offered &&
        equal_ignoring_case(manifest.stage->release->offered->md5, md5))
        return &*manifest.stage->release->offered;
    return nullptr;
}

// A file of this run's own in the system's temporary folder, removed with
// what a cut download left beside it.
class TemporaryFile {
public:
    TemporaryFile()
        : path_(from_path(std::filesystem::temp_directory_path() / to_path(run_name("tessel-self-test", ".tmp"))))
    {
    }
    ~TemporaryFile()
    {
        remove_quietly(path_);
        remove_quietly(path_ + std::string(partial_suffix));
        remove_quietly(path_ + std::string(resume_suffix));
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Fetches `build` from the first of `addresses` that serves it, the way a
// start fetches files; its verdict and what happened.
std::pair<SelfTestVerdict, std::string> fetch_build(TransferSession& session, const UpdateServer& server,
                                                    const ServerAddresses& addresses, const Manifest& manifest,
                                                    const std::string& channel, const OfferedBuild& build,
                                                    Clock::time_point deadline)
{
    std::optional<TemporaryFile> file;
    try {
        file.emplace();
    } catch (const std::exception& error) {
        // This machine's trouble, not the build's: tried again later.
        return {SelfTestVerdict::unreachable, std::string("file: no temporary folder to fetch it into: ") + error.what()};
    }
    const std::string path = build_path(manifest, channel, build);
    std::string said;
    for (const std::size_t k : addresses.order()) {
        const std::string url = addresses.base(k) + path;
        // A moment is kept for the window's frame after it.
        const long left = ms_until(deadline) - frame_margin_ms;
        if (left <= 0)
            return {SelfTestVerdict::unreachable, said + "file: no time was left to fetch the build"};
        const DownloadOutcome outcome = fetch_build_file(session, server, build, url, file->path(), left);
        if (outcome.updated)
            return {SelfTestVerdict::passed,
                    "file: " + without_credentials(url) + " (" + std::to_string(outcome.bytes_received) + " bytes)"};
        // Out of time on a slow line, the build's bytes flowing: the
        // address serves it (the running build has just fetched and checked
        // it whole). Builds before this one give the check 25 s whatever
        // the line, and must still be able to take it.
        if (outcome.bytes_received > 0 && outcome.size == build.size && ms_until(deadline) <= frame_margin_ms + 250)
            return {SelfTestVerdict::passed, "file: " + without_credentials(url) + " answered with the build's size " +
                                                 "and sent " + std::to_string(outcome.bytes_received) +
                                                 " bytes before the time ran out"};
        said += "file: " + without_credentials(url) + ": " + outcome.failure + "; ";
        // Bytes that are not the build say the same of every address; this
        // machine's own failure (no space in its temporary folder) is no
        // fault of the build, and is tried again later.
        if (!outcome.server_fault)
            return {outcome.no_space ? SelfTestVerdict::unreachable : SelfTestVerdict::refused,
                    said.substr(0, said.size() - 2)};
    }
    return {SelfTestVerdict::unreachable, said.empty() ? "file: no address to fetch it from" : said.substr(0, said.size() - 2)};
}

}  // namespace

SelfTestAnswer answer_self_test(const SelfTestRequest& request, UpdateServer server, const OsServices& os,
                                const OwnProgram& own) noexcept
{
    SelfTestAnswer answer;
    answer.has_keys = !server.trusted_keys.empty();
    try {
        answer.nonce = request.nonce;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(1000L, request.limit_ms));
        // Each address through the proxy a start would take for it; the
        // running build's choice where the system has no settings.
        server.proxy = os.proxy_for ? os.proxy_for(server.base_url) : request.proxy;
        for (ServerAddress& address : server.more_addresses)
            address.proxy = os.proxy_for ? os.proxy_for(address.base_url) : request.proxy;
        // The manifest and its signature are two requests, and the build
        // is fetched after them: each gets a third of the time, so that
        // the answer comes before the running build stops waiting for it.
        const long third = std::max(500L, request.limit_ms / 3);
        server.limits.connect_timeout_ms = std::min(server.limits.connect_timeout_ms, third);
        server.limits.manifest_timeout_ms = std::min(server.limits.manifest_timeout_ms, third);
        const std::string channel = platform_channel(os.major_version ? os.major_version() : std::nullopt);
        if (channel.empty()) {
            answer.detail = "the operating system's version is unknown";
            return answer;
        }
        const std::string md5 = file_digest(own.name);
        if (md5.empty()) {
            answer.detail = "its own file " + own.name + " cannot be read";
            return answer;
        }
        const CurlGlobal curl;
        if (!curl) {
            answer.detail = "libcurl could not be initialised";
            return answer;
        }
        TransferSession session(server);
        ServerAddresses addresses(server);
        const FetchedManifest fetched =
            fetch_manifest(session, server, addresses, channel, nullptr, ManifestUse::check_only);
        answer.detail = fetched.said;
        if (!fetched.manifest) {
            answer.verdict = fetched.refused ? SelfTestVerdict::refused : SelfTestVerdict::unreachable;
            return answer;
        }
        // A build its own server does not offer would, once in place, go
        // back to the build it offers (or stay behind it for good).
        const OfferedBuild* offer = offer_of(*fetched.manifest, md5);
        if (!offer) {
            answer.verdict = SelfTestVerdict::refused;
            answer.detail += "; offer: the manifest does not offer this build (MD5 " + md5 + ")";
            return answer;
        }
        if (compare_versions(offer->version, own.version) != 0) {
            answer.verdict = SelfTestVerdict::broken;
            answer.detail += "; offer: the manifest offers this build as " + offer->version +
                             ", its version resource says " + own.version;
            return answer;
        }
        const auto [verdict, said] = fetch_build(session, server, addresses, *fetched.manifest, channel, *offer, deadline);
        answer.verdict = verdict;
        answer.detail += "; " + said;
    } catch (const std::exception& error) {
        answer.verdict = SelfTestVerdict::broken;
        answer.detail = error.what();
    }
    return answer;
}
