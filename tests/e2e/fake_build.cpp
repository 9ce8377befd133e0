// Stands in for a new build of the updater that a test offers: it carries a
// version resource as the program does, and its self-test passes
// (FAKE_SELF_TEST 0), fails (1), never ends (2) or crashes (3). Started
// otherwise, it does nothing.

#include <windows.h>

#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (!std::strstr(GetCommandLineA(), "--self-test"))
        return 0;
    if (FAKE_SELF_TEST == 2) {
        for (;;)
            Sleep(INFINITE);
    }
    if (FAKE_SELF_TEST == 3)
        RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return FAKE_SELF_TEST;
}
