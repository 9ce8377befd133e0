#pragma once
// The libcurl pieces the updater shares: handle ownership, libcurl's global
// state, the options every transfer gets, and what a finished transfer
// achieved.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "update_server.h"

struct EasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// One easy handle; null when libcurl could not create one.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
// One multi handle; null when libcurl could not create one.
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct HeaderListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
// Extra request headers; null for none.
using HeaderList = std::unique_ptr<curl_slist, HeaderListCleanup>;

// libcurl's process-wide state for as long as the object lives; the one
// owner in the updater is the Updater. It must be made before any other
// thread uses libcurl. libcurl counts these, so nested owners are fine.
class CurlGlobal {
public:
    CurlGlobal() noexcept : ready_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~CurlGlobal()
    {
        if (ready_)
            curl_global_cleanup();
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

    // False when libcurl could not be initialised (no TLS library, no
    // memory): then no transfer can be made.
    explicit operator bool() const { return ready_; }

private:
    bool ready_;
};

// Sets what every request of the updater shares: TLS trust, the connect and
// stall limits, and no signals (the update runs on a thread of its own).
// Redirects stay off: the server answers each address itself. False when
// the build's CA bundle cannot be set: such a handle would trust the
// platform's store instead, so it must not be used.
[[nodiscard]] bool set_transfer_options(CURL* handle, const UpdateServer& server);

// The proxy libcurl will use for `server`, for the support log: "direct",
// or the proxy's address without credentials (from the user's settings, or
// the usual proxy environment variables, which libcurl reads itself).
std::string describe_proxy(const UpdateServer& server);

// What a finished transfer achieved.
struct TransferResult {
    CURLcode code = CURLE_OK;
    long http_status = 0;
    // Set when the transfer loop itself failed and ended every transfer.
    CURLMcode loop = CURLM_OK;
    // The transfer ran to its end and the server answered with 2xx.
    bool succeeded() const
    {
        return code == CURLE_OK && loop == CURLM_OK && http_status >= 200 && http_status < 300;
    }
    // What went wrong, for people: libcurl's text or the HTTP status.
    std::string describe() const;
};
