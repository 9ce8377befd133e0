#pragma once
// The only thing the window shows: a dark background, the turning logo and
// the status line.

#include "splash_layout.h"

// The logo's rotation in radians; grows by 0.05 per step, never wrapped.
extern float g_logo_angle;

// One step of the logo's rotation, at most one per frame and none when the
// last step was within the same millisecond tick. draw_splash_screen() takes
// it; the GDI splash takes it for each of its frames. Main thread only.
void advance_logo_rotation();

// Draws the splash screen into the UI library's background draw list. Needs
// a current UI context with a frame open, its font made at `layout`'s size.
// Main thread only.
void draw_splash_screen(const splash_layout::Geometry& layout);
