// Slows down password guessing, for every program that checks logins. A failed login of a user name from a client
// address makes further attempts at that name from that address wait: longer for each further failure of that name
// there and for each other name that failed there. At most one attempt per name and address is checked at a time.
// Other names, and the same name from other addresses, are never held up by those failures. Refused logins are
// logged in summary: the first refusal from an address at once, then one line per address and interval with a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "LogSummary.h"

namespace qmbase {

// The throttle's settings, one set for every program that uses it.
struct LoginLimits {
    int64_t firstDelayMs = 1000;        // the wait after the first failure of a name from an address
    int64_t maxDelayMs = 60 * 1000;     // doubled per further failure, up to this
    int64_t windowMs = 15 * 60 * 1000;  // failures older than this are forgotten
    size_t maxEntries = 10000;          // names at addresses kept, and addresses with an open log summary
    int64_t logIntervalMs = 60 * 1000;  // refusals from one address after its first are summed up per interval
};

class LoginThrottle {
public:
    // Monotonic milliseconds.
    using Clock = std::function<int64_t()>;
    using Log = std::function<void(const std::string& line)>;

    // One attempt to log in; ends before the throttle does.
    class Attempt {
    public:
        Attempt(Attempt&& other) noexcept;
        Attempt& operator=(Attempt&&) = delete;
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;
        // An admitted attempt without an outcome is withdrawn: it counts neither way.
        ~Attempt();

        // True when the login may be checked now.
        bool admitted() const { return throttle_ != nullptr; }
        // Not admitted: milliseconds until an attempt at this name from this address may be admitted; 0 while
        // another one is being checked (try again once that one has its outcome).
        int64_t waitMs() const { return waitMs_; }
        // The outcome of an admitted check. A success forgets the name's failures at its address. A failure makes
        // the next attempts there wait and is counted, with reason, in the address's log summary.
        void succeeded();
        void failed(std::string_view reason);

    private:
        friend class LoginThrottle;
        Attempt(LoginThrottle* throttle, std::string address, std::string name, int64_t waitMs);

        LoginThrottle* throttle_;
        std::string address_, name_;
        int64_t waitMs_;
    };

    // clock defaults to the steady clock; log (may be empty) takes the log lines.
    explicit LoginThrottle(const LoginLimits& limits = LoginLimits(), Clock clock = Clock(), Log log = Log());
    // Logs the summaries still open.
    ~LoginThrottle();
    LoginThrottle(const LoginThrottle&) = delete;
    LoginThrottle& operator=(const LoginThrottle&) = delete;

    // An attempt to log in as name from address, now: admitted when no other attempt at that name from that address
    // is being checked and the wait after its failures has passed.
    Attempt attempt(std::string_view address, std::string_view name);
    // Counts a login refused without a failed check (not admitted, or malformed) in the address's log summary.
    void refused(std::string_view address, std::string_view name, std::string_view reason);
    // Logs the summaries whose interval has ended; every other operation does this too.
    void flushLog();

private:
    // One name at one address.
    struct Entry {
        int failures = 0;
        int64_t lastFailure = 0;
        int64_t nextCheck = 0;  // no attempt is admitted before this
        bool checking = false;  // an admitted attempt has no outcome yet
    };
    using Key = std::pair<std::string, std::string>;  // address, name

    enum class Outcome { kSucceeded, kFailed, kWithdrawn };
    void finish(const std::string& address, const std::string& name, Outcome outcome, std::string_view reason);
    // The delay after failures of a name and of other names at its address.
    int64_t delay(int failures) const;
    // Names with a failure within the window at address.
    int failedNamesAt(const std::string& address, int64_t now) const;
    // Drops names to stay within the table size; never one being checked.
    void makeRoom(int64_t now);
    // Counts a refusal in the address's summary; outside the lock.
    void countRefusal(std::string_view address, std::string_view name, std::string_view reason);

    const LoginLimits limits_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
    LogSummary refusals_;
};

}  // namespace qmbase
