#pragma once
// The self-test a new build of the program passes before it may replace
// the one installed: started as "tessel-updater.exe --self-test", it loads
// the settings it was built with and readies its transfers with them, as
// a run would, opening no window and touching no file.

// Whether the command line is the program and the one argument "--self-test".
bool self_test_requested();

// True when the build's settings load and libcurl takes them (TLS trust
// included) on this machine.
bool self_test_passes();
