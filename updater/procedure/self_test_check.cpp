#include "procedure/self_test_check.h"

#include <algorithm>
#include <exception>

#include "manifest/manifest_source.h"
#include "procedure/updater.h"
#include "transfer/curl_handles.h"
#include "transfer/transfer_session.h"

SelfTestAnswer answer_self_test(const SelfTestRequest& request, UpdateServer server, const OsServices& os) noexcept
{
    SelfTestAnswer answer;
    answer.has_keys = !server.trusted_keys.empty();
    try {
        answer.nonce = request.nonce;
        // The running build chose one proxy; it serves every address here.
        server.proxy = request.proxy;
        for (ServerAddress& address : server.more_addresses)
            address.proxy = request.proxy;
        // The manifest and its signature are two requests: each gets half
        // of the time, so that the answer comes before the running build
        // stops waiting for it.
        const long half = std::max(500L, request.limit_ms / 2);
        server.limits.connect_timeout_ms = std::min(server.limits.connect_timeout_ms, half);
        server.limits.manifest_timeout_ms = std::min(server.limits.manifest_timeout_ms, half);
        const std::string channel = platform_channel(os.major_version ? os.major_version() : std::nullopt);
        if (channel.empty()) {
            answer.detail = "the operating system's version is unknown";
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
        answer.verdict = fetched.manifest ? SelfTestVerdict::passed
                         : fetched.refused ? SelfTestVerdict::refused
                                           : SelfTestVerdict::unreachable;
        answer.detail = fetched.said;
    } catch (const std::exception& error) {
        answer.verdict = SelfTestVerdict::broken;
        answer.detail = error.what();
    }
    return answer;
}
