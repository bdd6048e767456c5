// A step that fails inside a lock, which then commits what was done: every kind of lock (LockKinds.h) with each of
// its renames, links, removals, file syncs and folder syncs failing in turn (FaultInjectionEnv), and with each of its
// row statements refused (a trigger of the repository's own connection). Afterwards every row has exactly the files
// it lists, each holding the content that its "crc" describes, and nothing is left in the temporary or undo folder.
// A refused row statement may be the one that describes content just written (a step of its own): then only the
// current content and views may differ from their description. A test per kind of lock.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>

#include "DocumentRepositoryLock.h"
#include "FaultInjectionEnv.h"
#include "KindTests.h"
#include "LockKinds.h"
#include "SqliteStatement.h"
#include "StoreState.h"
#include "TempDir.h"

using zeltrova_test::FaultInjectionEnv;

namespace {

// Row statements of the repository's connection counted down: the one that reaches zero is refused with "refused",
// and so is every later one (the refusal undoes the count too), as on a disk that stays full. Temporary: nothing of
// it is stored.
constexpr const char* kRefuseRows[] = {
    "CREATE TEMP TABLE countdown(n INTEGER)",
    "CREATE TEMP TRIGGER refuseObjectInsert BEFORE INSERT ON main.dbObject BEGIN "
    "UPDATE countdown SET n = n - 1; SELECT RAISE(ABORT, 'refused') WHERE (SELECT n FROM countdown) = 0; END",
    "CREATE TEMP TRIGGER refuseObjectUpdate BEFORE UPDATE ON main.dbObject BEGIN "
    "UPDATE countdown SET n = n - 1; SELECT RAISE(ABORT, 'refused') WHERE (SELECT n FROM countdown) = 0; END",
    "CREATE TEMP TRIGGER refuseObjectDelete BEFORE DELETE ON main.dbObject BEGIN "
    "UPDATE countdown SET n = n - 1; SELECT RAISE(ABORT, 'refused') WHERE (SELECT n FROM countdown) = 0; END",
    "CREATE TEMP TRIGGER refuseDocumentInsert BEFORE INSERT ON main.dbDocument BEGIN "
    "UPDATE countdown SET n = n - 1; SELECT RAISE(ABORT, 'refused') WHERE (SELECT n FROM countdown) = 0; END",
    "CREATE TEMP TRIGGER refuseDocumentUpdate BEFORE UPDATE ON main.dbDocument BEGIN "
    "UPDATE countdown SET n = n - 1; SELECT RAISE(ABORT, 'refused') WHERE (SELECT n FROM countdown) = 0; END",
    "CREATE TEMP TRIGGER refuseDocumentDelete BEFORE DELETE ON main.dbDocument BEGIN "
    "UPDATE countdown SET n = n - 1; SELECT RAISE(ABORT, 'refused') WHERE (SELECT n FROM countdown) = 0; END",
};

struct Fault {
    const char* name;
    // Arms the n-th step of its kind to fail; the repository's database is open.
    std::function<void(FaultInjectionEnv&, SqliteDatabase&, int)> arm;
    // Whether the armed step was reached, given what the lock's work threw.
    std::function<bool(FaultInjectionEnv&, const std::string& thrown)> fired;
    // Whether what is current must still be what its "crc" describes.
    bool currentDescribed = true;
};

bool injected(FaultInjectionEnv& env, const std::string&) { return env.injected() > 0; }

const Fault kFaults[] = {
    {"rename", [](FaultInjectionEnv& env, SqliteDatabase&, int n) { env.failRenameAt(n); }, injected, true},
    {"link", [](FaultInjectionEnv& env, SqliteDatabase&, int n) { env.failLinkAt(n); }, injected, true},
    {"removal", [](FaultInjectionEnv& env, SqliteDatabase&, int n) { env.failRemoveAt(n); }, injected, true},
    {"file sync", [](FaultInjectionEnv& env, SqliteDatabase&, int n) { env.failSyncAt(n); }, injected, true},
    {"folder sync", [](FaultInjectionEnv& env, SqliteDatabase&, int n) { env.failSyncDirAt(n); }, injected, true},
    {"row statement",
     [](FaultInjectionEnv&, SqliteDatabase& db, int n) {
         for (const char* sql : kRefuseRows) SqliteStatement(db, sql).run();
         SqliteStatement(db, "INSERT INTO countdown VALUES(?)").bindInt(1, n).run();
     },
     [](FaultInjectionEnv&, const std::string& thrown) { return thrown == "refused"; }, false},
};

// Each of the lock's steps of each kind of fault failing in turn.
void failEveryStep(const crashcheck::LockKind& kind) {
    // In memory: the table makes and removes thousands of files, which a busy disk would hold up one by one.
    zeltrova_test::TempDir temp{zeltrova_test::TempDir::InMemory{}};
    const std::string prepared = temp.file("prepared/repository");
    const std::string folder = temp.file("run/repository");
    crashcheck::prepare(prepared);
    int failures = 0;
    std::string problems;
    for (const Fault& fault : kFaults) {
        // The n-th step of the fault's kind fails, for every n that the lock reaches.
        for (int n = 1;; ++n) {
            const std::string what = kind.name + ", " + fault.name + " " + std::to_string(n) + " failing: ";
            crashcheck::copyRepository(prepared, folder);
            FaultInjectionEnv env;
            std::string thrown;
            {
                crashcheck::OpenedRepository opened(folder, &env);
                fault.arm(env, opened.database(), n);
                try {
                    crashcheck::runLock(opened, kind, folder);
                } catch (const std::exception& e) {
                    // A failed step, or a commit that failed: either way the lock has ended.
                    thrown = e.what();
                }
                env.failRenameAt(0);
                env.failLinkAt(0);
                env.failRemoveAt(0);
                env.failSyncAt(0);
                env.failSyncDirAt(0);
                try {
                    opened.close();
                } catch (const std::exception&) {
                }
            }
            if (!fault.fired(env, thrown)) break;
            ++failures;
            crashcheck::OpenedRepository reopened(folder);
            for (const std::string& problem :
                 crashcheck::soundnessProblems(reopened.database(), fault.currentDescribed)) {
                problems += what + problem + "\n";
            }
        }
    }
    CPPUNIT_ASSERT_MESSAGE(problems, problems.empty());
    // Some step of the lock failed.
    CPPUNIT_ASSERT(failures > 0);
}

}  // namespace

class FailingStepTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(FailingStepTest);
    CPPUNIT_TEST_SUITE_ADD_CUSTOM_TESTS(addKinds);
    CPPUNIT_TEST_SUITE_END();

public:
    static void addKinds(TestSuiteBuilderContextType& context) { crashcheck::addKindTests(context, failEveryStep); }
};

CPPUNIT_TEST_SUITE_REGISTRATION(FailingStepTest);
