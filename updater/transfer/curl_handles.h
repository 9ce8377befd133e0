#pragma once
// Owners of libcurl's handles and of its process-wide state.

#include <curl/curl.h>

#include <memory>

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
