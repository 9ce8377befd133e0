#pragma once
// One file for the transfer session to fetch, and what became of it.

#include <cstdint>
#include <optional>
#include <string>

#include "digest/strong_digest.h"
#include "platform/os.h"

struct DownloadRequest {
    // The download address, already escaped.
    std::string url;
    // Where the file goes (bytes as local_path.h reads them).
    std::string target;
    // The digest text (MD5) the file must have; none when any non-empty
    // content will do ("additional" files).
    std::optional<std::string> digest;
    // In a build with keys, what the signed manifest says of the file: the
    // download is checked against this instead, and may be no longer.
    std::optional<SignedContent> signed_content;
    // An earlier run kept a download of this file, with its record, for
    // this digest: it is continued.
    bool kept_before = false;
    // Who may open the file while it is made (and after, until someone
    // changes that).
    FileAccess access = FileAccess::as_the_folder_gives;
    // The longest the whole transfer may take, in milliseconds; 0 for no
    // limit beyond the stall limit (a drip-fed answer may then take hours).
    long time_limit_ms = 0;
};

struct DownloadOutcome {
    // The file is in place with the right content.
    bool updated = false;
    // The download continued bytes that an earlier run had kept.
    bool resumed = false;
    // The file was rebuilt from its local chunks and Range requests.
    bool delta = false;
    // Bytes received for the file in this run.
    std::uint64_t bytes_received = 0;
    // Why it failed, for people; empty when it did not.
    std::string failure;
    // It failed for lack of space on the disk.
    bool no_space = false;
    // It failed for what the server sent or did not send (no connection,
    // silence, an error status, bytes that are not the file), not for this
    // machine: another copy of the tree may serve it.
    bool server_fault = false;
    // Of those: the server was not reached at all.
    bool unanswered = false;
    // Of those: its connection stopped bringing bytes (a server that sends
    // its headers and then nothing does it to the next download too).
    bool stalled = false;
    // Of those: its connection failed the request before any answer came,
    // and nothing of the file arrived: asked once more, it goes on another
    // connection.
    bool cut_before_answer = false;
    // What arrived is kept, with its record, for a later download of the
    // same file to continue.
    bool kept = false;
    // The file's whole size, when the server said it.
    std::optional<std::uint64_t> size;
};
