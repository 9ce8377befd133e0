// Tessel Updater: shows the splash window while the update thread brings
// the installation up to date, and ends once the launcher has been started.

#include <windows.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "installation.h"
#include "log/support_log.h"
#include "platform/sleep.h"
#include "procedure/update_thread.h"
#include "self_test.h"
#include "shared_state.h"
#include "update_thread_main.h"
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
    // 0. A new build started by the build it is to replace: proving it can
    //    update this installation, then taking the exe's place. Nothing
    //    below (the installation's lock, the window) is touched.
    const auto arguments = command_arguments();
    const bool self_testing = arguments.size() == 1 && arguments[0] == L"--self-test";
    const bool taking_place = arguments.size() == 2 && arguments[0] == L"--take-place";
    if (self_testing || taking_place) {
        const UINT code = self_testing ? self_test() : take_place(arguments[1]);
        TerminateProcess(GetCurrentProcess(), code);
        ExitProcess(code);  // only if the call above was refused
    }

    // 1. The installation is the folder this exe is in, whatever folder it
    //    was started from, and it is updated by one run at a time: a second
    //    start (a double click) shows the first and ends, without a second
    //    launcher (unless the first, its launcher started, is out of sight).
    const std::wstring folder = installation_folder();
    if (!enter_installation_folder(folder))
        end_process();  // no installation to update, no launcher to trust
    const InstallationLock lock(folder);
    if (lock.taken_by_a_stranger() && lock.held())
        SupportLog(support_log_path)
            .write(std::string("run: the installation's lock was made first by a process without Administrators' "
                               "rights; ") +
                   (lock.has_a_lock_object() ? "this run takes this session's lock instead (a run in another "
                                               "session is not kept out)"
                                             : "this run goes on without a lock"));
    if (!lock.held()) {
        if (show_running_instance() != RunningInstance::out_of_sight) {
            SupportLog(support_log_path).write("run: another run of this installation is under way; this one ends");
            end_process();
        }
        // That run has brought the files up to date and started its
        // launcher; the user asks for another. The log is opened only once
        // the launcher runs: it must inherit nothing of ours.
        std::string why;
        const bool started = system_os().start_process(launcher_program, launcher_directory, why);
        SupportLog(support_log_path)
            .write(std::string("run: another run of this installation is out of sight, putting a new build of the "
                               "program in place; this one starts the launcher and ends: ") +
                   (started ? "started" : "it could not be started (" + why + ")"));
        end_process();
    }

    // 2. The splash window and its renderer; the window is on screen when
    //    the constructor returns.
    std::unique_ptr<AppWindow> window;
    try {
        window = std::make_unique<AppWindow>(275, 275);
    } catch (const std::exception&) {
        // No window to show: the user still gets the update and the launcher.
        update_thread_main();
        end_process();
    }

    // 3. The update runs beside the frame loop. It is never joined: the
    //    process ends, the thread with it, once the run flag drops.
    try {
        std::thread(update_thread_main).detach();
    } catch (const std::system_error&) {
        update_thread_main();
        end_process();
    }

    // 4. Frames until the update thread is done or the window is closed;
    //    once the launcher has started, the thread may go on out of sight.
    while (g_running) {
        if (!g_window_wanted) {
            ShowWindow(window->hwnd, SW_HIDE);
            while (g_running && window->renderer->take_messages(g_running))
                sleep_ms(20);
            break;
        }
        window->renderer->frame(g_running);
        sleep_ms(5);
    }

    // 5. The end, whatever the update thread is doing: nothing else is torn
    //    down, but the graphics device is let go first so that no frame is
    //    in flight on the driver's threads.
    window->renderer->shut_down();
    end_process();
}
