// Local date and time, and a stopwatch.
#pragma once

#include <chrono>
#include <cstdint>

#include "ZeltrovaString.h"

namespace qmbase {

// A local calendar time; default-constructed it is all zero ("never").
class EarthTime {
public:
    int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int dayOfWeek = 0;  // 0 = Sunday

    // Sets every field to the current local time.
    void setNowLocal();
    // Sets every field to the local time of seconds since the epoch (millisecond 0).
    void setLocal(int64_t secondsSinceEpoch);
    bool isSet() const { return year != 0; }
    // "YYYY-MM-DD".
    Zeltrova::u8string formatDate() const;
    // "HH:MM:SS" with seconds, else "HH:MM".
    Zeltrova::u8string formatTime(bool withSeconds = true) const;
};

}  // namespace qmbase

namespace qmutils {

// Measures elapsed wall time on the monotonic clock.
class TimeProfiler {
public:
    void start();
    void stop();
    // Milliseconds from start to stop (or to now while running); 0 before the first start.
    uint64_t getElapsedTime() const;

private:
    std::chrono::steady_clock::time_point start_{}, stop_{};
    bool started_ = false, running_ = false;
};

}  // namespace qmutils
