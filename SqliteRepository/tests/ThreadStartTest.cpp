// The repository's commits and the threads they sync on: this program's thread starts fail on demand
// (ThreadStartFaults.h). Each row lets some starts succeed from the repository's open; every commit must still
// make its documents durable and readable, and the commits start no threads of their own.
#include <cppunit/extensions/HelperMacros.h>

#include <list>
#include <memory>
#include <string>

#include "RepositoryFixture.h"
#include "SqliteFileRepository.h"
#include "ThreadStartFaults.h"

using namespace sqlite_test;
namespace thread_starts = zeltrova_test::thread_starts;

namespace {

constexpr unsigned kAll = ~0u;
// Pages of the transaction that writes many: more than the store keeps open before it syncs them (64).
constexpr int kManyPages = 150;

// Adds a document with pages of content in one transaction; the document's id.
void addDocument(SqliteRepository& repository, int pages, const std::string& content) {
    Transaction tx(repository);
    std::unique_ptr<PersistentDocumentI> document(repository.createDocument(tx.ctx(), "root"));
    CPPUNIT_ASSERT(document);
    for (int p = 0; p < pages; ++p) {
        std::unique_ptr<PersistentObjectI> object(document->createObject(tx.ctx()));
        CPPUNIT_ASSERT(object && writeContent(object.get(), tx.ctx(), content + std::to_string(p)));
    }
    tx.commit();
}

}  // namespace

class ThreadStartTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ThreadStartTest);
    CPPUNIT_TEST(testCommitsNeedNoThreadOfTheirOwn);
    CPPUNIT_TEST_SUITE_END();

public:
    void tearDown() override { thread_starts::succeed(); }

    void testCommitsNeedNoThreadOfTheirOwn() {
        for (const unsigned succeeding : {0u, 1u, 2u, kAll}) {
            const std::string row = "starts that succeed: " + (succeeding == kAll ? "all" : std::to_string(succeeding));
            RepositoryFixture fixture;
            if (succeeding != kAll) thread_starts::failAfter(succeeding);
            const unsigned before = thread_starts::attempts();
            addDocument(fixture.repository(), 3, "first");
            for (int i = 0; i < 10; ++i) addDocument(fixture.repository(), 3, "page of " + std::to_string(i) + ": ");
            addDocument(fixture.repository(), kManyPages, "many: ");
            // The database's threads start as its first commits need them; a commit starts none of its own.
            if (succeeding == kAll)
                CPPUNIT_ASSERT_MESSAGE(row, thread_starts::attempts() - before <= FolderSyncs::kSyncsTogether);
            thread_starts::succeed();

            fixture.reopen();
            Transaction tx(fixture.repository());
            const auto documents = fixture.visitAll(tx.ctx());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(row, size_t{12}, documents.size());
            std::list<PersistentObjectI*> objects;
            CPPUNIT_ASSERT(documents.back()->getObjects(tx.ctx(), objects));
            int pages = 0;
            for (PersistentObjectI* object : objects) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(row, "many: " + std::to_string(pages++), contentOf(object, tx.ctx()));
                CPPUNIT_ASSERT(documents.back()->releaseObject(object));
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(row, kManyPages, pages);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ThreadStartTest);
