#pragma once
// The libcurl pieces the updater shares: handle ownership, the options every
// transfer gets, and what a finished transfer achieved.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "update_server.h"

struct EasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
// One easy handle; null when libcurl could not create one.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// libcurl's global state for as long as the object lives. libcurl counts
// these, so nested or repeated owners are fine; the first must be made before
// any other thread uses libcurl.
class CurlGlobal {
public:
    CurlGlobal() noexcept { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Sets what every request of the updater shares: TLS trust, the connect and
// stall limits, and no signals (the update runs on a thread of its own).
// Set once per handle; each request then sets only its address. Redirects
// stay off: the server answers each address itself.
void set_transfer_options(CURL* handle, const UpdateServer& server);

// What a finished transfer achieved.
struct TransferResult {
    CURLcode code = CURLE_OK;
    long http_status = 0;
    // The transfer ran to its end and the server answered with 2xx.
    bool succeeded() const { return code == CURLE_OK && http_status >= 200 && http_status < 300; }
};

// Runs the transfer configured on `handle` and collects its result.
TransferResult perform_transfer(CURL* handle);
