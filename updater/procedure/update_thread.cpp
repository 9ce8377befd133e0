#include "procedure/update_thread.h"

#include <exception>
#include <optional>

#include "log/support_log.h"
#include "platform/sleep.h"
#include "procedure/updater.h"

void run_update_procedure(const UpdateServer& server, StatusText& status, std::atomic<bool>& running,
                          const OsServices& os, const CheckSettings& checks, const OwnProgram* program,
                          std::atomic<bool>* window_wanted) noexcept
{
    std::optional<SupportLog> log;
    try {
        log.emplace(support_log_path);
    } catch (const std::exception&) {
        // No log: the update goes on without one.
    }
    SupportLog* const log_to = log ? &*log : nullptr;
    std::optional<Updater> updater;
    std::optional<WantedBuild> wanted;
    bool up_to_date = false;
    bool build_under_way = false;
    try {
        updater.emplace(server, status, os, log_to, checks, program);
        build_under_way = program && tidy_after_swaps(*program, log_to);
        updater->run();
        up_to_date = updater->outcome() == Updater::Outcome::updated;
        if (program && updater->manifest() && !build_under_way)
            wanted = wanted_build(*updater->manifest(), updater->server(), updater->addresses(), updater->channel(),
                                  *program, log_to);
    } catch (const std::exception&) {
        // run() handles every failure of the update itself; this is the
        // last line for running out of memory, which must still not keep
        // the user from their launcher.
        const bool checked = updater && updater->outcome() != Updater::Outcome::not_checked;
        status.set(checked ? text_incomplete : text_not_checked);
        sleep_ms(500);
    }
    note(log_to, "final status: " + status.get());
    // The launcher inherits handles (as it always has, for what it needs of
    // the user's process): none of ours may go with it, neither a
    // connection to the update server nor the log file.
    updater.reset();
    log.reset();

    try {
        std::string why;
        const bool started = os.start_process(launcher_program, launcher_directory, why);
        try {
            SupportLog after(support_log_path);
            after.write(std::string("launcher: ") + launcher_program +
                        (started ? " started" : " could not be started (" + why + ")"));
            // A build still taking the exe's place has not run yet: the
            // way back stays until it has.
            if (started && up_to_date && program && !build_under_way)
                after_a_whole_run(*program, &after);
        } catch (const std::exception&) {
        }
        if (!started)
            os.show_error("Process creation error\nTry restarting the process with administrator privileges",
                          "Tessel");
    } catch (const std::exception&) {
        // Nothing more can be told: the run flag below still ends the program.
    }
    // The launcher is not kept waiting for a new build of this program: it
    // is fetched and tried now, with the window gone.
    if (wanted) {
        if (window_wanted)
            *window_wanted = false;
        std::optional<SupportLog> after;
        try {
            after.emplace(support_log_path);
        } catch (const std::exception&) {
        }
        update_own_program(*wanted, *program, os, after ? &*after : nullptr);
    }
    running = false;
}
