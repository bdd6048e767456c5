/*
 * Splits a point in time into local calendar fields and formats them as text, and measures elapsed
 * milliseconds with a start/stop timer. The calendar part reads the system clock; the timer uses
 * the steady clock, so setting the wall clock doesn't distort a measurement.
 */
#include "EarthTime.h"

#include <cstdio>
#include <ctime>

namespace qmbase {

void EarthTime::setNowLocal() {
    const auto now = std::chrono::system_clock::now();
    setLocal(std::chrono::system_clock::to_time_t(now));
    // Must follow setLocal, which zeroes millisecond. An epoch count of 1500 ms gives 500.
    millisecond = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
}

void EarthTime::setLocal(int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    minute = tm.tm_min;
    second = tm.tm_sec;
    dayOfWeek = tm.tm_wday;
    millisecond = 0;
}

Zeltrova::u8string EarthTime::formatDate() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return Zeltrova::u8string(buf);
}

Zeltrova::u8string EarthTime::formatTime(bool withSeconds) const {
    char buf[32];
    if (withSeconds) {
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
    } else {
        std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
    }
    return Zeltrova::u8string(buf);
}

}  // namespace qmbase

namespace qmutils {

void TimeProfiler::start() {
    start_ = std::chrono::steady_clock::now();
    started_ = running_ = true;
}

void TimeProfiler::stop() {
    // A repeated stop keeps the first end time.
    if (!running_) return;
    stop_ = std::chrono::steady_clock::now();
    running_ = false;
}

uint64_t TimeProfiler::getElapsedTime() const {
    if (!started_) return 0;
    // A running timer is measured up to now, without stopping it.
    const auto end = running_ ? std::chrono::steady_clock::now() : stop_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start_).count());
}

}  // namespace qmutils
