// The crash table: for each kind of lock (LockKinds.h) the repository is killed before every file step of the lock,
// and again during the next open's clean-up; every store then opened must be exactly its state before the lock or
// its state after it, with every row's files in place (StoreState.h). The kills are real: each run is a copy of the
// process that ends itself before the chosen step without any clean-up (KillingEnv.h). The power-loss table below
// runs the same kinds with the power going instead.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace crashcheck {

struct CrashTableOptions {
    // A scratch folder for the table's repositories; created, and emptied of them afterwards.
    std::string folder;
    // The kinds of lock to run; empty: every kind.
    std::vector<std::string> kinds;
    // Each kill of a lock is followed by an open without a kill, which counts the steps of its clean-up, and by
    // kills during that clean-up: before every one of its steps when set; else before one step, drawn by a
    // generator seeded with seed for each kind, so that a run is a share of the whole table that the same seed
    // runs again.
    bool everyCleanUpStep = false;
    // Kills before every file step of a lock when 0; else before at most this many, every n-th step (n as small as
    // keeps within the number) from a first one drawn with the seed: a kind with fewer steps is killed before each.
    int maxLockKills = 0;
    uint64_t seed = 0;
};

// The seed that ZELTROVA_CRASH_SEED names (a decimal number), else a fresh random one.
uint64_t crashSeed();

struct CrashTableResult {
    // Kills before a step of a lock, and kills during the clean-up that followed one.
    int lockKills = 0;
    int cleanUpKills = 0;
    // Stores opened and compared with their states before and after the lock.
    int checkedStores = 0;
    // What went wrong, one entry per failed check or failed run.
    std::vector<std::string> failures;
};

// Runs the table; progress, when given, gets a line per kind of lock.
CrashTableResult runCrashTable(const CrashTableOptions& options, std::ostream* progress = nullptr);

// The power-loss table: for each kind of lock the power goes before every file step of the lock (PowerLossEnv.h:
// what no later sync made durable is taken back and the process ends), or before the share of them that
// options.maxLockKills and options.seed draw; the store then opened must be exactly its state before or after the
// lock, sound, with no other file. The power cuts count as lockKills; everyCleanUpStep is not used.
CrashTableResult runPowerLossTable(const CrashTableOptions& options, std::ostream* progress = nullptr);

// The steps of a lock of lockSteps steps that a table ends it before: every one, or the share of options.maxLockKills.
std::vector<int> lockStepsToEnd(const CrashTableOptions& options, int lockSteps, std::mt19937_64& draw);

}  // namespace crashcheck
