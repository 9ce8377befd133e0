#pragma once
// The two ways a new build of the program is started by the build it is to
// replace, before and after it is tried: "--self-test" proves that it can
// update this installation, opening no window and writing nothing;
// "--take-place HANDLE" then puts it at the exe's path once that build
// (the process HANDLE names) has ended.

#include <string>
#include <vector>

// The words of the command line after the program's own name (words with
// spaces are not among the ones this program takes).
std::vector<std::wstring> command_arguments();

// Answers the question on standard input (self_test_exchange.h) with this
// build's settings, on standard output; the exit code is 0 when the check
// passed.
unsigned self_test();

// Waits for the process `predecessor` (an inherited handle, as text) to end,
// then renames this build's own file over the exe's path in one step. The
// exit code is 0 when it is in place.
unsigned take_place(const std::wstring& predecessor);
