// The quick check: change detection with a record of what earlier starts
// read, against real files. Each case makes a first start read an
// installation and record it, changes something, and asks a second start.
//
// Some cases make the record lie (it vouches for the manifest's MD5 while
// the file holds other bytes): only a start that trusts the record then
// leaves the file unlisted, so they show whether the record was used.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "manifest_from.h"
#include "scratch_dir.h"
#include "sync/change_detection.h"
#include "sync/check_record.h"

namespace fs = std::filesystem;

namespace {

const std::string abc_digest = "900150983cd24fb0d6963f7d28e17f72";  // MD5("abc")
const std::string abd_digest = "4911e516e5aa21d327512e0c8b197616";  // MD5("abd")

struct Installation {
    ScratchDir root;
    std::string record_path() const { return root / "tessel-checked.txt"; }
    std::string folder() const { return root / "plugins/"; }
    std::string file() const { return folder() + "a.dll"; }
    std::string installation() const { return root.path().string(); }
};

// What one start lists of the plugins group, with a record of `every`.
std::vector<std::string> start(const Installation& at, const std::string& manifest_md5, unsigned every = 10)
{
    CheckRecord record(at.record_path(), at.installation(), every);
    std::vector<PendingFile> pending;
    collect_pending(manifest_from({{"plugins", {{"a.dll", manifest_md5}}}}).plugins, at.folder(), pending, &record);
    EXPECT_TRUE(record.save());
    std::vector<std::string> names;
    for (const auto& file : pending)
        names.push_back(file.name);
    return names;
}

void edit_record(const Installation& at, const std::regex& pattern, const std::string& replacement)
{
    const std::string before = read_file(at.record_path());
    const std::string after = std::regex_replace(before, pattern, replacement);
    ASSERT_NE(before, after) << "the record has no " << replacement;
    write_file(at.record_path(), after);
}

struct Case {
    const char* what;
    // What a.dll holds at the first start.
    std::string content;
    // Between the two starts.
    std::function<void(const Installation&)> between;
    std::string second_manifest_md5;
    unsigned every;
    bool listed;
};

void set_back_times(const std::string& path, fs::file_time_type time)
{
    fs::last_write_time(path, time);
}

// The record says a.dll holds "abc" while it holds "abd" (which the first
// start read), with the file's own identity.
void make_record_lie(const Installation& at)
{
    edit_record(at, std::regex(abd_digest), abc_digest);
}

std::vector<Case> cases()
{
    const auto none = [](const Installation&) {};
    const std::string holds_abd = "abd";
    const std::string holds_abc = "abc";
    return {
        {"an untouched file counts as the MD5 recorded for it, unread", holds_abd, make_record_lie, abc_digest, 10,
         false},
        {"a file changed in place with its size and last-write time put back", holds_abc,
         [](const Installation& at) {
             const auto time = fs::last_write_time(at.file());
             write_file(at.file(), "abd");
             set_back_times(at.file(), time);
         },
         abc_digest, 10, true},
        {"a file replaced by another of the same size and times", holds_abc,
         [](const Installation& at) {
             const auto time = fs::last_write_time(at.file());
             write_file(at.folder() + "other", "abd");
             set_back_times(at.folder() + "other", time);
             fs::rename(at.folder() + "other", at.file());
         },
         abc_digest, 10, true},
        {"a file restored from a backup with older times", holds_abc,
         [](const Installation& at) {
             const auto time = fs::last_write_time(at.file());
             write_file(at.file(), "abd");
             set_back_times(at.file(), time - std::chrono::hours(24));
         },
         abc_digest, 10, true},
        {"a file whose recorded volume differs", holds_abd,
         [](const Installation& at) {
             make_record_lie(at);
             edit_record(at, std::regex(" [0-9]+ (\\S*a\\.dll)"), " 999 $1");
         },
         abc_digest, 10, true},
        {"a file whose recorded file ID differs", holds_abd,
         [](const Installation& at) {
             make_record_lie(at);
             edit_record(at, std::regex(" [0-9]+ ([0-9]+ \\S*a\\.dll)"), " 1 $1");
         },
         abc_digest, 10, true},
        {"a record written later than now: the clock was set back", holds_abd,
         [](const Installation& at) {
             make_record_lie(at);
             edit_record(at, std::regex("written [0-9]+"), "written 9000000000000000000");
         },
         abc_digest, 10, true},
        {"a record cut short by a kill", holds_abd,
         [](const Installation& at) {
             make_record_lie(at);
             edit_record(at, std::regex("end 1\n"), "");
         },
         abc_digest, 10, true},
        {"a record of another installation", holds_abd,
         [](const Installation& at) {
             make_record_lie(at);
             edit_record(at, std::regex("installation [^\n]+"), "installation " + at.installation() + "-copy");
         },
         abc_digest, 10, true},
        {"a record whose count of quick starts is the largest there is", holds_abd,
         [](const Installation& at) {
             make_record_lie(at);
             edit_record(at, std::regex("quick-starts [0-9]+"), "quick-starts 4294967295");
         },
         abc_digest, 10, true},
        {"no record at all", holds_abd, [](const Installation& at) { fs::remove(at.record_path()); }, abc_digest, 10,
         true},
        {"every second start reads every file", holds_abd,
         [](const Installation& at) {
             start(at, abc_digest, 2);  // the first quick one
             make_record_lie(at);
         },
         abc_digest, 2, true},
        {"a recorded MD5 other than the manifest's never counts as current", holds_abc, none, abd_digest, 10, true},
    };
}

}  // namespace

TEST(QuickCheck, ASecondStartTrustsOnlyWhatIsUnchanged)
{
    const std::vector<Case> table = cases();
    std::vector<std::unique_ptr<Installation>> installations;
    for (const Case& c : table) {
        installations.push_back(std::make_unique<Installation>());
        write_file(installations.back()->file(), c.content);
    }
    // Files changed within the last moments are not recorded (a change in
    // the same tick of the file system's clock would not show): let them
    // settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (std::size_t k = 0; k < table.size(); ++k) {
        const Case& c = table[k];
        const Installation& at = *installations[k];
        SCOPED_TRACE(c.what);
        start(at, abc_digest, c.every);
        c.between(at);
        EXPECT_EQ(start(at, c.second_manifest_md5, c.every), c.listed ? std::vector<std::string>{"a.dll"}
                                                                       : std::vector<std::string>{});
    }
}

TEST(QuickCheck, AFileChangedMomentsAgoIsReadAgainAtTheNextStart)
{
    Installation at;
    write_file(at.file(), "abd");
    start(at, abc_digest);
    // Not recorded, so there is nothing to make lie.
    EXPECT_EQ(read_file(at.record_path()).find(abd_digest), std::string::npos);
    EXPECT_EQ(start(at, abc_digest), std::vector<std::string>{"a.dll"});
}
