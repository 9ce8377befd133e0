#include "transfer/internal/task_sequence.h"

void TaskSequence::post(Work work, Then then)
{
    queued_.push_back(Queued{std::move(work), std::move(then)});
    hand_over();
}

void TaskSequence::when_idle(std::function<void()> then)
{
    idle_listeners_.push_back(std::move(then));
    tell_idle();
}

void TaskSequence::Turn::end()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
}

void TaskSequence::Turn::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
}

// The workers take their tasks first come, first served, so the task
// waited for was taken before the one that waits: it runs, or has run.
// (Without threads the workers run each task at once, in order; the one
// background thread runs them one after the other, never waiting.)
void TaskSequence::hand_over()
{
    while (handed_.size() < 2 && !queued_.empty()) {
        Queued next = std::move(queued_.front());
        queued_.pop_front();
        auto before = handed_.empty() ? nullptr : last_turn_;
        auto turn = std::make_shared<Turn>();
        last_turn_ = turn;
        auto handed = std::make_shared<Handed>();
        handed->then = std::move(next.then);
        handed_.push_back(handed);
        Work task = [before = std::move(before), turn, work = std::move(next.work)] {
            struct Ends {
                Turn& turn;
                ~Ends() { turn.end(); }
            } ends{*turn};
            if (before)
                before->wait();
            work();
        };
        Then ended = [this, handed](bool completed) {
            handed->ended = true;
            handed->completed = completed;
            continue_ended();
        };
        if (runs_ == Runs::in_background)
            services_.on_background(std::move(task), std::move(ended));
        else
            services_.on_worker(std::move(task), std::move(ended));
    }
}

// The next task goes to the workers before a continuation runs, so that it
// can wait there already.
void TaskSequence::continue_ended()
{
    while (!handed_.empty() && handed_.front()->ended) {
        const std::shared_ptr<Handed> ended = std::move(handed_.front());
        handed_.pop_front();
        hand_over();
        const Continuing continuing(continuing_);
        if (ended->then)
            ended->then(ended->completed);
    }
    tell_idle();
}

void TaskSequence::tell_idle()
{
    while (idle() && !idle_listeners_.empty()) {
        const std::function<void()> listener = std::move(idle_listeners_.front());
        idle_listeners_.pop_front();
        listener();
    }
}
