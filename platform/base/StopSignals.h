// Stop requests that arrive as signals (SIGTERM, SIGINT, SIGHUP), read synchronously by one thread instead of
// being handled asynchronously.
#pragma once

namespace qmbase {

class StopSignals {
public:
    static constexpr unsigned kInfinite = 0xFFFFFFFF;

    enum class Kind { None, Terminate, Interrupt, HangUp };

    // Restores default handling of the three signals (a shell may have ignored them) and blocks them for the
    // calling thread and every thread it starts afterwards. Call first in main, before any thread starts.
    static bool block();
    // Waits up to ms milliseconds (kInfinite: no limit) for one of them; None when the time ran out.
    static Kind wait(unsigned ms);
};

}  // namespace qmbase
