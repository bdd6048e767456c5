// Thread starts that fail on demand, as they do when a service's task limit, a cgroup's pids limit or the memory
// runs out: a program linked with this (a test program, or a program built for a test from the same main) has
// every pthread_create pass through here, and a start chosen to fail answers EAGAIN without starting anything.
//
// In the process, a test chooses with the calls below. A program that a test starts reads the environment variable
// ZELTROVA_THREAD_FAULTS at its first thread start:
//   "all"         every start fails
//   "after:N"     the first N starts succeed, every later one fails
//   "while:PATH"  starts fail while anything exists at PATH (the test creates and removes it)
#pragma once

#include <string>

namespace zeltrova_test::thread_starts {

// Every start fails from now on.
void failAll();
// The next n starts succeed, every later one fails.
void failAfter(unsigned n);
// Starts succeed again.
void succeed();
// How many starts this process has tried so far, and how many of them failed.
unsigned attempts();
unsigned failed();

// Sets the rule for a test's scope, and lets starts succeed again at its end.
class Scope {
public:
    explicit Scope(unsigned succeeding) { failAfter(succeeding); }
    ~Scope() { succeed(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace zeltrova_test::thread_starts
