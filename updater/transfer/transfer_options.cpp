#include "transfer/transfer_options.h"

bool set_transfer_options(CURL* handle, const UpdateServer& server, const std::string& url)
{
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Through an HTTPS proxy the tunnel's own answer ("200 Connection
    // established") would reach the header callback as if the server had
    // sent the whole file; only the server's answer is of interest.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The progress meter would only write to a standard error stream that a
    // GUI program does not have.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    // Wait for the first connection to learn whether it multiplexes
    // (HTTP/2) rather than open one connection per transfer at the start.
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    // No stall limit of libcurl's: it judges each transfer alone, and over
    // HTTP/2 a stream at the back of a busy connection gets no byte for as
    // long as the others take the line. The session judges the connection
    // (stall_watch.h).
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, server.limits.connect_timeout_ms);
    if (const auto& proxy = proxy_for_request(server, url)) {
        // An empty address means no proxy at all, whatever the environment says.
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy->address.c_str());
#ifdef _WIN32
        // A proxy the user set that asks who they are gets their Windows
        // logon through SSPI: Negotiate where it offers it, NTLM only when
        // it offers nothing else (libcurl picks the strongest offered). The
        // empty name and password mean "the current user"; no password is
        // ever stored. A proxy that automatic detection found gets nothing.
        if (!proxy->address.empty() && proxy->user_configured) {
            curl_easy_setopt(handle, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
            curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":");
        }
#endif
    }
    if (!server.ca_bundle_pem.empty()) {
        curl_blob blob{};
        blob.data = const_cast<char*>(server.ca_bundle_pem.data());
        blob.len = server.ca_bundle_pem.size();
        blob.flags = CURL_BLOB_COPY;
        if (curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK)
            return false;
        // A private CA rarely publishes revocation lists; Schannel would then
        // refuse every certificate it issued. Revocation is still checked
        // where the information exists.
        curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
    return true;
}

bool TransferResult::unanswered() const
{
    if (loop != CURLM_OK || http_status != 0)
        return false;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return true;
    default:
        return false;
    }
}

bool TransferResult::cut_before_answer() const
{
    if (loop != CURLM_OK || http_status != 0 || stalled)
        return false;
    switch (code) {
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

std::string TransferResult::describe() const
{
    if (loop != CURLM_OK)
        return std::string("the transfer loop failed: ") + curl_multi_strerror(loop);
    if (stalled)
        return "stalled: its connection brought too little for the stall time";
    if (code != CURLE_OK)
        return curl_easy_strerror(code);
    return "HTTP status " + std::to_string(http_status);
}
