// A sequence of tasks on the session's real workers (eight threads, so a
// sequence that let two tasks overlap would show it): order, one at a
// time, each continuation on the loop before the next task, results and
// throws handed back, and "idle" as the owner of the sequence needs it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "transfer/curl_handles.h"
#include "transfer/internal/task_sequence.h"
#include "transfer/job.h"
#include "transfer/transfer_session.h"

namespace {

// What a test's script works with: two sequences of one job, the loop's
// thread, and the way to end the job.
struct Scene {
    explicit Scene(JobServices& services) : first(services), second(services), loop(std::this_thread::get_id()) {}
    TaskSequence first;
    TaskSequence second;
    std::thread::id loop;
    std::function<void()> end;
};

class ScriptJob final : public Job {
public:
    explicit ScriptJob(std::function<void(Scene&)> script) : script_(std::move(script)) {}
    void start(JobServices& services) override
    {
        scene_ = std::make_unique<Scene>(services);
        scene_->end = [&services] { services.finish(DownloadOutcome{}); };
        script_(*scene_);
    }

private:
    std::function<void(Scene&)> script_;
    std::unique_ptr<Scene> scene_;
};

// Runs `script` as a job of a session (no transfer is made) until it ends.
void run(std::function<void(Scene&)> script)
{
    const CurlGlobal curl;
    UpdateServer server;
    server.base_url = "https://localhost:1/";
    TransferSession session(server);
    bool ended = false;
    session.submit(std::make_unique<ScriptJob>(std::move(script)), [&ended](const DownloadOutcome&) { ended = true; });
    session.wait_until([&] { return ended; }, TransferSession::Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "the script never ended its job";
}

TEST(TaskSequence, RunsTasksOneAtATimeInOrderEachContinuationOnTheLoopInOrder)
{
    constexpr std::size_t count = 40;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::vector<std::size_t> ran;
    std::vector<std::size_t> continued;
    bool on_loop = true;
    run([&](Scene& scene) {
        for (std::size_t k = 0; k < count; ++k)
            scene.first.post(
                [&, k] {
                    if (running.fetch_add(1) != 0)
                        ++overlaps;
                    // Some tasks long enough for the others to be started
                    // beside them, were the sequence to allow it.
                    std::this_thread::sleep_for(std::chrono::microseconds(k % 4 == 0 ? 3000 : 100));
                    {
                        const std::lock_guard<std::mutex> lock(mutex);
                        ran.push_back(k);
                    }
                    running.fetch_sub(1);
                },
                [&, k](bool completed) {
                    EXPECT_TRUE(completed);
                    on_loop = on_loop && std::this_thread::get_id() == scene.loop;
                    continued.push_back(k);
                    if (continued.size() == count)
                        scene.end();
                });
    });
    std::vector<std::size_t> in_order(count);
    for (std::size_t k = 0; k < count; ++k)
        in_order[k] = k;
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(ran, in_order);
    EXPECT_EQ(continued, in_order);
    EXPECT_TRUE(on_loop);
}

// The next tasks do not wait for the loop: while the first task's
// continuation still runs (waiting for it here), the second has run and
// the third has started.
TEST(TaskSequence, StartsTheNextTasksWithoutWaitingForTheLoop)
{
    std::atomic<bool> third_started{false};
    bool seen = false;
    run([&](Scene& scene) {
        scene.first.post([] {},
                         [&](bool) {
                             const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                             while (!third_started && std::chrono::steady_clock::now() < until)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             seen = third_started;
                         });
        scene.first.post([] {});
        scene.first.post([&] { third_started = true; }, [&](bool) { scene.end(); });
    });
    EXPECT_TRUE(seen);
}

// Services whose workers run what they are handed when the test says,
// and whose loop hears of ended tasks in the order the test says: a task
// that waits for the one before it is heard of only a moment after it
// ended, so the next may be heard of first.
class StandInServices final : public JobServices {
public:
    EasyHandle new_handle(const std::string&) override { return nullptr; }
    TransferId add_transfer(EasyHandle, std::function<void(TransferResult)>) override { return 0; }
    void paused(TransferId) override {}
    void resume(TransferId) override {}
    void expect(TransferId, std::uint64_t) override {}
    void fetch(const std::string&, std::size_t, long, std::function<void(Fetched)>) override {}
    void on_worker(std::function<void()> work, std::function<void(bool)> then) override
    {
        handed.push_back({std::move(work), std::move(then)});
    }
    void on_background(std::function<void()> work, std::function<void(bool)> then) override
    {
        on_worker(std::move(work), std::move(then));
    }
    bool take_file_slot(std::function<void()>) override { return true; }
    void give_file_slot() override {}
    std::size_t files_open() const override { return 0; }
    void finish(DownloadOutcome) override {}
    void hand_over(std::unique_ptr<Job>) override {}

    struct Handed {
        std::function<void()> work;
        std::function<void(bool)> then;
    };
    std::vector<Handed> handed;
};

TEST(TaskSequence, ContinuesInOrderWhenALaterTaskIsHeardOfFirst)
{
    StandInServices services;
    TaskSequence sequence(services);
    std::vector<int> continued;
    sequence.post([] {}, [&](bool) { continued.push_back(0); });
    sequence.post([] {}, [&](bool) { continued.push_back(1); });
    ASSERT_EQ(services.handed.size(), 2u);
    services.handed[0].work();
    services.handed[1].work();
    services.handed[1].then(true);
    EXPECT_TRUE(continued.empty());
    EXPECT_FALSE(sequence.idle());
    services.handed[0].then(true);
    EXPECT_EQ(continued, (std::vector<int>{0, 1}));
    EXPECT_TRUE(sequence.idle());
}

// What a task returns reaches its continuation; a task that throws ends
// nothing but itself, and its continuation hears so.
TEST(TaskSequence, HandsEachResultToItsContinuationAndATaskThatThrowsToo)
{
    std::vector<std::optional<std::string>> results;
    std::vector<bool> completed;
    run([&](Scene& scene) {
        scene.first.post_for([] { return std::string("learnt"); },
                             [&](std::optional<std::string> result) { results.push_back(std::move(result)); });
        scene.first.post_for([]() -> std::string { throw std::bad_alloc(); },
                             [&](std::optional<std::string> result) { results.push_back(std::move(result)); });
        scene.first.post([] { throw std::runtime_error("the disk"); }, [&](bool done) { completed.push_back(done); });
        scene.first.post([] {}, [&](bool done) {
            completed.push_back(done);
            scene.end();
        });
    });
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], std::optional<std::string>("learnt"));
    EXPECT_EQ(results[1], std::nullopt);
    EXPECT_EQ(completed, (std::vector<bool>{false, true}));
}

