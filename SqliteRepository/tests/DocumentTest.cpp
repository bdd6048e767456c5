// Stored documents: attributes, type, their objects and removal.
#include <cppunit/extensions/HelperMacros.h>

#include "RepositoryFixture.h"
#include "SqliteObject.h"

using namespace sqlite_test;

namespace {

// Casting to a reference makes an object of another class throw std::bad_cast, which fails the
// test instead of giving a wrong id. The pointer must not be null.
int64_t idOf(PersistentObjectI* object) { return dynamic_cast<SqliteObject&>(*object).getId(); }

// A second implementation of the object interface that is not a SqliteObject. testRemoveObject
// passes it in to see the repository refuse an object of another kind; each method answers false
// or 0 and leaves its output arguments alone.
class ForeignObject : public PersistentObjectI {
public:
    bool getAttributes(PersistentTransactionContextI*, AttributeMap&) override { return false; }
    bool setAttributes(PersistentTransactionContextI*, const AttributeMap&) override { return false; }
    bool getDataReader(PersistentTransactionContextI*, DataReaderI**) override { return false; }
    bool getDataWriter(PersistentTransactionContextI*, DataWriterI**) override { return false; }
    bool copyContentTo(PersistentTransactionContextI*, const Zeltrova::pstring&) override { return false; }
    bool getContentPath(PersistentTransactionContextI*, Zeltrova::pstring&) override { return false; }
    bool importContent(PersistentTransactionContextI*, const Zeltrova::pstring&, bool) override { return false; }
    uint32_t getContentSize(PersistentTransactionContextI*) override { return 0; }
    bool canRevert(PersistentTransactionContextI*) override { return false; }
    bool revert(PersistentTransactionContextI*, AttributeMap&) override { return false; }
    bool createSnapshot(PersistentTransactionContextI*) override { return false; }
    bool createView(PersistentTransactionContextI*, const Zeltrova::u8string&, PersistentObjectViewI**) override {
        return false;
    }
    bool getView(PersistentTransactionContextI*, const Zeltrova::u8string&, PersistentObjectViewI**) override {
        return false;
    }
    bool removeView(PersistentTransactionContextI*, const Zeltrova::u8string&) override { return false; }
};

}  // namespace

// Each test works on its own repository. Tests that check stored state put the writing part in an
// inner block, so that the document objects and then the transaction are gone before the
// repository is reopened or queried.
class DocumentTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DocumentTest);
    CPPUNIT_TEST(testAttributesSurviveReopen);
    CPPUNIT_TEST(testAttributeMapRules);
    CPPUNIT_TEST(testTypeHeldAndStored);
    CPPUNIT_TEST(testObjectsInCreationOrder);
    CPPUNIT_TEST(testRemoveObject);
    CPPUNIT_TEST(testRemovingADocumentLeavesNoObjectRow);
    CPPUNIT_TEST(testOperationsOnARemovedRow);
    CPPUNIT_TEST_SUITE_END();

