#include "update_thread.h"

#include <exception>
#include <optional>

#include "shared_state.h"
#include "support_log.h"
#include "updater.h"

void run_update_procedure(const UpdateServer& server, StatusText& status, std::atomic<bool>& running,
                          const OsServices& os) noexcept
{
    std::optional<SupportLog> log;
    try {
        log.emplace(support_log_path);
    } catch (const std::exception&) {
        // No log: the update goes on without one.
    }
    SupportLog* const log_to = log ? &*log : nullptr;
    std::optional<Updater> updater;
    try {
        updater.emplace(server, status, os, log_to);
        updater->run();
    } catch (const std::exception&) {
        // run() handles every failure of the update itself; this is the
        // last line for running out of memory, which must still not keep
        // the user from their launcher.
        const bool checked = updater && updater->outcome() != Updater::Outcome::not_checked;
        status.set(checked ? text_incomplete : text_not_checked);
        sleep_ms(500);
    }
    if (log_to)
        log_to->write("final status: " + status.get());

    try {
        const bool started = os.start_process(launcher_program, launcher_directory);
        if (log_to)
            log_to->write(std::string("launcher: ") + launcher_program + (started ? " started" : " could not be started"));
        if (!started)
            os.show_error("Process creation error\nTry restarting the process with administrator privileges",
                          "Tessel");
    } catch (const std::exception&) {
        // Nothing more can be told: the run flag below still ends the program.
    }
    // The main thread ends the process as soon as the flag drops; libcurl's
    // global clean-up (sockets, TLS) must not be racing that exit.
    updater.reset();
    running = false;
}
