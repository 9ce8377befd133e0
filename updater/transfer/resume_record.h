#pragma once
// The record kept beside a partial download that the next run may
// continue (NAME.tessel-resume beside NAME.tessel-partial): what the kept
// bytes are meant to become and which version of the file they came from.
// A download writes it once its first MiB is on the disk and removes it
// with the file; the next run reads it to continue the download, or to
// know that the leftover is one.

#include <optional>
#include <string>

struct ResumeRecord {
    // The digest text the finished file must have.
    std::string digest;
    // What the server said identifies the version it sent (its ETag, else
    // its Last-Modified date), to ask for the rest only of that version;
    // empty when it sent neither.
    std::string validator;
};

// The record kept beside the partial download of `target`; nothing when
// there is none or it is not whole (a run ended while writing it). Read
// where it is written (internal/partial_download.cpp), so that its format
// is in one place.
std::optional<ResumeRecord> read_resume_record(const std::string& target);
