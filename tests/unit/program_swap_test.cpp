// The names a run gives a new build of the program beside its exe, and the
// exe's name a new build reads back from its own to take that place.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "self_update/program_swap.h"

namespace {

TEST(ProgramSwap, ANewBuildFindsTheExesNameInItsOwn)
{
    const struct {
        const char* fetched;
        std::optional<std::string> place;
    } cases[] = {
        {"tessel-updater.exe.0123456789abcdef.new", "tessel-updater.exe"},
        {"Tessel Updater.exe.fedcba9876543210.new", "Tessel Updater.exe"},
        {"a.0123456789ABCDEF.new", "a"},
        {"tessel-updater.exe.0123456789abcdef.old", std::nullopt},
        {"tessel-updater.exe.0123456789abcde.new", std::nullopt},
        {"tessel-updater.exe.0123456789abcdeg.new", std::nullopt},
        {"tessel-updater.exe-0123456789abcdef.new", std::nullopt},
        {".0123456789abcdef.new", std::nullopt},
        {"tessel-updater.exe", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fetched);
        EXPECT_EQ(place_of(c.fetched), c.place);
    }
}

TEST(ProgramSwap, RunNamesAreFoundAgainAndDifferEveryTime)
{
    const std::string first = run_name("tessel-updater.exe", ".new");
    EXPECT_EQ(place_of(first), "tessel-updater.exe");
    EXPECT_NE(run_name("tessel-updater.exe", ".new"), first);
}

}  // namespace
