// Stop requests by signal for long-running programs: SIGTERM and SIGINT are blocked in every thread and taken
// by one waiting call instead of interrupting whatever runs.
#pragma once

namespace lumbrix {

// Blocks SIGTERM and SIGINT for the calling thread and every thread it starts afterwards. Call before
// starting threads. False when the signal mask cannot be set.
bool blockStopSignals();
// Waits until SIGTERM or SIGINT arrives; the signal's number.
int waitForStopSignal();

}  // namespace lumbrix
