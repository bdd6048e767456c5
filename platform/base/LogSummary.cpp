/*
 * Holds one open summary per key and turns repeated events into counts. add, flush and the
 * destructor share one path: under the mutex they update summaries_ and gather finished lines in
 * lines_, then writeLines releases the lock and hands them to the log. No timer runs here: an
 * interval that has passed is closed only by the next add or flush, or by the destructor.
 */
#include "LogSummary.h"

#include <chrono>

#include "Logs.h"

namespace qmbase {

namespace {

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LogSummary::Format LogSummary::countsOf(std::string what) {
    return [what = std::move(what)](std::string_view key, int64_t seconds, const Counts& counts, const std::string&) {
        std::string line = what + " from " + qmutils::logText(key) + " in " + std::to_string(seconds) +
                           " s besides the first:";
        for (size_t i = 0; i < counts.size(); ++i)
            line += (i ? ", " : " ") + std::to_string(counts[i].second) + " " + counts[i].first;
        return line;
    };
}

LogSummary::LogSummary(int64_t intervalMs, size_t maxKeys, Format format, Log log, Clock clock)
    : intervalMs_(intervalMs),
      maxKeys_(maxKeys > 0 ? maxKeys : 1),
      format_(std::move(format)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock(steadyMilliseconds)) {}

LogSummary::~LogSummary() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    while (!ends_.empty()) {
        const std::string key = std::move(ends_.front().second);
        ends_.pop_front();
        close(key, now, false);
    }
    writeLines(lock);
}

void LogSummary::add(std::string_view key, std::string_view kind, std::string_view line, std::string_view detail) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    closeEnded(now);
    if (const auto it = summaries_.find(key); it != summaries_.end()) {
        auto& counts = it->second.counts;
        auto count = counts.begin();
        while (count != counts.end() && count->first != kind) ++count;
        if (count == counts.end()) {
            counts.emplace_back(std::string(kind), 1);
        } else {
            ++count->second;
        }
        it->second.last = detail;
    } else {
        // At the limit the summary that ends soonest makes room; its key counts as new when it
        // comes again.
        if (summaries_.size() >= maxKeys_ && !ends_.empty()) {
            const std::string oldest = std::move(ends_.front().second);
            ends_.pop_front();
            close(oldest, now, false);
        }
        summaries_.emplace(std::string(key), Summary{now, {}, {}});
        ends_.emplace_back(now + intervalMs_, std::string(key));
        lines_.emplace_back(line);
    }
    writeLines(lock);
}

void LogSummary::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    closeEnded(clock_());
    writeLines(lock);
}

void LogSummary::closeEnded(int64_t now) {
    while (!ends_.empty() && ends_.front().first <= now) {
        // The key is moved out before the pop, because close needs it and may append a new end to
        // the deque.
        const std::string key = std::move(ends_.front().second);
        ends_.pop_front();
        close(key, now, true);
    }
}

void LogSummary::close(const std::string& key, int64_t now, bool reopen) {
    const auto it = summaries_.find(key);
    if (it == summaries_.end()) return;
    Summary& summary = it->second;
    if (summary.counts.empty()) {
        summaries_.erase(it);
        return;
    }
    // The seconds are those really passed, rounded down: with a 60000 ms interval begun at 0 and
    // the next call at 75900, the line says 75 s and the reopened interval ends at 135900. format_
    // runs under the lock, so it must not call back into this object.
    lines_.push_back(format_(key, (now - summary.begins) / 1000, summary.counts, summary.last));
    if (!reopen) {
        summaries_.erase(it);
        return;
    }
    summary = Summary{now, {}, {}};
    ends_.emplace_back(now + intervalMs_, key);
}

void LogSummary::writeLines(std::unique_lock<std::mutex>& lock) {
    std::vector<std::string> lines;
    // The swap leaves lines_ empty, so no other thread writes the same lines again.
    lines.swap(lines_);
    lock.unlock();
    if (log_) {
        for (const std::string& line : lines) log_(line);
    }
}

}  // namespace qmbase
