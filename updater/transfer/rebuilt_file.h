#pragma once
// The file a job of the transfer session rebuilds out of order (a delta:
// chunks copied from the installed version and fetched ranges, each put
// where it belongs), in the same temporary file beside the target, and by
// the same sink, as a download: its writes and its check run off the
// loop (in the background, yielding to the downloads), the bytes waiting
// for the disk are held to the same share of memory, and nothing replaces
// the target before all of it, read back, has the file's digest and (in a
// build with keys) its signed size. A rebuild is never kept for a later
// run: whatever does not end in place is removed, so that the whole-file
// download can start in the same temporary file.
//
// Every call is made on the loop's thread, and every continuation comes
// back on it. Defined with the sink, in internal/partial_download.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transfer/download_request.h"
#include "transfer/job.h"

class PartialDownload;

class RebuiltFile {
public:
    // For `request`'s file, its tasks run through `services` (whose job
    // owns this object).
    RebuiltFile(JobServices& services, const DownloadRequest& request);
    // Removes what it made unless it was put in place or dropped.
    ~RebuiltFile();
    RebuiltFile(const RebuiltFile&) = delete;
    RebuiltFile& operator=(const RebuiltFile&) = delete;

    // Makes the file, checking that the disk has room for its `size`
    // bytes, and copies `copies` into it from the file at `source`; `then`
    // hears whether it could (false: the file could not be made or
    // written, or the disk is too small).
    struct Copy {
        std::uint64_t from = 0;  // offset in `source`
        std::uint64_t to = 0;    // offset in the file
        std::uint64_t length = 0;
    };
    void copy_from(std::string source, std::vector<Copy> copies, std::uint64_t size,
                   std::function<void(bool copied)> then);

    enum class Take {
        taken,
        // The disk is behind: hand them again once `when_room` was called.
        full,
        // Past the signed size, or a write failed: the rebuild cannot end well.
        refused,
    };
    // Bytes already checked that belong at `offset`, once copy_from() has
    // told that it could.
    Take take_at(std::uint64_t offset, const char* data, std::size_t size);
    void set_room_listener(std::function<void()> when_room);

    // Once no more bytes come: puts the file in place when every byte read
    // back is the file (flushed to the disk, then renamed over the target
    // in one step); anything else removes it. `then` hears whether it is
    // in place.
    void place(std::function<void(bool placed)> then);
    // Removes the file; `then` hears once it is gone.
    void drop(std::function<void()> then);

private:
    std::unique_ptr<PartialDownload> sink_;
};
