// Runs one whole update in the current directory, natively, the way the
// update thread does, against a server given on the command line:
//
//   update_once URL CA.pem [STALL_SECONDS]
//
// Prints every status text as it is set. Used by the stress and kill tests,
// which need the procedure in a process of its own they can kill.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "procedure/update_thread.h"
#include "server_from_files.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: update_once URL CA.pem [STALL_SECONDS]\n");
        return 2;
    }
    UpdateServer server = server_from_files(argv[1], argv[2]);
    if (argc > 3)
        server.limits.stall_seconds = std::atol(argv[3]);

    StatusText status("Checking for updates...");
    status.set_listener([](const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    });
    std::atomic<bool> running{true};
    OsServices os = system_os();
    os.major_version = [] { return std::optional<unsigned long>(10); };  // the Windows 10 channel
    run_update_procedure(server, status, running, os);
    return 0;
}
