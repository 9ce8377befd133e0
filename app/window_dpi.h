#pragma once
// The display scale a window is drawn at, as pixels per inch (96 at 100 %).

#include <windows.h>

// The pixels per inch of the monitor `window` is on, as this process sees
// it: the window's own (Windows 10 1607 on), else its monitor's (8.1), else
// the system's (7); 96 when nothing answers.
int window_dpi(HWND window);
