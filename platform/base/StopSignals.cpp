/*
 * Takes stop signals in turn on a thread that asks for them. block masks them, so a raised one
 * stays pending, and wait removes a pending one and returns its kind; block must come first, or
 * the default action ends the process.
 */
#include "StopSignals.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>

namespace qmbase {

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool StopSignals::block() {
    // An ignored signal is dropped when it is raised, even while blocked, so it would never reach wait.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        if (std::signal(sig, SIG_DFL) == SIG_ERR) return false;
    }
    const sigset_t set = stopSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

StopSignals::Kind StopSignals::wait(unsigned ms) {
    const sigset_t set = stopSet();
    for (;;) {
        int sig = -1;
        if (ms == kInfinite) {
            // sigwait returns its error rather than setting errno; -1 leads to another round.
            if (sigwait(&set, &sig) != 0) sig = -1;
        } else {
            // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
            timespec limit{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
            sig = sigtimedwait(&set, nullptr, &limit);
            if (sig < 0 && errno == EAGAIN) return Kind::None;
        }
        switch (sig) {
            case SIGTERM: return Kind::Terminate;
            case SIGINT: return Kind::Interrupt;
            case SIGHUP: return Kind::HangUp;
            default: break;  // interrupted: wait again
        }
    }
}

}  // namespace qmbase
