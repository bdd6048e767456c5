#include "CrashTable.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <random>
#include <stdexcept>

#include "Env.h"
#include "KillingEnv.h"
#include "LockKinds.h"
#include "Process.h"
#include "StoreState.h"
#include "qmdisk.h"

namespace crashcheck {

namespace {

class Table {
public:
    Table(const CrashTableOptions& options, CrashTableResult& result) : options_(options), result_(result) {}

    void runKind(const LockKind& kind) {
        const std::string base = qmdisk::joinPath(options_.folder, kind.name);
        qmdisk::deleteDirectory(qmdisk::Env::Default(), base);
        qmdisk::createDirectories(qmdisk::Env::Default(), base);
        const std::string prepared = qmdisk::joinPath(base, "prepared");
        // Every run works in the same folder, as a repository stays where it is: notes may name paths in it.
        const std::string work = qmdisk::joinPath(base, "work");
        const std::string crashed = qmdisk::joinPath(base, "crashed");
        prepare(prepared);
        before_ = stateOf(prepared);

        copyRepository(prepared, work);
        const int lockSteps = steps(runCopy("lock", work, kind, 0, 0), kind.name + ": the lock");
        after_ = stateOf(work);
        if (before_ == after_) fail(kind.name + ": the lock changed nothing");

        std::mt19937_64 draw(options_.seed);
        for (int kill = 1; kill <= lockSteps; ++kill) {
            const std::string what = kind.name + ", killed before step " + std::to_string(kill) + " of the lock";
            copyRepository(prepared, work);
            if (runCopy("lock", work, kind, kill, kKilled) != kKilled) continue;
            ++result_.lockKills;
            copyRepository(work, crashed);
            // The next open without a kill counts the steps of its clean-up.
            const int cleanUpSteps = steps(runCopy("open", work, kind, 0, 0), what + ", then opened");
            check(work, what);
            int first = 1;
            int last = cleanUpSteps;
            if (!options_.everyCleanUpStep && cleanUpSteps > 0) {
                first = last = std::uniform_int_distribution<int>(1, cleanUpSteps)(draw);
            }
            for (int second = first; second <= last; ++second) {
                const std::string again = what + ", then before step " + std::to_string(second) + " of the next open";
                copyRepository(crashed, work);
                if (runCopy("open", work, kind, second, kKilled) != kKilled) continue;
                ++result_.cleanUpKills;
                check(work, again);
            }
        }
        qmdisk::deleteDirectory(qmdisk::Env::Default(), base);
    }

private:
    // Runs one lock of the kind on the repository at folder (mode "lock"), or only opens and closes it (mode "open"),
    // in a copy of this process that ends before file step killAt (0: never) of the lock, or of the open. Answers
    // the copy's exit code (-1 when it could not run), with a failure when it is not the expected one (-1: either
    // way); a copy that ends by itself leaves the number of steps it counted for steps().
    int runCopy(const std::string& mode, const std::string& folder, const LockKind& kind, int killAt, int expected) {
        const std::string counted = qmdisk::joinPath(options_.folder, "steps");
        qmdisk::deleteFile(qmdisk::Env::Default(), counted);
        qmbase::Process copy;
        ZeltrovaException ex;
        const bool started = copy.startCopy(
            [&] {
                KillingEnv env;
                int steps = 0;
                if (mode == "open") {
                    env.arm(killAt);
                    OpenedRepository opened(folder, &env);
                    opened.close();
                    steps = env.steps();
                } else {
                    OpenedRepository opened(folder, &env);
                    env.arm(killAt);
                    runLock(opened, kind, folder);
                    steps = env.steps();
                    env.arm(0);
                    opened.close();
                }
                return qmdisk::writeStringToFile(qmdisk::Env::Default(), std::to_string(steps), counted) ? 0 : 1;
            },
            ex);
        if (!started || copy.wait(qmbase::Process::kInfinite) != qmbase::Process::WaitResult::Exited) {
            fail("cannot run a copy of the process: " + ex.format());
            return -1;
        }
        counted_.clear();
        qmdisk::readFileToString(qmdisk::Env::Default(), counted, counted_);
        if (expected >= 0 && copy.exitCode() != expected) {
            fail(kind.name + ": " + mode + " of " + folder + " killed at " + std::to_string(killAt) + ": exit code " +
                 std::to_string(copy.exitCode()));
        }
        return copy.exitCode();
    }

    // The step count that the last copy left; 0 with a failure when it left none.
    int steps(int exitCode, const std::string& what) {
        if (exitCode == 0 && !counted_.empty()) return std::stoi(counted_);
        fail(what + ": no step count");
        return 0;
    }

    // Opens the store: it must be the state before or after the lock, and sound.
    void check(const std::string& folder, const std::string& what) {
        ++result_.checkedStores;
        for (const std::string& problem : problemsAfterOpening(folder, before_, after_)) fail(what + ": " + problem);
    }

    void fail(const std::string& text) { result_.failures.push_back(text); }

    const CrashTableOptions& options_;
    CrashTableResult& result_;
    StoreState before_;
    StoreState after_;
    std::string counted_;
};

}  // namespace

uint64_t crashSeed() {
    if (const char* named = std::getenv("ZELTROVA_CRASH_SEED")) return std::strtoull(named, nullptr, 10);
    return std::random_device()();
}

CrashTableResult runCrashTable(const CrashTableOptions& options, std::ostream* progress) {
    CrashTableResult result;
    qmdisk::createDirectories(qmdisk::Env::Default(), options.folder);
    Table table(options, result);
    for (const LockKind& kind : lockKinds()) {
        if (!options.kinds.empty() &&
            std::find(options.kinds.begin(), options.kinds.end(), kind.name) == options.kinds.end()) {
            continue;
        }
        const size_t failed = result.failures.size();
        const int kills = result.lockKills + result.cleanUpKills;
        try {
            table.runKind(kind);
        } catch (const std::exception& e) {
            result.failures.push_back(kind.name + ": " + e.what());
        }
        if (progress) {
            *progress << kind.name << ": " << result.lockKills + result.cleanUpKills - kills << " kills, "
                      << result.failures.size() - failed << " failures" << std::endl;
        }
    }
    return result;
}

}  // namespace crashcheck
