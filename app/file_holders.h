#pragma once
// Who holds a file open, for the support log when a rename over it fails.

#include <string>

// The programs the Restart Manager finds holding the file at `path`
// ("scanner.exe (process 4242), ..."); a sentence saying why none could be
// named when it finds none or the system has no Restart Manager.
std::string holders_of(const std::wstring& path);
