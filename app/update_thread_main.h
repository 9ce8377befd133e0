#pragma once
// The update thread's body.

// run_update_procedure() with the build's server and checks, the shared
// status text and run flag, and the platform's services. Defined in
// update_thread_main.cpp, which each program compiles with its settings.
void update_thread_main();
