#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/sleep.h"
#include "shared_state.h"

namespace {

TEST(SharedState, StartsCheckingAndRunning)
{
    EXPECT_EQ(g_status_text.get(), "Checking for updates...");
    EXPECT_TRUE(g_running.load());
}

TEST(SleepMs, SleepsAtLeastTheGivenTimeAndNothingForZeroOrLess)
{
    const auto start = std::chrono::steady_clock::now();
    sleep_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    sleep_ms(0);
    sleep_ms(-1000);  // would hang the test if it slept
}

// A reader racing a writer sees only whole texts (run under ThreadSanitizer
// as well, which flags any unguarded access).
TEST(StatusText, ReadersSeeOnlyWholeTexts)
{
    const std::vector<std::string> texts = {"Checking for updates...", std::string(300, 'x'), "",
                                            "Downloading plugins [33%]"};
    StatusText status(texts[0]);
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Start only once the reader does, so that the two really overlap.
        while (!reading)
            std::this_thread::yield();
        for (int round = 0; round < 20000; ++round)
            status.set(texts[static_cast<std::size_t>(round) % texts.size()]);
        done = true;
    });
    std::size_t reads = 0;
    reading = true;
    while (!done) {
        const std::string seen = status.get();
        ASSERT_NE(std::find(texts.begin(), texts.end(), seen), texts.end()) << "torn text: " << seen;
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0u);
}

TEST(StatusText, ListenerSeesEveryTextInOrder)
{
    StatusText status("first");
    std::vector<std::string> seen;
    status.set_listener([&](const std::string& text) { seen.push_back(text); });
    status.set("second");
    status.set("second");
    status.set("third");
    EXPECT_EQ(seen, (std::vector<std::string>{"second", "second", "third"}));
    EXPECT_EQ(status.get(), "third");
}

}  // namespace
