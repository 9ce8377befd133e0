// Putting a new build in place of the running program's exe with real
// files, the system's renames refused where Windows (or a virus scanner
// holding a file) would refuse them.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "os.h"
#include "program_swap.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* own = "tessel-updater.exe";
constexpr const char* fresh = "tessel-updater.exe.0123456789abcdef.new";

// Renames refused a number of times each, by their target: "own" is the
// exe's path, "aside" any other.
struct Refusals {
    bool replace = false;
    int aside = 0;
    int fresh_in = 0;
    int back_in = 0;
};

SwapRenames refusing(Refusals& refusals)
{
    SwapRenames renames;
    renames.replace = [&refusals](const std::string& from, const std::string& to) {
        return !refusals.replace && replace_file(from, to);
    };
    renames.rename = [&refusals](const std::string& from, const std::string& to) {
        int& left = to != own ? refusals.aside : from == fresh ? refusals.fresh_in : refusals.back_in;
        if (left != 0) {
            left -= left > 0 ? 1 : 0;
            return false;
        }
        return rename_file(from, to);
    };
    return renames;
}

TEST(ProgramSwap, TheExesPathEndsWithOneWholeBuildWhateverIsRefused)
{
    const int always = -1;
    const struct {
        const char* what;
        Refusals refusals;
        ProgramSwap::Way way;
        const char* at_path;  // what the exe's path holds after
        bool aside_holds_old;
    } cases[] = {
        {"one rename over it", {}, ProgramSwap::Way::one_step, "new", false},
        {"its name not replaced", {true}, ProgramSwap::Way::two_renames, "new", true},
        {"both held a moment", {true, 0, 3, 3}, ProgramSwap::Way::two_renames, "new", true},
        {"the new build held: the old goes back", {true, 0, always}, ProgramSwap::Way::failed, "old", false},
        {"not renamed aside", {true, always}, ProgramSwap::Way::failed, "old", false},
        {"neither goes back", {true, 0, always, always}, ProgramSwap::Way::lost, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir folder;
        CurrentDir in(folder.path());
        write_file(own, "old");
        write_file(fresh, "new");
        Refusals refusals = c.refusals;
        const ProgramSwap swap = swap_program(fresh, own, refusing(refusals));
        EXPECT_EQ(swap.way, c.way);
        if (c.at_path)
            EXPECT_EQ(read_file(own), c.at_path);
        else
            EXPECT_FALSE(fs::exists(own));
        EXPECT_EQ(!swap.aside.empty() && fs::exists(swap.aside) && read_file(swap.aside) == "old", c.aside_holds_old);
        // The new build is gone only into the exe's path.
        EXPECT_EQ(fs::exists(fresh), c.way == ProgramSwap::Way::failed || c.way == ProgramSwap::Way::lost);
    }
}

}  // namespace
