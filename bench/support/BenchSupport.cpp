#include "BenchSupport.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace bench {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void die(const std::string& message) {
    std::cerr << program_invocation_short_name << ": " << message << std::endl;
    std::exit(1);
}

// sync() covers every file system, as a person measuring would; on Linux it returns once the data is written.
void settleDisk() { ::sync(); }

bool reportRatio(const std::string& label, double ratio, double target, Better better) {
    const bool higher = better == Better::Higher;
    const bool met = higher ? ratio >= target : ratio <= target;
    std::printf("%s: ratio %.2f (target %s %.2f, %s is better): %s\n", label.c_str(), ratio, higher ? ">=" : "<=",
                target, higher ? "higher" : "lower", met ? "met" : "NOT met");
    std::fflush(stdout);
    return met;
}

}  // namespace bench
