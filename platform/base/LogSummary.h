// Logs events that a peer can repeat without bound (connections closed or refused, say) in summary, so that a flood
// of them cannot flood the log: per key (a client address), the first event of an interval is logged at once with a
// line of its own, the further ones of that interval are counted by kind and logged in one line when it ends. A key
// whose interval passed without a further event is forgotten, so that its next event is logged at once again.
// Thread-safe; lines go to the log outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmbase {

class LogSummary {
public:
    // Monotonic milliseconds.
    using Clock = std::function<int64_t()>;
    using Log = std::function<void(const std::string& line)>;
    // Each kind counted, in the order the kinds first came.
    using Counts = std::vector<std::pair<std::string, size_t>>;
    // Builds the line of a key's summary from the key, the whole seconds it covers, its counts and the detail of the
    // last event counted.
    using Format = std::function<std::string(std::string_view key, int64_t seconds, const Counts& counts,
                                             const std::string& last)>;

    // The summary line "<what> from <key> in <seconds> s besides the first: 3 closed, 1 refused".
    static Format countsOf(std::string what);

    // At most maxKeys keys are followed at once: beyond them the oldest summary is logged early. clock defaults to
    // the steady clock; log (may be empty) takes the lines.
    LogSummary(int64_t intervalMs, size_t maxKeys, Format format, Log log, Clock clock = Clock());
    // Logs the summaries still open.
    ~LogSummary();
    LogSummary(const LogSummary&) = delete;
    LogSummary& operator=(const LogSummary&) = delete;

    // One event of kind (a short phrase: "closed to make room") for key. line is logged at once when the event is
    // the key's first; otherwise it is counted, and detail kept as the last one's.
    void add(std::string_view key, std::string_view kind, std::string_view line, std::string_view detail = {});
    // Logs the summaries whose interval has ended; add does this too.
    void flush();

private:
    struct Summary {
        int64_t begins = 0;
        Counts counts;
        std::string last;  // the detail of the last event counted
    };
    void closeEnded(int64_t now);
    // Logs key's summary when it counted anything; reopens it for another interval, else forgets the key.
    void close(const std::string& key, int64_t now, bool reopen);
    void writeLines(std::unique_lock<std::mutex>& lock);

    const int64_t intervalMs_;
    const size_t maxKeys_;
    const Format format_;
    const Log log_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Summary, std::less<>> summaries_;
    std::deque<std::pair<int64_t, std::string>> ends_;  // when each open summary ends, in that order
    std::vector<std::string> lines_;
};

}  // namespace qmbase
