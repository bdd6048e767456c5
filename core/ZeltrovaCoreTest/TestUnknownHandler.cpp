// A repository whose descriptions add the unknown-type template, opened without an unknown-document handler:
// known types are created, unknown ones are not.
#include <cppunit/extensions/HelperMacros.h>

#include "Document.h"
#include "DocumentTemplate.h"
#include "ScratchRepository.h"

using namespace coreselfcheck;

// Both tests ask for a document by type name and differ in whether that name has a template of its
// own. The refusal is checked through the return value, the document count and a reopen.
class TestUnknownHandler : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestUnknownHandler);
    CPPUNIT_TEST(testKnownType);
    CPPUNIT_TEST(testUnknownType);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        repository_ = std::make_unique<ScratchRepository>(kRepositoryFolder);
        // The second argument is what sets this fixture apart from TestRepositoryPersistency,
        // which passes only the first.
        repository_->open(true, true);
    }

    void tearDown() override {
        if (repository_) repository_->close();
        repository_.reset();
    }

    void testKnownType() {
        DocumentRepositoryLock lock(repo(), 1);
        Document* doc = repo()->createDocument(lock.getContext(), "root", {});
        CPPUNIT_ASSERT(doc);
        CPPUNIT_ASSERT_EQUAL(std::string("root"), std::string(doc->getTemplate()->getName()));
    }

    void testUnknownType() {
        {
            DocumentRepositoryLock lock(repo(), 1);
            // The refusal is reported as a null result, not as an exception, so callers have to
            // check the pointer.
            CPPUNIT_ASSERT(repo()->createDocument(lock.getContext(), "root-unknown", {}) == nullptr);
            // The unknown-type template is loaded, so its mere presence does not make
            // createDocument() fall back to it.
            CPPUNIT_ASSERT(repo()->getDocumentFactory()->getTemplate("Zeltrova.unknownType"));
            CPPUNIT_ASSERT_EQUAL(size_t(0), countDocuments(*repo(), lock.getContext()));
        }
        // Nothing of the refused document was stored.
        repository_->reopen();
        // A new lock is needed, as the first one ended with its block before reopen().
        DocumentRepositoryLock lock(repo(), 1);
        CPPUNIT_ASSERT_EQUAL(size_t(0), countDocuments(*repo(), lock.getContext()));
    }

private:
    DocumentRepository* repo() const { return repository_->get(); }

    std::unique_ptr<ScratchRepository> repository_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestUnknownHandler);
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestUnknownHandler, "UnknownHandler");
