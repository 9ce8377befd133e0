#pragma once
// Tasks that must not overlap (the writes of one file, the digest of one
// download) run one at a time, in the order they were posted, on the
// session's workers; each task's continuation runs on the loop's thread, in
// the same order. The next task starts as soon as one has ended, without
// waiting for the loop: it is handed to the workers beside the one running
// and waits there, on its worker, for that one to end (at most one task
// waits so, holding one worker for at most the length of the task before
// it). The loop is busy with the transfers between its looks at what the
// workers finished, up to milliseconds at a time at loopback speed; a
// digest that waited for it after each task would lose that much every
// time. A continuation therefore runs beside the next task and must not
// read what the tasks touch: what a task learns is handed to its
// continuation as its result (post_for). Two sequences of one owner run
// beside each other.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "transfer/job.h"

class TaskSequence {
public:
    using Work = std::function<void()>;
    // What follows a task on the loop, told whether the task ran to its end
    // (false when it threw: nothing it would have said is to be trusted).
    using Then = std::function<void(bool completed)>;

    // Where the tasks run: on the workers, or as bulk work in the
    // background (JobServices::on_background), yielding to everything else.
    enum class Runs { on_workers, in_background };
    // Runs its tasks through `services`, whose job owns the sequence and
    // does not end while one of its tasks runs.
    explicit TaskSequence(JobServices& services, Runs runs = Runs::on_workers) : services_(services), runs_(runs) {}
    TaskSequence(const TaskSequence&) = delete;
    TaskSequence& operator=(const TaskSequence&) = delete;

    // Queues `work` behind every task posted before it (the loop's thread).
    void post(Work work, Then then = {});

    // The same for a task that returns what it learnt: `then` gets it, or
    // nothing when the task threw.
    template <class Task, class Continuation>
    void post_for(Task work, Continuation then)
    {
        using Result = std::invoke_result_t<Task&>;
        auto result = std::make_shared<std::optional<Result>>();
        post([result, work = std::move(work)]() mutable { result->emplace(work()); },
             [result, then = std::move(then)](bool completed) mutable {
                 then(completed ? std::move(*result) : std::optional<Result>());
             });
    }

    // A task waits behind the one running.
    bool has_waiting() const { return handed_.size() > 1 || !queued_.empty(); }
    // Nothing queued, nothing running (a continuation included).
    bool idle() const { return handed_.empty() && queued_.empty() && continuing_ == 0; }
    // Calls `then` on the loop's thread once idle: at once when it is now,
    // else after the continuation of the last task, also of those that the
    // continuations post meanwhile. Listeners are told in the order they
    // came; one that posts a task leaves the next waiting for that one too.
    void when_idle(std::function<void()> then);

private:
    struct Queued {
        Work work;
        Then then;
    };
    // A task handed to the workers, until its continuation has run. A task
    // may be heard of before the one before it (its worker posts its end
    // a moment later): continuations wait for those before them.
    struct Handed {
        Then then;
        bool ended = false;
        bool completed = false;
    };
    // Whether a task handed to the workers has ended there; the next one
    // waits on it.
    class Turn {
    public:
        void end();
        void wait();

    private:
        std::mutex mutex_;
        std::condition_variable ended_;
        bool done_ = false;
    };
    // Counts a continuation as running for as long as it does, also when
    // it throws.
    struct Continuing {
        explicit Continuing(int& count) : count_(count) { ++count_; }
        ~Continuing() { --count_; }
        Continuing(const Continuing&) = delete;
        Continuing& operator=(const Continuing&) = delete;
        int& count_;
    };
    // Hands queued tasks to the workers while fewer than two are there.
    void hand_over();
    // Runs the continuations of the tasks that have ended, in order.
    void continue_ended();
    void tell_idle();

    JobServices& services_;
    Runs runs_;
    std::deque<Queued> queued_;
    // Tasks handed to the workers whose continuation has not run (the one
    // running, and at most one waiting behind it), and the last one's turn.
    std::deque<std::shared_ptr<Handed>> handed_;
    std::shared_ptr<Turn> last_turn_;
    int continuing_ = 0;
    std::deque<std::function<void()>> idle_listeners_;
};
