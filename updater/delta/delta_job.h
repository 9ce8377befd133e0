#pragma once
// A changed file rebuilt from the chunks the installed version already has
// and Range requests for the rest, when the publisher hosts its chunk index,
// as a job of the transfer session. Any doubt gives way to the whole-file
// download: no index, a malformed, oversized or foreign one (or one for
// another size than the signed one, or more than the disk holds), a plan
// that would fetch 90 % of the file or more, a server that does not answer
// ranges as asked, a fetched chunk that is not what the index says, a
// write that fails, or a result whose digest is wrong. Each fetched chunk
// is checked against the index before it is written; the file is built,
// off the loop, in the same temporary file and by the same sink as a
// download (transfer/rebuilt_file.h), and read back whole against its
// digest (and signed size) before it replaces anything.

#include <cstdint>
#include <memory>
#include <string>

#include "transfer/download_request.h"
#include "transfer/job.h"

// Files this small are not worth a chunk index (the publisher writes none).
inline constexpr std::uint64_t delta_min_local_size = 64 * 1024;

std::unique_ptr<Job> make_delta_job(DownloadRequest request, std::string index_url, long timeout_ms);
