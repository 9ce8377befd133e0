#pragma once
// The check a new build of the program runs when the running build tries
// it: what a start does, with this build's own settings, writing nothing in
// the installation.

#include "platform/os.h"
#include "self_update/self_test_exchange.h"
#include "self_update/self_update.h"
#include "transfer/update_server.h"

// Fetches the manifest of this machine's channel from `server` (this
// build's own addresses, CA bundle and keys), each address through the
// proxy a start would choose for it (`os.proxy_for`; the one `request`
// names on a system that cannot be asked), and judges it as a start
// would (signature, channel, expiry, serial floor). It must offer this very
// build (`own`: its file in the working directory and the version its
// version resource gives) under that version; the build is then fetched
// from this build's own address the way a start fetches files, checked by
// its MD5 (and signed digest) into the system's temporary folder, and
// removed; where the time runs out while its bytes flow, that the address
// serves it is enough. All within the request's time. Reads the installation in the
// working directory (the kept manifest, the serial floor) and writes
// nothing there. The answer's detail names the step that failed
// ("manifest: ", "offer: ", "file: "). Never throws.
SelfTestAnswer answer_self_test(const SelfTestRequest& request, UpdateServer server, const OsServices& os,
                                const OwnProgram& own) noexcept;
