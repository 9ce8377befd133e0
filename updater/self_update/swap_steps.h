#pragma once
// The steps of putting a new build of the program in place, in order. At
// each, a kill, a power cut or a close must leave a whole build at the
// exe's path. A test build of the program can be told to stop itself at
// one (tests/e2e/swap_step_stop.cpp defines swap_step_reached() for it);
// every other build passes them by (swap_steps.cpp).

enum class SwapStep {
    // The new build's self-test: its update check passed, and it is about
    // to make its window (hidden) and draw a frame.
    self_test_window,
    // The running build: the new build is fetched and checked.
    fetched,
    // Its self-test passed.
    tested,
    // It was started to take the exe's place; the running build ends next.
    handed_over,
    // The new build, started so.
    successor_started,
    // The build it replaces has ended.
    predecessor_ended,
    // Its file has the access list the installation's folder gives.
    access_reset,
    // It is at the exe's path.
    renamed,
};

// Called at each step.
void swap_step_reached(SwapStep step) noexcept;
