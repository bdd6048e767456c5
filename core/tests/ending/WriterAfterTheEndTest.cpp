// A page's data writer belongs to the transaction it was obtained in: closed after that transaction has ended
// (committed, rolled back, or its commit failed), it answers false and the page keeps what the transaction left.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <memory>
#include <string>

#include "LockKinds.h"
#include "SqliteError.h"
#include "SqliteObject.h"
#include "SqliteRepository.h"
#include "SqliteStatement.h"
#include "StoreState.h"
#include "TempDir.h"

namespace {

// The repository's persistence layer alone, on a folder.
struct OpenedStore {
    // A null result covers two failures at once: create returning nothing, and dynamic_cast
    // meeting a repository of another type. The text in error explains the first.
    explicit OpenedStore(const std::string& folder) {
        ZeltrovaException error;
        repository.reset(dynamic_cast<SqliteRepository*>(factory.create(folder, error)));
        CPPUNIT_ASSERT_MESSAGE(error.format(), repository);
    }
    // Declared before repository, so it is destroyed after the repository it created.
    SqliteRepositoryFactory factory{qmdisk::Env::Default()};
    std::unique_ptr<SqliteRepository> repository;
};

}  // namespace

class WriterAfterTheEndTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(WriterAfterTheEndTest);
    CPPUNIT_TEST(aWriterClosedAfterItsTransactionChangesNothing);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each ending runs on its own copy of the prepared repository. A writer is filled inside the
    // transaction, the transaction ends, and only then is the writer closed. State is read on both
    // sides of that close, and any difference fails the case.
    void aWriterClosedAfterItsTransactionChangesNothing() {
        const struct {
            const char* name;
            std::function<void(SqliteRepository&, PersistentTransactionContextI*)> end;
            bool storesNothing;  // the store is then exactly as before the transaction
        } ends[] = {
            {"committed", [](SqliteRepository& r, PersistentTransactionContextI* ctx) { r.commitTransaction(ctx); },
             false},
            {"rolled back",
             [](SqliteRepository& r, PersistentTransactionContextI* ctx) { r.rollbackTransaction(ctx); }, true},
            {"commit failed",
             [](SqliteRepository& r, PersistentTransactionContextI* ctx) {
                 // A link that names no document, checked at the commit.
                 SqliteStatement(r.getDatabase(), "PRAGMA defer_foreign_keys = ON").run();
                 SqliteStatement(r.getDatabase(), "INSERT INTO dbObject(id, document) VALUES(-1, -1)").run();
                 CPPUNIT_ASSERT_THROW(r.commitTransaction(ctx), SqliteException);
             },
             true},
        };
        zeltrova_test::TempDir temp;
        const std::string prepared = temp.file("prepared/repository");
        const std::string folder = temp.file("run/repository");
        crashcheck::prepare(prepared);
        // The baseline for the endings that must store nothing. It is read once, from the prepared
        // folder, which the loop only copies from.
        const crashcheck::StoreState before = crashcheck::stateOf(prepared);
        for (const auto& end : ends) {
            crashcheck::copyRepository(prepared, folder);
            // Declared outside the block because it is compared again after the store has been
            // closed. Inside the block, destruction in reverse order releases the writer before
            // the store.
            crashcheck::StoreState ended;
            {
                OpenedStore store(folder);
                SqliteDatabase& db = store.repository->getDatabase();
                PersistentTransactionContextI* ctx = store.repository->beginTransaction(true);
                SqliteObject page(db, 1);
                AttributeMap attributes;
                CPPUNIT_ASSERT(page.getAttributes(ctx, attributes));
                // Confirms that object 1 is the expected page before anything is written to it.
                CPPUNIT_ASSERT_EQUAL(std::string("P1"), std::string(attributes["label"]));
                ReferencedPtr<DataWriterI> writer;
                CPPUNIT_ASSERT(page.getDataWriter(ctx, writer.getAssigmentAddress()));
                const std::string bytes = "bytes that no row describes";
                CPPUNIT_ASSERT(writer->write(bytes.data(), static_cast<uint32_t>(bytes.size())));
                end.end(*store.repository, ctx);
                // Read after the end but before the close, so the next comparison shows the effect
                // of close alone.
                ended = crashcheck::readState(db, folder);
                ended.erase("tmp");  // the open writer's own file
                CPPUNIT_ASSERT_MESSAGE(end.name, !writer->close());
                const std::string changed = crashcheck::differences(ended, crashcheck::readState(db, folder));
                CPPUNIT_ASSERT_MESSAGE(std::string(end.name) + ":\n" + changed, changed.empty());
            }
            // A successful commit may differ from the baseline, so only the other two endings are
            // compared with it.
            if (end.storesNothing) {
                const std::string changed = crashcheck::differences(before, ended);
                CPPUNIT_ASSERT_MESSAGE(std::string(end.name) + ":\n" + changed, changed.empty());
            }
            std::string problems;
            // The store is closed by now, so the folder is examined without the connection that
            // ran the transaction.
            for (const std::string& problem : crashcheck::problemsAfterOpening(folder, ended, ended)) {
                problems += problem + "\n";
            }
            CPPUNIT_ASSERT_MESSAGE(std::string(end.name) + ": " + problems, problems.empty());
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(WriterAfterTheEndTest);
