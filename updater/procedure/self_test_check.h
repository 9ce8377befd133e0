#pragma once
// The check a new build of the program runs when the running build tries
// it: what a start does up to the manifest, with this build's own settings.

#include "platform/os.h"
#include "self_update/self_test_exchange.h"
#include "transfer/update_server.h"

// Fetches the manifest of this machine's channel from `server` (this
// build's own address, CA bundle and keys) through the proxy `request`
// names, and judges it as a start would (signature, channel, expiry,
// serial floor), within the request's time. Reads the installation in the
// working directory (the kept manifest, the serial floor) and writes
// nothing. Never throws.
SelfTestAnswer answer_self_test(const SelfTestRequest& request, UpdateServer server, const OsServices& os) noexcept;
