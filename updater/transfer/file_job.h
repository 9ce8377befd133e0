#pragma once
// A file's download as a job of the transfer session: continued from what
// an earlier run kept, or whole. It never touches the installed file until
// the download is known to be right: the bytes go to memory, then (past a
// small size) to a temporary file beside the target, and only a complete
// 2xx answer whose bytes match the manifest replaces the target, in one
// rename. A cut-off download is kept for the next run to continue when the
// manifest gives the file's digest; anything else that did not make the
// file is deleted.

#include <memory>

#include "transfer/download_request.h"
#include "transfer/job.h"

std::unique_ptr<Job> make_file_job(DownloadRequest request);
