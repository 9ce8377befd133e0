#pragma once
// What every request of the updater shares, and what a finished transfer
// achieved.

#include <curl/curl.h>

#include <string>

#include "transfer/update_server.h"

// Sets the request's address `url` and what every request of the updater
// shares: TLS trust, the connect limit, the proxy of the server's address
// that `url` lies under, and no signals (the update runs on a thread of its
// own); the session that runs the request watches it for stalls.
// Redirects stay off: the server answers each address itself. False when
// the build's CA bundle cannot be set: such a handle would trust the
// platform's store instead, so it must not be used.
[[nodiscard]] bool set_transfer_options(CURL* handle, const UpdateServer& server, const std::string& url);

// What a finished transfer achieved.
struct TransferResult {
    CURLcode code = CURLE_OK;
    long http_status = 0;
    // Set when the transfer loop itself failed and ended every transfer.
    CURLMcode loop = CURLM_OK;
    // The session gave it up: its connection (or, before it had one, the
    // transfer itself) brought too little for the stall time.
    bool stalled = false;
    // The transfer ran to its end and the server answered with 2xx.
    bool succeeded() const
    {
        return code == CURLE_OK && loop == CURLM_OK && http_status >= 200 && http_status < 300;
    }
    // The server was not reached: no connection, no TLS, or silence until
    // a limit, before a byte of an answer.
    bool unanswered() const;
    // The connection failed the request before any answer to it came (an
    // HTTP/2 error, a failed send or receive, nothing at all; no status):
    // servers end a connection after so many requests (over HTTP/2 with a
    // GOAWAY) or after a while idle, and libcurl 7.88 can fail a request
    // that meets that end instead of sending it on another connection.
    bool cut_before_answer() const;
    // What went wrong, for people: libcurl's text or the HTTP status.
    std::string describe() const;
};