// Idle at once when nothing is queued; otherwise only after every task,
// those that continuations post on the way included; and a listener that
// posts holds the next listener back until that task is done too.
TEST(TaskSequence, IsIdleOnlyOnceEveryTaskAndItsContinuationHaveRun)
{
    std::vector<std::string> told;
    bool idle_at_once = false;
    run([&](Scene& scene) {
        TaskSequence& sequence = scene.first;
        sequence.when_idle([&] { idle_at_once = true; });
        EXPECT_TRUE(idle_at_once);
        sequence.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, [&](bool) {
            told.push_back("a");
            sequence.post([] {}, [&](bool) { told.push_back("posted by a"); });
        });
        EXPECT_FALSE(sequence.idle());
        sequence.when_idle([&] {
            told.push_back("idle");
            sequence.post([] {}, [&](bool) { told.push_back("posted when idle"); });
        });
        sequence.when_idle([&] {
            told.push_back(sequence.idle() ? "idle again" : "not idle");
            scene.end();
        });
    });
    EXPECT_EQ(told, (std::vector<std::string>{"a", "posted by a", "idle", "posted when idle", "idle again"}));
}

// Two sequences are two lines of work: a task of each runs while the
// other's does (each waits until it sees the other's started).
TEST(TaskSequence, TwoSequencesRunBesideEachOther)
{
    auto first_started = std::make_shared<std::promise<void>>();
    auto second_started = std::make_shared<std::promise<void>>();
    std::atomic<int> met{0};
    const auto meet = [&met](std::promise<void>& mine, const std::shared_future<void>& theirs) {
        mine.set_value();
        if (theirs.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
            ++met;
    };
    const std::shared_future<void> first_seen = first_started->get_future().share();
    const std::shared_future<void> second_seen = second_started->get_future().share();
    int ended = 0;
    run([&](Scene& scene) {
        const auto both_done = [&](bool) {
            if (++ended == 2)
                scene.end();
        };
        scene.first.post([&] { meet(*first_started, second_seen); }, both_done);
        scene.second.post([&] { meet(*second_started, first_seen); }, both_done);
    });
    EXPECT_EQ(met.load(), 2);
}

}  // namespace
