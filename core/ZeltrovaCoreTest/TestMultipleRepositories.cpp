// Ten repositories open at once, one per indexed scratch folder: each sees only its own documents.
#include <cppunit/extensions/HelperMacros.h>

#include <array>

#include "Document.h"
#include "ScratchRepository.h"

using namespace coreselfcheck;

// Keeps ten stores open side by side, so that state shared between repositories by mistake would
// show up as a document in the wrong place. Every document gets its repository's index as "ID",
// which tells where it was made.
class TestMultipleRepositories : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestMultipleRepositories);
    CPPUNIT_TEST(testEmptyRepositories);
    CPPUNIT_TEST(testCreateDocument);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        for (size_t i = 0; i < repositories_.size(); ++i) {
            repositories_[i] =
                std::make_unique<ScratchRepository>(std::string(kRepositoriesFolder) + "/" + std::to_string(i));
            // Opened fresh, because documents left in the folder by an earlier run would upset the
            // counts.
            repositories_[i]->open(true);
        }
    }

    // In the reverse order of opening; one that never opened is skipped.
    void tearDown() override {
        for (auto it = repositories_.rbegin(); it != repositories_.rend(); ++it) {
            // Closed explicitly, since the destructor swallows a failing close while here it fails
            // the check.
            if (*it) (*it)->close();
            it->reset();
        }
    }

    void testEmptyRepositories() {
        for (const auto& repository : repositories_) {
            DocumentRepositoryLock lock(repository->get(), 1);
            DocumentIterator* it = repository->get()->getDocumentIterator(lock.getContext());
            CPPUNIT_ASSERT(it->next() == nullptr);
            repository->get()->releaseDocumentIterator(lock.getContext(), it);
        }
    }

    void testCreateDocument() {
        for (size_t i = 0; i < repositories_.size(); ++i) {
            DocumentRepository* repository = repositories_[i]->get();
            {
                // The inner block ends this lock before the loop below locks all ten in turn, this
                // one included.
                DocumentRepositoryLock lock(repository, 1);
                CPPUNIT_ASSERT(repository->createDocument(lock.getContext(), "root", {{"ID", std::to_string(i)}}));
            }
            for (size_t j = 0; j < repositories_.size(); ++j) {
                DocumentRepositoryLock lock(repositories_[j]->get(), 1);
                // In round 3, for example, repository 3 must count 1 and the other nine 0.
                CPPUNIT_ASSERT_EQUAL(size_t(i == j ? 1 : 0), countDocuments(*repositories_[j]->get(), lock.getContext()));
            }
            DocumentRepositoryLock lock(repository, 1);
            DocumentRepositoryTransaction* tx = lock.getContext();
            DocumentIterator* it = repository->getDocumentIterator(tx);
            Document* doc = it->next();
            repository->releaseDocumentIterator(tx, it);
            CPPUNIT_ASSERT(doc);
            CPPUNIT_ASSERT_EQUAL(std::to_string(i), valueOf(*doc, "ID"));
            // Emptied again, because the later rounds expect 0 documents here.
            CPPUNIT_ASSERT(repository->removeDocument(tx, doc));
            CPPUNIT_ASSERT_EQUAL(size_t(0), countDocuments(*repository, tx));
        }
        // Each store holds what was made in its own repository only.
        for (size_t i = 0; i < repositories_.size(); ++i) {
            DocumentRepositoryLock lock(repositories_[i]->get(), 1);
            repositories_[i]->get()->createDocument(lock.getContext(), "root", {{"ID", std::to_string(i)}});
        }
        for (size_t i = 0; i < repositories_.size(); ++i) {
            // The folder is not emptied this time, so what is counted next comes from the store.
            // The lock is taken afterwards because reopen replaces the DocumentRepository.
            repositories_[i]->reopen();
            DocumentRepositoryLock lock(repositories_[i]->get(), 1);
            CPPUNIT_ASSERT_EQUAL(size_t(1), countDocuments(*repositories_[i]->get(), lock.getContext()));
            // Number 1 is expected although an earlier document was made and removed in this
            // repository.
            Document* doc = repositories_[i]->get()->getDocumentById(lock.getContext(), 1);
            CPPUNIT_ASSERT(doc);
            CPPUNIT_ASSERT_EQUAL(std::to_string(i), valueOf(*doc, "ID"));
        }
    }

private:
    // Pointers, because a ScratchRepository needs its folder name when built and cannot be copied.
    std::array<std::unique_ptr<ScratchRepository>, 10> repositories_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestMultipleRepositories);
// Also puts the suite in a registry of its own, so a runner can pick it by name.
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestMultipleRepositories, "MultipleRepositories");
