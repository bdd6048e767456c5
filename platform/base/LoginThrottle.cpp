/*
 * Decides whether a login may be checked now and keeps the failures that set the waits. attempt
 * marks the entry of an address and name as being checked and returns an Attempt, whose outcome or
 * destructor leads to finish, which clears the mark and sets the next wait or drops the entry.
 * mutex_ guards entries_, while refusals_ has a lock of its own and is called only with mutex_
 * released, so a slow log does not hold up the table.
 */
#include "LoginThrottle.h"

#include <algorithm>
#include <chrono>

#include "Logs.h"

namespace qmbase {

namespace {

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "login refused 3 more times from 10.0.0.1 in 60 s (last: user "admin": too soon)".
std::string refusalSummary(std::string_view address, int64_t seconds, const LogSummary::Counts& counts,
                           const std::string& last) {
    size_t count = 0;
    for (const auto& kind : counts) count += kind.second;
    return "login refused " + std::to_string(count) + " more time" + (count == 1 ? "" : "s") + " from " +
           qmutils::logText(address) + " in " + std::to_string(seconds) + " s (last: " + last + ")";
}

}  // namespace

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, std::string address, std::string name, int64_t waitMs)
    : throttle_(throttle), address_(std::move(address)), name_(std::move(name)), waitMs_(waitMs) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(other.throttle_),
      address_(std::move(other.address_)),
      name_(std::move(other.name_)),
      waitMs_(other.waitMs_) {
    // The source gives up the throttle, so that only one of the two objects reports an outcome.
    other.throttle_ = nullptr;
}

LoginThrottle::Attempt::~Attempt() {
    if (throttle_) throttle_->finish(address_, name_, Outcome::kWithdrawn, {});
}

void LoginThrottle::Attempt::succeeded() {
    if (throttle_) throttle_->finish(address_, name_, Outcome::kSucceeded, {});
    // Without the throttle a second outcome, or the destructor's withdrawal, does nothing.
    throttle_ = nullptr;
}

void LoginThrottle::Attempt::failed(std::string_view reason) {
    if (throttle_) throttle_->finish(address_, name_, Outcome::kFailed, reason);
    throttle_ = nullptr;
}

// refusals_ gets clock_, not clock, which may have been moved from by then; clock_ must therefore
// stay declared before refusals_.
LoginThrottle::LoginThrottle(const LoginLimits& limits, Clock clock, Log log)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock(steadyMilliseconds)),
      refusals_(limits.logIntervalMs, limits.maxEntries, refusalSummary, std::move(log), clock_) {}

// The summary's end logs what it still counts.
LoginThrottle::~LoginThrottle() = default;

LoginThrottle::Attempt LoginThrottle::attempt(std::string_view address, std::string_view name) {
    refusals_.flush();
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    Key key(address, name);
    int64_t waitMs = 0;
    bool admitted = false;
    if (const auto it = entries_.find(key); it != entries_.end()) {
        Entry& entry = it->second;
        if (entry.checking) {
            waitMs = 0;
        } else if (now < entry.nextCheck) {
            waitMs = entry.nextCheck - now;
        } else {
            entry.checking = true;
            admitted = true;
        }
    } else {
        // A first attempt is checked at once, but a second one at the same name waits for its outcome.
        makeRoom(now);
        entries_[key].checking = true;
        admitted = true;
    }
    lock.unlock();
    // An attempt that is not admitted carries no throttle, so its end leaves the entry, and a
    // check under way there, untouched.
    return Attempt(admitted ? this : nullptr, std::move(key.first), std::move(key.second), waitMs);
}

void LoginThrottle::finish(const std::string& address, const std::string& name, Outcome outcome,
                           std::string_view reason) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    // An entry being checked is never dropped, so it is there.
    const auto it = entries_.find(Key(address, name));
    if (it == entries_.end()) return;
    Entry& entry = it->second;
    entry.checking = false;
    if (outcome == Outcome::kFailed) {
        // With the default window, a failure 900000 ms or more after the last one counts as the
        // first again.
        if (now - entry.lastFailure >= limits_.windowMs) entry.failures = 0;
        // Count and time are set before failedNamesAt runs, which thereby counts this name as
        // well; the 1 taken off below makes up for it. A third failure here with one other failed
        // name gives 3 + 2 - 1 = 4, by default a delay of 8000 ms.
        entry.failures += 1;
        entry.lastFailure = now;
        // Failures of other names from the same address count too, so that trying many names gains nothing.
        entry.nextCheck = now + delay(entry.failures + failedNamesAt(address, now) - 1);
    } else if (outcome == Outcome::kSucceeded || entry.failures == 0) {
        // A withdrawn attempt at a name with earlier failures does not get here: its entry and
        // count stay.
        entries_.erase(it);
    }
    lock.unlock();
    if (outcome == Outcome::kFailed) {
        countRefusal(address, name, reason);
    } else {
        refusals_.flush();
    }
}

void LoginThrottle::refused(std::string_view address, std::string_view name, std::string_view reason) {
    countRefusal(address, name, reason);
}

void LoginThrottle::flushLog() { refusals_.flush(); }

int64_t LoginThrottle::delay(int failures) const {
    if (failures <= 0) return 0;
    int64_t ms = limits_.firstDelayMs;
    // Doubling stops once the limit is reached, however high the count: by default 7 failures give
    // 64000, cut to 60000, and 100 failures stop at the same step.
    for (int i = 1; i < failures && ms < limits_.maxDelayMs; ++i) ms *= 2;
    return std::min(ms, limits_.maxDelayMs);
}

int LoginThrottle::failedNamesAt(const std::string& address, int64_t now) const {
    // An empty name sorts first, so lower_bound lands on the address's first entry.
    int count = 0;
    // The names of one address are neighbours in the table.
    for (auto it = entries_.lower_bound(Key(address, std::string())); it != entries_.end() && it->first.first == address;
         ++it) {
        if (it->second.failures > 0 && now - it->second.lastFailure < limits_.windowMs) ++count;
    }
    return count;
}

void LoginThrottle::makeRoom(int64_t now) {
    if (entries_.size() < limits_.maxEntries) return;
    // Entries whose window and wait are both over go first, as they no longer hold anything up. If
    // that frees no place, the one with the oldest failure goes, and its name starts afresh.
    std::erase_if(entries_, [&](const auto& e) {
        return !e.second.checking && now - e.second.lastFailure >= limits_.windowMs && now >= e.second.nextCheck;
    });
    if (entries_.size() < limits_.maxEntries) return;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.checking && (oldest == entries_.end() || it->second.lastFailure < oldest->second.lastFailure))
            oldest = it;
    }
    // When every entry is being checked the table grows past its size, by no more than the checks under way.
    if (oldest != entries_.end()) entries_.erase(oldest);
}

void LoginThrottle::countRefusal(std::string_view address, std::string_view name, std::string_view reason) {
    // The escaped name serves both texts: the full line for a first refusal, and the shorter
    // detail that refusalSummary shows as the last one.
    const std::string user = "user \"" + qmutils::logText(name) + "\"";
    refusals_.add(address, "refused",
                  "login refused: " + user + " from " + qmutils::logText(address) + ": " + std::string(reason),
                  user + ": " + std::string(reason));
}

}  // namespace qmbase
