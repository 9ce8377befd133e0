#pragma once
// The running program's own exe, as Windows loaded it. Windows only.

#include <windows.h>

#include <string>
#include <vector>

// The path of this program's exe in the form it was started by (a short
// 8.3 name stays short); empty on failure.
inline std::wstring running_exe_path()
{
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size())
            return std::wstring(path.data(), length);
        if (path.size() >= 32768)  // the longest path Windows has
            return {};
        path.resize(path.size() * 2);
    }
}