public:
    // Ids are counted from 1 in the new repository; several tests below compare against literal
    // ids and would fail on a shared one.
    void setUp() override { fixture_ = std::make_unique<RepositoryFixture>(); }
    // CppUnit keeps its test instances until the whole suite is destroyed, so the repository is
    // closed here and not left to the destructor.
    void tearDown() override { fixture_.reset(); }

    void testAttributesSurviveReopen() {
        // The explicit length takes in the zero byte: 5 + 1 + 4 + 1 + 3 = 14 bytes. Built from the
        // bare literal, the string would end at "bytes" and the test would no longer cover binary
        // values.
        const std::string odd("bytes\0with\xffnul", 14);
        {
            Transaction tx(fixture_->repository());
            // Declared after the transaction, the document is destroyed before it.
            std::unique_ptr<PersistentDocumentI> document(fixture_->repository().createDocument(tx.ctx(), "root"));
            CPPUNIT_ASSERT(document->setAttributes(
                tx.ctx(), {{"TEST", "Nazdar"}, {"ID", "11111111111111"}, {"Empty", ""}, {"Odd", odd}}));
            // Both start as null, so the check below also shows that a failed lookup hands out
            // neither a task nor a binding.
            PersistentTaskI* task = nullptr;
            PersistentTaskDocumentI* binding = nullptr;
            CPPUNIT_ASSERT(!document->getTask(tx.ctx(), &task, &binding));
            CPPUNIT_ASSERT(!task && !binding);
        }
        fixture_->reopen();
        Transaction tx(fixture_->repository());
        auto documents = fixture_->visitAll(tx.ctx());
        CPPUNIT_ASSERT_EQUAL(size_t(1), documents.size());
        AttributeMap attributes;
        CPPUNIT_ASSERT(documents[0]->getAttributes(tx.ctx(), attributes));
        // The whole map is compared: an empty value has to come back as an entry of its own, and
        // no extra name may appear.
        const AttributeMap expected{{"TEST", "Nazdar"}, {"ID", "11111111111111"}, {"Empty", ""}, {"Odd", odd}};
        CPPUNIT_ASSERT(attributes == expected);
    }

    // Reading merges into the caller's map, while writing replaces the whole stored set.
    void testAttributeMapRules() {
        Transaction tx(fixture_->repository());
        std::unique_ptr<PersistentDocumentI> document(fixture_->repository().createDocument(tx.ctx(), "root"));
        CPPUNIT_ASSERT(document->setAttributes(tx.ctx(), {{"TEST", "stored"}, {"OTHER", "x"}}));
        // An entry the caller already holds wins over the stored one. With TEST=present in the map
        // and TEST=stored, OTHER=x in the row, the result is TEST=present, OTHER=x.
        AttributeMap attributes{{"TEST", "present"}};
        CPPUNIT_ASSERT(document->getAttributes(tx.ctx(), attributes));
        CPPUNIT_ASSERT_EQUAL(std::string("present"), std::string(attributes["TEST"]));
        CPPUNIT_ASSERT_EQUAL(std::string("x"), std::string(attributes["OTHER"]));

        // Replacing drops the names not given; an empty map leaves none.
        CPPUNIT_ASSERT(document->setAttributes(tx.ctx(), {{"OTHER", "y"}}));
        // Needed because reading keeps existing entries: OTHER would stay "x" and TEST would still
        // be there, hiding what was stored.
        attributes.clear();
        document->getAttributes(tx.ctx(), attributes);
        CPPUNIT_ASSERT(attributes == (AttributeMap{{"OTHER", "y"}}));
        CPPUNIT_ASSERT(document->setAttributes(tx.ctx(), {}));
        attributes.clear();
        // A document without attributes is still a successful read; false is the answer for a
        // removed row, as testOperationsOnARemovedRow checks.
        CPPUNIT_ASSERT(document->getAttributes(tx.ctx(), attributes));
        CPPUNIT_ASSERT(attributes.empty());
    }

    // A document object answers getType from what it held when it was made or loaded, so a stored
    // type shows only through an object loaded later.
    void testTypeHeldAndStored() {
        {
            Transaction tx(fixture_->repository());
            std::unique_ptr<PersistentDocumentI> document(fixture_->repository().createDocument(tx.ctx(), "root"));
            CPPUNIT_ASSERT_EQUAL(std::string(), document->getType(tx.ctx()));  // a new document holds no type
        }
        fixture_->reopen();
        {
            Transaction tx(fixture_->repository());
            auto documents = fixture_->visitAll(tx.ctx());
            CPPUNIT_ASSERT_EQUAL(std::string("root"), documents[0]->getType(tx.ctx()));
            CPPUNIT_ASSERT(documents[0]->setType(tx.ctx(), "invoice"));
            // The row now has "invoice", but this object was loaded with "root" and keeps
            // answering that.
            CPPUNIT_ASSERT_EQUAL(std::string("root"), documents[0]->getType(tx.ctx()));
        }
        fixture_->reopen();
        Transaction tx(fixture_->repository());
        CPPUNIT_ASSERT_EQUAL(std::string("invoice"), fixture_->visitAll(tx.ctx())[0]->getType(tx.ctx()));
    }

    void testObjectsInCreationOrder() {
        {
            Transaction tx(fixture_->repository());
            std::unique_ptr<PersistentDocumentI> first(fixture_->repository().createDocument(tx.ctx(), "root"));
            std::unique_ptr<PersistentDocumentI> second(fixture_->repository().createDocument(tx.ctx(), "root"));
            // Interleaved, so a document's objects are not simply consecutive ids.
            for (int i = 0; i < 3; ++i) {
                for (PersistentDocumentI* document : {first.get(), second.get()}) {
                    // Destroying the returned object frees only the one in memory; its row stays
                    // and is listed after the reopen.
                    std::unique_ptr<PersistentObjectI> object(document->createObject(tx.ctx()));
                    CPPUNIT_ASSERT(object);
                }
            }
        }
        fixture_->reopen();
        Transaction tx(fixture_->repository());
        auto documents = fixture_->visitAll(tx.ctx());
        // Ids are handed out across documents: each round of the loop gives one to the first
        // document and the next to the second, so 1, 3, 5 and 2, 4, 6.
        const std::vector<int64_t> expected[] = {{1, 3, 5}, {2, 4, 6}};
        for (int d = 0; d < 2; ++d) {
            std::list<PersistentObjectI*> objects;
            CPPUNIT_ASSERT(documents[d]->getObjects(tx.ctx(), objects));
            std::vector<int64_t> ids;
            for (PersistentObjectI* object : objects) {
                ids.push_back(idOf(object));
                // getObjects fills the list with raw pointers, and each goes back to the document
                // it came from. The id is read before that, as the object may not be used
                // afterwards.
                CPPUNIT_ASSERT(documents[d]->releaseObject(object));
            }
            CPPUNIT_ASSERT(ids == expected[d]);
        }
    }

    // The removed object is held by a raw pointer and not deleted here after the removal, while
    // the second one, which stays stored, is owned by the test.
    void testRemoveObject() {
        Transaction tx(fixture_->repository());
        std::unique_ptr<PersistentDocumentI> document(fixture_->repository().createDocument(tx.ctx(), "root"));
        PersistentObjectI* first = document->createObject(tx.ctx());
        std::unique_ptr<PersistentObjectI> second(document->createObject(tx.ctx()));
        ForeignObject foreign;
        // The object lives on the stack, so the refusal must also leave it unfreed.
        CPPUNIT_ASSERT(!document->removeObject(tx.ctx(), &foreign));
        CPPUNIT_ASSERT(document->removeObject(tx.ctx(), first));
        std::list<PersistentObjectI*> objects;
        CPPUNIT_ASSERT(document->getObjects(tx.ctx(), objects));
        CPPUNIT_ASSERT_EQUAL(size_t(1), objects.size());
        // The first object had id 1, so the one left must be 2; a count alone would not show that
        // the right row went.
        CPPUNIT_ASSERT_EQUAL(int64_t(2), idOf(objects.front()));
        document->releaseObject(objects.front());
    }

    void testRemovingADocumentLeavesNoObjectRow() {
        {
            Transaction tx(fixture_->repository());
            // A raw pointer, because removeDocument frees the object it is given.
            PersistentDocumentI* document = fixture_->repository().createDocument(tx.ctx(), "root");
            std::unique_ptr<PersistentDocumentI> other(fixture_->repository().createDocument(tx.ctx(), "root"));
            // These take object ids 1 to 3, and the other document's object gets 4. Deleting the
            // returned objects leaves their rows in place.
            for (int i = 0; i < 3; ++i) delete document->createObject(tx.ctx());
            delete other->createObject(tx.ctx());
            CPPUNIT_ASSERT(!fixture_->repository().removeDocument(tx.ctx(), nullptr));
            CPPUNIT_ASSERT(fixture_->repository().removeDocument(tx.ctx(), document));
        }
        // Queried after the block, once the transaction has ended. Document 1 went with objects 1
        // to 3, which leaves object 4 belonging to document 2.
        CPPUNIT_ASSERT_EQUAL(std::string("4|2"), fixture_->query("select id, document from dbObject"));
        CPPUNIT_ASSERT_EQUAL(std::string("2"), fixture_->query("select id from dbDocument"));
    }

    // Two objects in memory can stand for the same row. Each part makes such a pair, removes the
    // row through one and then uses the other.
    void testOperationsOnARemovedRow() {
        Transaction tx(fixture_->repository());
        std::unique_ptr<PersistentDocumentI> document(fixture_->repository().createDocument(tx.ctx(), "root"));
        std::unique_ptr<PersistentDocumentIteratorI> iterator(fixture_->repository().createDocumentIterator());
        PersistentDocumentI* twin = iterator->next();
        // This frees the twin, so it must not be used again; the first object is still alive but
        // its row no longer exists.
        CPPUNIT_ASSERT(fixture_->repository().removeDocument(tx.ctx(), twin));
        // The row is gone: removing it again still frees the object and answers true; reads answer false.
        CPPUNIT_ASSERT(fixture_->repository().removeDocument(tx.ctx(), document.release()));
        // A new iterator starts from the beginning, so a null first result means that no document
        // is left.
        iterator.reset(fixture_->repository().createDocumentIterator());
        CPPUNIT_ASSERT(!iterator->next());

        PersistentDocumentI* ghost = fixture_->repository().createDocument(tx.ctx(), "root");
        std::unique_ptr<PersistentDocumentIteratorI> again(fixture_->repository().createDocumentIterator());
        // The iterator hands over ownership of what it returns. This one has to outlive the
        // removal below, as it is the object under test.
        std::unique_ptr<PersistentDocumentI> ghostTwin(again->next());
        CPPUNIT_ASSERT(fixture_->repository().removeDocument(tx.ctx(), ghost));
        AttributeMap attributes;
        std::list<PersistentObjectI*> objects;
        CPPUNIT_ASSERT(!ghostTwin->getAttributes(tx.ctx(), attributes));
        CPPUNIT_ASSERT(!ghostTwin->setAttributes(tx.ctx(), {{"a", "b"}}));
        CPPUNIT_ASSERT(!ghostTwin->setType(tx.ctx(), "x"));
        CPPUNIT_ASSERT(!ghostTwin->getObjects(tx.ctx(), objects));
        // Creation answers null here, so no object can be added to a document that is no longer
        // stored.
        CPPUNIT_ASSERT(!ghostTwin->createObject(tx.ctx()));
    }

private:
    std::unique_ptr<RepositoryFixture> fixture_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(DocumentTest);

