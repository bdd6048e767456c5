// The stride of the tables that end a program before every file step in turn (kills, power losses). The sanitized
// build runs every step; the ThreadSanitizer build is there for the threads, which every run starts, so it takes
// every third step: a copy of a thread-sanitized process costs so much that a whole table took minutes beside busy
// cores.
#pragma once

namespace zeltrova_test {

#if defined(__SANITIZE_THREAD__)
constexpr int kStepStride = 3;
#else
constexpr int kStepStride = 1;
#endif

}  // namespace zeltrova_test
