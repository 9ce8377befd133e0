#pragma once
// State shared by the main thread and the update thread.

#include <atomic>

#include "sync/status_text.h"

// The status line: "Checking for updates..." from process start, replaced by
// the update thread, drawn by the main thread every frame.
extern StatusText g_status_text;

// True from load time; cleared once, by the update thread when it is done or
// by the main thread when the window is closed. Never set back.
extern std::atomic<bool> g_running;

// True from load time; cleared once, by the update thread when the launcher
// has started and the program stays on out of sight (putting a new build of
// itself in place): the window goes, the process ends with g_running.
extern std::atomic<bool> g_window_wanted;
