#pragma once
// A changed file rebuilt from the chunks the installed version already has
// and Range requests for the rest, when the publisher hosts its chunk index.
// Any doubt leaves it to the whole-file download; the MD5 of the result is
// checked as for any download before it replaces anything.

#include <optional>
#include <string>

#include "download_request.h"
#include "transfer_session.h"

// Files this small are not worth a chunk index (the publisher writes none).
inline constexpr std::uint64_t delta_min_local_size = 64 * 1024;

// Builds `request.target`'s new version (the one with `request.digest`)
// from its local bytes and the chunk index at `index_url`. The outcome when
// it did (the file is in place); nothing when the whole file should be
// downloaded instead: no index, a malformed, oversized or foreign one, a
// plan that would fetch 90 % of the file or more, a server that does not
// answer ranges as asked, a fetched chunk that is not what the index says,
// or a result whose MD5 is wrong. Nothing is left on disk in that case.
std::optional<DownloadOutcome> download_delta(TransferSession& session, const DownloadRequest& request,
                                              const std::string& index_url, long timeout_ms);
