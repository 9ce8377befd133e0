// Tessel Updater: shows the splash window while the update thread brings
// the installation up to date, and ends once the launcher has been started.

#include <windows.h>

#include <memory>
#include <system_error>
#include <thread>

#include "shared_state.h"
#include "update_thread.h"
#include "window.h"

namespace {

// Ends the process at once with exit code 0. ExitProcess would first stop
// the other threads wherever they are (the update thread may be inside
// Winsock or the TLS library, or halfway through its own exit) and then run
// every library's detach and exit code, which can then block on a lock a
// stopped thread held: under Wine the process was seen to hang there until
// it was killed. Nothing here needs that code: every file the update wrote
// is closed or is a temporary file the next run removes, and no output is
// buffered.
[[noreturn]] void end_process()
{
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);  // only if the call above was refused
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    // 1. The splash window and its renderer; the window is on screen when
    //    the constructor returns.
    std::unique_ptr<AppWindow> window;
    try {
        window = std::make_unique<AppWindow>(275, 275);
    } catch (const std::exception&) {
        // No window to show: the user still gets the update and the launcher.
        update_thread_main();
        end_process();
    }

    // 2. The update runs beside the frame loop. It is never joined: the
    //    process ends, the thread with it, once the run flag drops.
    try {
        std::thread(update_thread_main).detach();
    } catch (const std::system_error&) {
        update_thread_main();
        end_process();
    }

    // 3. Frames until the update thread is done or the window is closed.
    while (g_running) {
        window->renderer->frame(g_running);
        sleep_ms(5);
    }

    // 4. The end, whatever the update thread is doing: nothing else is torn
    //    down, but the graphics device is let go first so that no frame is
    //    in flight on the driver's threads.
    window->renderer->shut_down();
    end_process();
}
