#include "CrashTable.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <random>
#include <stdexcept>

#include "Env.h"
#include "KillingEnv.h"
#include "LockKinds.h"
#include "PowerLossEnv.h"
#include "Process.h"
#include "StoreState.h"
#include "qmdisk.h"

namespace crashcheck {

namespace {

// What both tables keep: their options, the result they add to, and a kind's scratch folder.
class TableBase {
protected:
    TableBase(const CrashTableOptions& options, CrashTableResult& result) : options_(options), result_(result) {}

    // The kind's scratch folder in the table's, made empty.
    std::string kindFolder(const LockKind& kind) const {
        const std::string base = qmdisk::joinPath(options_.folder, kind.name);
        qmdisk::deleteDirectory(qmdisk::Env::Default(), base);
        qmdisk::createDirectories(qmdisk::Env::Default(), base);
        return base;
    }
    void fail(const std::string& text) { result_.failures.push_back(text); }

    const CrashTableOptions& options_;
    CrashTableResult& result_;
};

class Table : private TableBase {
public:
    Table(const CrashTableOptions& options, CrashTableResult& result) : TableBase(options, result) {}

    void runKind(const LockKind& kind) {
        const std::string base = kindFolder(kind);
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
        for (const int kill : lockStepsToEnd(options_, lockSteps, draw)) {
            const std::string what = kind.name + ", killed before step " + std::to_string(kill) + " of the lock";
            copyRepository(prepared, work);
            if (runCopy("lock", work, kind, kill, kKilled) != kKilled) continue;
            ++result_.lockKills;
            copyRepository(work, crashed);
            // The next open without a kill counts the steps of its clean-up: here, as nothing ends it.
            const int cleanUpSteps = openSteps(work, what + ", then opened");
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

    // Opens and closes the repository at folder in this process, counting the file steps of its clean-up.
    int openSteps(const std::string& folder, const std::string& what) {
        try {
            KillingEnv env;
            OpenedRepository opened(folder, &env);
            opened.close();
            return env.steps();
        } catch (const std::exception& e) {
            fail(what + ": " + e.what());
            return 0;
        }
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

    StoreState before_;
    StoreState after_;
    std::string counted_;
};

class PowerLossTable : private TableBase {
public:
    PowerLossTable(const CrashTableOptions& options, CrashTableResult& result) : TableBase(options, result) {}

    void runKind(const LockKind& kind) {
        const std::string base = kindFolder(kind);
        const std::string prepared = qmdisk::joinPath(base, "prepared/repository");
        // What the power loss takes back is tracked below root: the repository and its import source.
        const std::string root = qmdisk::joinPath(base, "run");
        const std::string work = qmdisk::joinPath(root, "repository");
        prepare(prepared);
        const StoreState before = stateOf(prepared);

        copyRepository(prepared, work);
        if (runCopy(root, work, kind, 0) != 0 || counted_ <= 0) {
            fail(kind.name + ": the lock did not run to its end");
            return;
        }
        const int lockSteps = counted_;
        const StoreState after = stateOf(work);
        if (before == after) fail(kind.name + ": the lock changed nothing");

        std::mt19937_64 draw(options_.seed);
        for (const int cut : lockStepsToEnd(options_, lockSteps, draw)) {
            const std::string what = kind.name + ", power lost before step " + std::to_string(cut) + " of the lock";
            copyRepository(prepared, work);
            const int code = runCopy(root, work, kind, cut);
            if (code != zeltrova_test::PowerLossEnv::kPowerLost) {
                fail(what + ": exit code " + std::to_string(code));
                continue;
            }
            ++result_.lockKills;
            ++result_.checkedStores;
            for (const std::string& problem : problemsAfterOpening(work, before, after)) {
                fail(what + ": " + problem);
            }
        }
        qmdisk::deleteDirectory(qmdisk::Env::Default(), base);
    }

private:
    // Runs one lock of the kind on the repository at folder in a copy of this process whose power goes before file
    // step cut of the lock (0: never); the copy's exit code (-1 when it could not run). A copy that ends by itself
    // leaves the number of steps it counted in counted_.
    int runCopy(const std::string& root, const std::string& folder, const LockKind& kind, int cut) {
        const std::string counted = qmdisk::joinPath(options_.folder, "steps");
        qmdisk::deleteFile(qmdisk::Env::Default(), counted);
        qmbase::Process copy;
        ZeltrovaException ex;
        const bool started = copy.startCopy(
            [&] {
                // The database keeps its own durability; the rest is tracked.
                zeltrova_test::PowerLossEnv env(root, {folder + "/db", folder + "/db-journal", folder + "/lock"});
                OpenedRepository opened(folder, &env);
                env.cutAt(cut);
                runLock(opened, kind, folder);
                const int steps = env.steps();
                env.cutAt(0);
                opened.close();
                return qmdisk::writeStringToFile(qmdisk::Env::Default(), std::to_string(steps), counted) ? 0 : 1;
            },
            ex);
        if (!started || copy.wait(qmbase::Process::kInfinite) != qmbase::Process::WaitResult::Exited) {
            fail("cannot run a copy of the process: " + ex.format());
            return -1;
        }
        std::string text;
        const bool read = qmdisk::readFileToString(qmdisk::Env::Default(), counted, text) && !text.empty();
        counted_ = read ? std::stoi(text) : 0;
        return copy.exitCode();
    }

    int counted_ = 0;
};

}  // namespace

std::vector<int> lockStepsToEnd(const CrashTableOptions& options, int lockSteps, std::mt19937_64& draw) {
    const int most = options.maxLockKills;
    const int every = most > 0 ? (lockSteps + most - 1) / most : 1;
    const int first = every > 1 ? std::uniform_int_distribution<int>(1, every)(draw) : 1;
    std::vector<int> steps;
    for (int step = first; step <= lockSteps; step += every) steps.push_back(step);
    return steps;
}

uint64_t crashSeed() {
    if (const char* named = std::getenv("ZELTROVA_CRASH_SEED")) return std::strtoull(named, nullptr, 10);
    return std::random_device()();
}

namespace {

// Runs a table on each kind of lock that the options name.
template <class AnyTable>
CrashTableResult runKinds(const CrashTableOptions& options, std::ostream* progress, const char* ended) {
    CrashTableResult result;
    qmdisk::createDirectories(qmdisk::Env::Default(), options.folder);
    AnyTable table(options, result);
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
            *progress << kind.name << ": " << result.lockKills + result.cleanUpKills - kills << " " << ended << ", "
                      << result.failures.size() - failed << " failures" << std::endl;
        }
    }
    return result;
}

}  // namespace

CrashTableResult runCrashTable(const CrashTableOptions& options, std::ostream* progress) {
    return runKinds<Table>(options, progress, "kills");
}

CrashTableResult runPowerLossTable(const CrashTableOptions& options, std::ostream* progress) {
    return runKinds<PowerLossTable>(options, progress, "power cuts");
}

}  // namespace crashcheck
