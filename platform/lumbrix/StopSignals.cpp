/*
 * Both functions build their set through stopSet, so the signals blocked at startup are exactly
 * those the later wait takes.
 */
#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace lumbrix {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

bool blockStopSignals() {
    const sigset_t set = stopSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int waitForStopSignal() {
    const sigset_t set = stopSet();
    int signal = 0;
    // sigwait returns an error number on failure; the wait then starts again.
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

}  // namespace lumbrix
