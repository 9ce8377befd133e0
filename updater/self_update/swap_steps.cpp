// Alone in its file: a test build that links its own definition of
// swap_step_reached() never pulls this one from the library.
#include "self_update/swap_steps.h"

void swap_step_reached(SwapStep) noexcept {}
