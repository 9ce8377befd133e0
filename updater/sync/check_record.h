#pragma once
// The quick check, for large installations: a record of what each file was
// when it was last read (its identity, os.h) and the MD5 its bytes had then,
// so that a start reads only the files that changed since. The digest stays
// the truth: a file whose identity differs in any way is read, and every
// few starts everything is.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/os.h"

struct CheckSettings {
    // Off, every start reads every file, as it always has.
    bool quick = false;
    // With the quick check, every this-many-th start reads every file
    // still, as does each start without a record it can use.
    unsigned full_check_every = 10;
};

// Where an installation keeps the record, in its folder.
inline constexpr const char* check_record_path = "tessel-checked.txt";

class CheckRecord {
public:
    // Reads the record at `path` for the installation in the absolute
    // folder `installation`. A record that is missing, torn, of another
    // installation or written later than now (the clock went back) makes
    // this a full check, and so does every `full_check_every`-th start.
    CheckRecord(std::string path, std::string installation, unsigned full_check_every);

    // Whether every file is read at this start.
    bool full_check() const { return full_check_; }

    // The MD5 the record holds for the file at `path` when `identity` is
    // the one recorded with it; nothing on a full check.
    std::optional<std::string> vouched_md5(const std::string& path, const FileIdentity& identity) const;

    // Notes that the file at `path` had `identity` before and after it was
    // read as `md5`. A file changed within the last moments is left out: a
    // change in the same tick of the file system's clock would leave its
    // times as they are.
    void remember(const std::string& path, const FileIdentity& identity, const std::string& md5);

    // Writes the record whole (a temporary file, flushed, renamed over it).
    // False when it could not be written; the record before stays.
    bool save() const;

private:
    struct Entry {
        FileIdentity identity;
        std::string md5;
    };

    bool read(const std::string& text);

    std::string path_;
    std::string installation_;
    bool full_check_ = true;
    unsigned quick_starts_ = 0;
    std::map<std::string, Entry> entries_;
};
