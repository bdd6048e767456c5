// Helpers shared by the benchmark programs.
#pragma once

#include <chrono>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from start until now.
double secondsSince(Clock::time_point start);
// Prints "<program>: message" on standard error and ends the program with exit code 1.
[[noreturn]] void die(const std::string& message);
// Waits until the disk has taken every written byte, so that one step's writing-back does not slow the next.
void settleDisk();

// Which way a ratio is good.
enum class Better { Higher, Lower };
// Prints "<label>: ratio R (target >= T, higher is better): met" (or "NOT met", or "<=" for Better::Lower)
// on standard output and answers whether the target was met.
bool reportRatio(const std::string& label, double ratio, double target, Better better = Better::Higher);

}  // namespace bench
