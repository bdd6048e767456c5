// Building a repository through its factory, unknown document types, several repositories at once, and many
// documents surviving a reopen in creation order.
#include <cppunit/extensions/HelperMacros.h>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "DocumentTemplate.h"
#include "RepositoryHarness.h"

using coretest::Descriptions;
using coretest::countDocuments;
using coretest::RepositoryHarness;
using coretest::valueOf;
using Messages = std::vector<std::string>;

namespace {

// Makes stored documents of unknown types from "Zeltrova.unknownType" and counts what it is told.
class UnknownTypeHandler : public UnknownDocumentHandlerI {
public:
    // The optional counter belongs to the test and must outlive the handler. It goes up here and
    // down in the destructor, so 0 means that whoever owned the handler has destroyed it.
    explicit UnknownTypeHandler(int* alive = nullptr) : alive_(alive) {
        if (alive_) ++*alive_;
    }
    ~UnknownTypeHandler() override {
        if (alive_) --*alive_;
    }
    std::unique_ptr<Document> createDocument(DocumentRepository* repository, const std::string& type,
                                             DocumentFactory* factory) override {
        asked.push_back(type);
        // "refused" stands for a handler that cannot help. For any other name the document is
        // built from a template that must be among the descriptions, which is why the test adds
        // the unknown-type description when it opens.
        return type == "refused" ? nullptr : factory->createDocument(repository, "Zeltrova.unknownType");
    }
    void documentLoaded(const std::string& type, Document* document, DocumentRepositoryTransaction* tx) override {
        // The document now has another template, so its stored type name is kept as an attribute.
        document->setAttribute(tx, "Zeltrova.originalDocumentType", type);
        loaded.push_back(type);
    }

    Messages asked, loaded;

private:
    int* alive_;
};

}  // namespace

class RepositoryTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(RepositoryTest);
    CPPUNIT_TEST(factoryFailures);
    CPPUNIT_TEST(unknownTypes);
    CPPUNIT_TEST(tenRepositoriesSeeOnlyTheirOwnDocuments);
    CPPUNIT_TEST(manyDocumentsComeBackInCreationOrder);
    CPPUNIT_TEST(storeThrowingWhileLoadingLeavesNothingOpen);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each case spoils one argument and leaves the others valid, so the expected messages belong
    // to that argument alone. They are listed innermost first: the broken page description gives
    // the parser's complaint about <Other> and then the page factory's own line.
    void factoryFailures() {
        const char* brokenPage = "<Objects><Other/></Objects>";
        const char* brokenRoot = "<Documents><Document type=\"root\"/></Documents>";
        const char* brokenDocuments = "<Documents><Document/></Documents>";
        struct Case {
            bool persistent;
            std::vector<const char*> documents;  // nullptr: the standard description
            const char* root;                    // "": none
            const char* page;                    // "": none
            Messages messages;
        } cases[] = {
            {false, {nullptr}, coretest::kRootDescription, coretest::kPageDescription, {"NULL persistentRepository"}},
            {true, {}, coretest::kRootDescription, coretest::kPageDescription, {"No documentDescription"}},
            {true, {nullptr}, "", coretest::kPageDescription, {"NULL rootDocumentDescription"}},
            {true, {nullptr}, coretest::kRootDescription, "", {"NULL pageDescription"}},
            {true,
             {nullptr},
             coretest::kRootDescription,
             brokenPage,
             {"Missing tag <Object>, but found <Other>", "Cannot intialize PageFactory"}},
            {true,
             {nullptr},
             brokenRoot,
             coretest::kPageDescription,
             {"Root document have to have name DocumentType.Root", "Cannot initialize root template"}},
            {true,
             {nullptr, brokenDocuments},
             coretest::kRootDescription,
             coretest::kPageDescription,
             {"Missing attribute 'type'",
              "Cannot initialize template inherited from: ", "Cannot initialize DocumentFactory from XML"}},
        };
        for (const Case& c : cases) {
            Descriptions xml;
            memstore::MemoryStore store;
            memstore::MemoryRepository persistent(store);
            std::list<xmlNodePtr> documents;
            // A null entry stands for the standard description, while an empty list passes no
            // description at all; the second case depends on that difference.
            for (const char* text : c.documents)
                documents.push_back(xml.add(text ? text : coretest::kDocumentDescription));
            // The handler raises this to 1 when it is made and is then moved into the call.
            // Finding 0 afterwards shows that a failing factory still destroys the handler it was
            // given.
            int handlers = 0;
            ZeltrovaException ex;
            CPPUNIT_ASSERT(!DocumentRepositoryFactory().createRepository(
                c.persistent ? &persistent : nullptr, documents, *c.root ? xml.add(c.root) : nullptr,
                *c.page ? xml.add(c.page) : nullptr, std::make_unique<UnknownTypeHandler>(&handlers), ex));
            CPPUNIT_ASSERT_MESSAGE(ex.format(), c.messages == coretest::messagesOf(ex));
            // The last entry is the outermost one, so whichever helper failed first, the record
            // ends in the repository's own source.
            CPPUNIT_ASSERT_EQUAL(std::string("DocumentRepository.cpp"), ex.entries().back().file);
            CPPUNIT_ASSERT_EQUAL(0, handlers);
            // An empty journal means that bad arguments are found before any transaction begins on
            // the store.
            CPPUNIT_ASSERT(store.journal().empty());
        }
    }

    // Runs one store through three openings: without a handler, with one that replaces the type,
    // and with one that returns nothing. Between them the stored types are edited directly, which
    // is done only while the repository is closed.
    void unknownTypes() {
        RepositoryHarness h;
        h.open();
        {
            DocumentRepositoryLock lock(h.repository.get(), 1);
            auto* tx = lock.getContext();
            Document* doc = h.repository->createDocument(tx, "root", {});
            CPPUNIT_ASSERT_EQUAL(std::string("root"), std::string(doc->getTemplate()->getName()));
            CPPUNIT_ASSERT(h.repository->createDocument(tx, "root-unknown", {}) == nullptr);
            CPPUNIT_ASSERT(h.repository->getDocumentFactory()->getTemplate("Zeltrova.unknownType") == nullptr);
        }
        h.close();
        h.store.data.documents.begin()->second.type = "retired";
        h.store.data.nextId++;
        // Indexing the map with a new id inserts a second stored document. It is found below under
        // id 2, next to the "retired" one with id 1, so the load meets one unknown and one known
        // type.
        h.store.data.documents[h.store.data.nextId].type = "root";

        // With a handler the unknown stored type becomes a document of another template.
        int handlers = 0;
        auto owned = std::make_unique<UnknownTypeHandler>(&handlers);
        // Ownership moves into the repository, so this pointer is good only until the close below.
        // The recorded names have to be checked before that.
        UnknownTypeHandler* handler = owned.get();
        ZeltrovaException ex;
        const bool ok = h.open(ex, {coretest::kUnknownTypeDescription}, std::move(owned));
        CPPUNIT_ASSERT_MESSAGE(ex.format(), ok);
        // Document 2 has the known type "root" and never reaches the handler, so one name is
        // recorded and not two.
        CPPUNIT_ASSERT((handler->asked == Messages{"retired"}));
        CPPUNIT_ASSERT((handler->loaded == Messages{"retired"}));
        {
            DocumentRepositoryLock lock(h.repository.get(), 1);
            auto* tx = lock.getContext();
            Document* doc = h.repository->getDocumentById(tx, 1);
            CPPUNIT_ASSERT_EQUAL(std::string("Zeltrova.unknownType"), std::string(doc->getTemplate()->getName()));
            CPPUNIT_ASSERT_EQUAL(std::string("retired"), valueOf(*doc, "Zeltrova.originalDocumentType"));
            CPPUNIT_ASSERT_EQUAL(std::string("root"),
                                 std::string(h.repository->getDocumentById(tx, 2)->getTemplate()->getName()));
            // The handler is asked only when loading.
            CPPUNIT_ASSERT(h.repository->createDocument(tx, "root-unknown", {}) == nullptr);
            CPPUNIT_ASSERT_EQUAL(size_t(1), handler->asked.size());
        }
        h.close();
        // Closing the repository destroyed the handler, and the pointer kept above must not be
        // used from here on.
        CPPUNIT_ASSERT_EQUAL(0, handlers);

        // A handler that makes nothing fails the repository like no handler at all.
        h.store.data.documents.begin()->second.type = "refused";
        // The record still belongs to the earlier opening; clearing it keeps the comparison below
        // to the messages of this failure.
        ex.clear();
        CPPUNIT_ASSERT(!h.open(ex, {}, std::make_unique<UnknownTypeHandler>(&handlers)));
        CPPUNIT_ASSERT((coretest::messagesOf(ex) == Messages{"Failed to create document, type: refused",
                                                             "Failed to check existing documents.",
                                                             coretest::kCannotInitRepository}));
        CPPUNIT_ASSERT_EQUAL(0, handlers);
        CPPUNIT_ASSERT_EQUAL(0, h.store.liveTotal());
    }

    void tenRepositoriesSeeOnlyTheirOwnDocuments() {
        // Every harness has a store of its own, so a document showing up in a second repository
        // could only come from state shared between repositories.
        std::vector<std::unique_ptr<RepositoryHarness>> all(10);
        for (auto& h : all) {
            h = std::make_unique<RepositoryHarness>();
            h->open();
        }
        for (size_t i = 0; i < all.size(); ++i) {
            {
                // This scope ends the lock before the loop below locks every repository in turn,
                // this one included.
                DocumentRepositoryLock lock(all[i]->repository.get(), 1);
                CPPUNIT_ASSERT(all[i]->repository->createDocument(lock.getContext(), "root", {}));
            }
            for (size_t j = 0; j < all.size(); ++j) {
                DocumentRepositoryLock lock(all[j]->repository.get(), 0);
                // In round i = 3 only repository 3 may count 1. Repositories 0 to 2 must be back
                // at 0, because each round removes its document at the end, and 4 to 9 have not
                // had one yet.
                CPPUNIT_ASSERT_EQUAL(size_t(j == i ? 1 : 0), countDocuments(*all[j]->repository, lock.getContext()));
            }
            DocumentRepositoryLock lock(all[i]->repository.get(), 1);
            auto* tx = lock.getContext();
            DocumentIterator* it = all[i]->repository->getDocumentIterator(tx);
            // The document is removed while the iterator that returned it is still open; the
            // iterator is handed back before the documents are counted again.
            CPPUNIT_ASSERT(all[i]->repository->removeDocument(tx, it->next()));
            all[i]->repository->releaseDocumentIterator(tx, it);
            CPPUNIT_ASSERT_EQUAL(size_t(0), countDocuments(*all[i]->repository, tx));
        }
    }

    void manyDocumentsComeBackInCreationOrder() {
        RepositoryHarness h;
        h.open();
        {
            DocumentRepositoryLock lock(h.repository.get(), 1);
            for (int k = 0; k < 1000; ++k) {
                // The two types alternate so that a load grouping documents by type would break
                // the order. "ID" carries the loop counter: k = 0 makes a "TestDocument" with id
                // 1, k = 1 a "root" with id 2.
                h.repository->createDocument(lock.getContext(), k % 2 ? "root" : "TestDocument",
                                             {{"ID", std::to_string(k)}});
            }
        }
        // One pair comes from opening and one from the lock, so all 1000 creations share a single
        // transaction.
        CPPUNIT_ASSERT((h.store.journal() == Messages{"begin", "commit", "begin", "commit"}));
        h.reopen();
        DocumentRepositoryLock lock(h.repository.get(), 1);
        DocumentIterator* it = h.repository->getDocumentIterator(lock.getContext());
        int k = 0;
        while (Document* doc = it->next()) {
            CPPUNIT_ASSERT_EQUAL(std::to_string(k), valueOf(*doc, "ID"));
            CPPUNIT_ASSERT_EQUAL(static_cast<uint32_t>(k + 1), doc->getId());
            ++k;
        }
        // The loop ends at the first null, so a list that is too short would pass the checks
        // inside it. Only this total catches that.
        CPPUNIT_ASSERT_EQUAL(1000, k);
        h.repository->releaseDocumentIterator(lock.getContext(), it);
    }

    // An exception from the store while the factory loads: it passes to the caller, the loading transaction
    // (which only read) ends and nothing stays open or leaks.
    void storeThrowingWhileLoadingLeavesNothingOpen() {
        RepositoryHarness h;
        h.open();
        {
            // Three documents with a page each, so that loading has several attribute sets to read
            // for documents as well as for page objects.
            DocumentRepositoryLock lock(h.repository.get(), 1);
            for (int i = 0; i < 3; ++i)
                h.repository->createDocument(lock.getContext(), "root", {})->createPage(lock.getContext(), {});
        }
        h.close();
        // The first operation fails while a document is being read, the second while a page's
        // object is.
        for (const char* op : {"document.getAttributes", "object.getAttributes"}) {
            h.store.clearFaults();
            h.store.throwAt(op, 2);
            ZeltrovaException ex;
            CPPUNIT_ASSERT_THROW(h.open(ex), memstore::StoreError);
            CPPUNIT_ASSERT(!h.repository);
            // The exception left open before its own cleanup line, so the wrapper is still set. It
            // has to go before the live objects are counted.
            h.persistent.reset();
            CPPUNIT_ASSERT_EQUAL(std::string("commit"), h.store.journal().back());
            CPPUNIT_ASSERT_EQUAL(0, h.store.liveTotal());
            CPPUNIT_ASSERT(DocumentRepositoryLock::getCurrentTransaction() == nullptr);
        }
        h.store.clearFaults();
        // With the faults cleared the same store opens again, so the failed attempts did not
        // damage what it holds.
        h.open();
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(RepositoryTest);
