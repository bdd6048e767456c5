// Stored objects: content, snapshots and reverts, named views, removal with every file, and failures part-way.
#include <cppunit/extensions/HelperMacros.h>

#include <sqlite3.h>

#include <functional>

#include "FaultInjectionEnv.h"
#include "RepositoryFixture.h"
#include "SqliteError.h"
#include "SqliteObject.h"
#include "qmdisk.h"

using namespace sqlite_test;
using zeltrova_test::FaultInjectionEnv;
using zeltrova_test::readFile;
using zeltrova_test::writeFile;

namespace {

using Strings = std::vector<std::string>;

}  // namespace

class ObjectTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ObjectTest);
    CPPUNIT_TEST(testRevertToOneSnapshot);
    CPPUNIT_TEST(testRevertThroughThreeStates);
    CPPUNIT_TEST(testViewLifecycle);
    CPPUNIT_TEST(testViewNamesMustBePlainLeafNames);
    CPPUNIT_TEST(testViewContentAndAttributes);
    CPPUNIT_TEST(testRevertRestoresViews);
    CPPUNIT_TEST(testRevertDropsAnUnwrittenViewMadeAfterTheSnapshot);
    CPPUNIT_TEST(testSnapshotRefusedWhileAViewHasNoFile);
    CPPUNIT_TEST(testRemoveLeavesNoFileAndNoRow);
    CPPUNIT_TEST(testRemovedViewKeepsItsFileUntilTheCommit);
    CPPUNIT_TEST(testFailedContentWriteChangesNothing);
    CPPUNIT_TEST(testContentThatCannotBeSyncedFailsTheCommit);
    CPPUNIT_TEST(testFailedSnapshotCopyChangesNothing);
    CPPUNIT_TEST(testFailedRevertLeavesTheObjectAsItWas);
    CPPUNIT_TEST(testRemovalRefusedByTheDatabaseKeepsEveryFile);
    CPPUNIT_TEST(testMovedImportKeepsItsSourceUntilTheCommit);
    CPPUNIT_TEST(testContentFileOperations);
    CPPUNIT_TEST(testOperationsAfterTheRowIsGone);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        env_ = std::make_unique<FaultInjectionEnv>();
        fixture_ = std::make_unique<RepositoryFixture>(env_.get());
        tx_ = std::make_unique<Transaction>(fixture_->repository());
        document_.reset(fixture_->repository().createDocument(ctx(), "root"));
        object_.reset(document_->createObject(ctx()));
    }
    void tearDown() override {
        object_.reset();
        document_.reset();
        tx_.reset();
        fixture_.reset();
        env_.reset();
    }

    void testRevertToOneSnapshot() {
        AttributeMap attributes;
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", ".jpeg"}}));
        CPPUNIT_ASSERT(!object()->canRevert(ctx()));
        CPPUNIT_ASSERT(!object()->revert(ctx(), attributes));

        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
        CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", ".tif"}, {"added", "later"}}));
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "changed content"));
        CPPUNIT_ASSERT(object()->canRevert(ctx()));
        CPPUNIT_ASSERT(object()->revert(ctx(), attributes));
        CPPUNIT_ASSERT(attributes == (AttributeMap{{"extension", ".jpeg"}}));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), contentOf(object(), ctx()));
        attributes.clear();
        CPPUNIT_ASSERT(object()->getAttributes(ctx(), attributes));
        CPPUNIT_ASSERT(attributes == (AttributeMap{{"extension", ".jpeg"}}));
        CPPUNIT_ASSERT(!object()->canRevert(ctx()));
        CPPUNIT_ASSERT(fixture_->dataFiles() == Strings{"e/7/0000000000000001"});
    }

    void testRevertThroughThreeStates() {
        const std::pair<const char*, const char*> states[] = {{".jpeg", "ahoj"}, {".tif", "cau"}, {".bmp", "nazdar"}};
        for (size_t i = 0; i < 3; ++i) {
            if (i > 0) CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
            CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", states[i].first}}));
            CPPUNIT_ASSERT(writeContent(object(), ctx(), states[i].second));
        }
        tx_->commit();
        fixture_->reopen();  // the snapshots are stored, not held
        tx_ = std::make_unique<Transaction>(fixture_->repository());
        auto documents = fixture_->visitAll(ctx());
        std::list<PersistentObjectI*> objects;
        documents[0]->getObjects(ctx(), objects);
        std::unique_ptr<PersistentObjectI> reloaded(objects.front());

        CPPUNIT_ASSERT_EQUAL(std::string("nazdar"), contentOf(reloaded.get(), ctx()));
        for (int i = 1; i >= 0; --i) {
            AttributeMap attributes;
            CPPUNIT_ASSERT(reloaded->revert(ctx(), attributes));
            CPPUNIT_ASSERT_EQUAL(std::string(states[i].first), std::string(attributes["extension"]));
            CPPUNIT_ASSERT_EQUAL(std::string(states[i].second), contentOf(reloaded.get(), ctx()));
        }
        AttributeMap attributes;
        CPPUNIT_ASSERT(!reloaded->revert(ctx(), attributes));
    }

    void testViewLifecycle() {
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(!object()->getView(ctx(), "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!view);
        CPPUNIT_ASSERT(object()->createView(ctx(), "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(view);
        ReferencedPtr<PersistentObjectViewI> found;
        CPPUNIT_ASSERT(object()->getView(ctx(), "FinalFileFormat", found.getAssigmentAddress()));
        CPPUNIT_ASSERT(found.get() != view.get());  // every call makes a new view object
        CPPUNIT_ASSERT(!object()->getView(ctx(), "finalfileformat", found.getAssigmentAddress()));
        ReferencedPtr<PersistentObjectViewI> second;
        CPPUNIT_ASSERT(!object()->createView(ctx(), "FinalFileFormat", second.getAssigmentAddress()));
        CPPUNIT_ASSERT(object()->removeView(ctx(), "FinalFileFormat"));  // it never had a file
        CPPUNIT_ASSERT(!object()->getView(ctx(), "FinalFileFormat", found.getAssigmentAddress()));
        CPPUNIT_ASSERT(!object()->removeView(ctx(), "FinalFileFormat"));
    }

    // An empty name would address the page's own content, a separator a file outside the store.
    void testViewNamesMustBePlainLeafNames() {
        for (const char* name : {"", "a/b", "..", ".", "../../db"}) {
            ReferencedPtr<PersistentObjectViewI> view;
            CPPUNIT_ASSERT_MESSAGE(name, !object()->createView(ctx(), name, view.getAssigmentAddress()));
        }
        tx_->commit();
        CPPUNIT_ASSERT_EQUAL(std::string("1|"), fixture_->query("select id, hex(views) from dbObject"));
        CPPUNIT_ASSERT(fixture_->dataFiles().empty());
    }

    void testViewContentAndAttributes() {
        {
            ReferencedPtr<PersistentObjectViewI> view;
            CPPUNIT_ASSERT(object()->createView(ctx(), "FinalFileFormat", view.getAssigmentAddress()));
            CPPUNIT_ASSERT(writeContent(view.get(), ctx(), tenBytes(0)));
            CPPUNIT_ASSERT(view->setAttribute(ctx(), "MyAttr", "first"));
            CPPUNIT_ASSERT(view->setAttribute(ctx(), "MyAttr", "MyValue"));
        }
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(object()->getView(ctx(), "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(uint64_t(10), view->getSize(ctx()));
        CPPUNIT_ASSERT_EQUAL(tenBytes(0), contentOf(view.get(), ctx()));
        AttributeMap attributes;
        CPPUNIT_ASSERT(view->getAttributes(ctx(), attributes));
        CPPUNIT_ASSERT(attributes == (AttributeMap{{"MyAttr", "MyValue"}}));
        CPPUNIT_ASSERT_EQUAL(std::string("<none>"), contentOf(object(), ctx()));  // the page's content is apart
    }

    void testRevertRestoresViews() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        writeView("FinalFileFormat", tenBytes(0));
        setViewAttribute("FinalFileFormat", "MyAttr", "MyValue");
        writeView("Thumbnail", tenBytes(10));
        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));

        writeView("Thumbnail", tenBytes(20), false);
        CPPUNIT_ASSERT(object()->removeView(ctx(), "FinalFileFormat"));
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(!object()->getView(ctx(), "FinalFileFormat", view.getAssigmentAddress()));
        writeView("Final", tenBytes(30));
        CPPUNIT_ASSERT(object()->canRevert(ctx()));
        AttributeMap attributes;
        CPPUNIT_ASSERT(object()->revert(ctx(), attributes));

        CPPUNIT_ASSERT(!object()->getView(ctx(), "Final", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(object()->getView(ctx(), "FinalFileFormat", view.getAssigmentAddress()));
        AttributeMap viewAttributes;
        CPPUNIT_ASSERT(view->getAttributes(ctx(), viewAttributes));
        CPPUNIT_ASSERT(viewAttributes == (AttributeMap{{"MyAttr", "MyValue"}}));
        CPPUNIT_ASSERT_EQUAL(tenBytes(0), contentOf(view.get(), ctx()));
        CPPUNIT_ASSERT(object()->getView(ctx(), "Thumbnail", view.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(uint64_t(10), view->getSize(ctx()));
        CPPUNIT_ASSERT_EQUAL(tenBytes(10), contentOf(view.get(), ctx()));
        CPPUNIT_ASSERT(fixture_->dataFiles() == (Strings{"e/7/0000000000000001",
                                                         "e/7/0000000000000001.v_FinalFileFormat",
                                                         "e/7/0000000000000001.v_Thumbnail"}));
    }

    void testRevertDropsAnUnwrittenViewMadeAfterTheSnapshot() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(object()->createView(ctx(), "NeverWritten", view.getAssigmentAddress()));
        AttributeMap attributes;
        CPPUNIT_ASSERT(object()->revert(ctx(), attributes));
        CPPUNIT_ASSERT(!object()->getView(ctx(), "NeverWritten", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!object()->canRevert(ctx()));
    }

    void testSnapshotRefusedWhileAViewHasNoFile() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(object()->createView(ctx(), "NeverWritten", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!object()->createSnapshot(ctx()));
        CPPUNIT_ASSERT(!object()->canRevert(ctx()));
        CPPUNIT_ASSERT(fixture_->dataFiles() == Strings{"e/7/0000000000000001"});
    }

    void testRemoveLeavesNoFileAndNoRow() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        writeView("Thumbnail", tenBytes(0));
        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
        writeView("Final", tenBytes(10));
        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
        CPPUNIT_ASSERT(object()->removeView(ctx(), "Thumbnail"));
        writeView("Late", tenBytes(20));
        CPPUNIT_ASSERT_EQUAL(size_t(9), fixture_->dataFiles().size());  // the removed view's file until the commit

        CPPUNIT_ASSERT(document_->removeObject(ctx(), object_.release()));
        tx_->commit();
        CPPUNIT_ASSERT(fixture_->dataFiles().empty());
        CPPUNIT_ASSERT_EQUAL(std::string("0"), fixture_->query("select count(*) from dbObject"));
    }

    // A removed view's file goes with the commit: a rollback brings the view back whole, and a new view of the same
    // name in the same transaction starts without content.
    void testRemovedViewKeepsItsFileUntilTheCommit() {
        writeView("Thumbnail", tenBytes(0));
        tx_->commit();
        for (bool commit : {false, true}) {
            PersistentTransactionContextI* tx = fixture_->repository().beginTransaction(true);
            CPPUNIT_ASSERT(object()->removeView(tx, "Thumbnail"));
            ReferencedPtr<PersistentObjectViewI> view;
            CPPUNIT_ASSERT(object()->createView(tx, "Thumbnail", view.getAssigmentAddress()));
            CPPUNIT_ASSERT_EQUAL(std::string("<none>"), contentOf(view.get(), tx));
            CPPUNIT_ASSERT(object()->removeView(tx, "Thumbnail"));
            if (commit) {
                fixture_->repository().commitTransaction(tx);
                CPPUNIT_ASSERT(fixture_->dataFiles().empty());
            } else {
                fixture_->repository().rollbackTransaction(tx);
                Transaction check(fixture_->repository());
                CPPUNIT_ASSERT(object()->getView(check.ctx(), "Thumbnail", view.getAssigmentAddress()));
                CPPUNIT_ASSERT_EQUAL(tenBytes(0), contentOf(view.get(), check.ctx()));
            }
        }
    }

    // New content that cannot be synced makes the commit fail, and the old content comes back with the rollback.
    void testContentThatCannotBeSyncedFailsTheCommit() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "old content"));
        CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", ".jpeg"}}));
        tx_->commit();
        const std::string row = storedRow();
        for (auto arm : {&FaultInjectionEnv::failSyncAt, &FaultInjectionEnv::failCloseAt}) {
            PersistentTransactionContextI* tx = fixture_->repository().beginTransaction(true);
            ReferencedPtr<DataWriterI> writer;
            CPPUNIT_ASSERT(object()->getDataWriter(tx, writer.getAssigmentAddress()));
            (env_.get()->*arm)(1);
            CPPUNIT_ASSERT(writeAll(writer.get(), "new content"));
            CPPUNIT_ASSERT(object()->setAttributes(tx, {{"extension", ".tif"}}));
            try {
                fixture_->repository().commitTransaction(tx);
                CPPUNIT_FAIL("the commit did not fail");
            } catch (const SqliteException& e) {
                CPPUNIT_ASSERT_EQUAL(std::string("cannot sync the content folders"), std::string(e.what()));
            }
            Transaction check(fixture_->repository());
            CPPUNIT_ASSERT_EQUAL(std::string("old content"), contentOf(object(), check.ctx()));
            CPPUNIT_ASSERT_EQUAL(row, storedRow());
        }
    }

    // The n-th write to disk fails while a page's content is replaced.
    void testFailedContentWriteChangesNothing() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "old content"));
        CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", ".jpeg"}}));
        writeView("Thumbnail", tenBytes(0));
        tx_->commit();
        const std::string row = storedRow();
        const std::string big(150 * 1024, 'n');
        // The note that keeps the object's files is the first append of each transaction.
        for (int n = 2; n <= 4; ++n) {
            Transaction tx(fixture_->repository());
            env_->failAppendAt(n);
            ReferencedPtr<DataWriterI> writer;
            CPPUNIT_ASSERT(object()->getDataWriter(tx.ctx(), writer.getAssigmentAddress()));
            bool ok = true;
            for (int i = 0; i < 3; ++i) ok = writer->write(big.data(), static_cast<uint32_t>(big.size())) && ok;
            ok = writer->close() && ok;
            CPPUNIT_ASSERT(!ok);
            CPPUNIT_ASSERT_EQUAL(std::string("old content"), contentOf(object(), tx.ctx()));
            tx.commit();
            CPPUNIT_ASSERT_EQUAL(row, storedRow());
            CPPUNIT_ASSERT(fixture_->dataFiles() ==
                           (Strings{"e/7/0000000000000001", "e/7/0000000000000001.v_Thumbnail"}));
        }
    }

    void testFailedSnapshotCopyChangesNothing() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), std::string(100 * 1024, 'c')));
        writeView("Thumbnail", std::string(100 * 1024, 't'));
        tx_->commit();
        const std::string row = storedRow();
        // The note that keeps the object's files comes first; then two writes per copy (a full buffer, then the
        // rest): the content's first and last, then the view's.
        for (int n = 2; n <= 5; ++n) {
            Transaction tx(fixture_->repository());
            env_->failAppendAt(n);
            CPPUNIT_ASSERT(!object()->createSnapshot(tx.ctx()));
            CPPUNIT_ASSERT(!object()->canRevert(tx.ctx()));
            tx.commit();
            CPPUNIT_ASSERT_EQUAL(row, storedRow());
            CPPUNIT_ASSERT(fixture_->dataFiles() ==
                           (Strings{"e/7/0000000000000001", "e/7/0000000000000001.v_Thumbnail"}));
        }
    }

    // A revert whose rename fails, or whose row update the database refuses, leaves the object as it was: content,
    // views, attributes and snapshot, so that the transaction can commit and a later revert still works.
    void testFailedRevertLeavesTheObjectAsItWas() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        writeView("Thumbnail", tenBytes(0));
        CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", ".jpeg"}}));
        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "cau, this is longer"));
        writeView("Thumbnail", tenBytes(20), false);
        writeView("Late", tenBytes(40));
        CPPUNIT_ASSERT(object()->setAttributes(ctx(), {{"extension", ".tif"}}));
        tx_->commit();
        const std::string before = objectState();
        const std::function<void(int)> failures[] = {
            [this](int n) { env_->failRenameAt(n); },
            [this](int n) { env_->failLinkAt(n); },
            [this](int n) { env_->failRemoveAt(n); },
            [this](int) {
                sqlite3_exec(fixture_->repository().getDatabase().handle(),
                             "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.dbObject "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                             nullptr, nullptr, nullptr);
            },
        };
        int failed = 0;
        for (const auto& fail : failures) {
            for (int n = 1; n <= 4; ++n) {
                PersistentTransactionContextI* tx = fixture_->repository().beginTransaction(true);
                fail(n);
                AttributeMap attributes;
                bool reverted = false;
                try {
                    reverted = object()->revert(tx, attributes);
                } catch (const SqliteException&) {
                }
                sqlite3_exec(fixture_->repository().getDatabase().handle(), "DROP TRIGGER IF EXISTS temp.refuse",
                             nullptr, nullptr, nullptr);
                env_->failRenameAt(0);
                env_->failLinkAt(0);
                env_->failRemoveAt(0);
                if (reverted) {
                    // The failure came after this revert's last step of that kind.
                    fixture_->repository().rollbackTransaction(tx);
                    continue;
                }
                ++failed;
                CPPUNIT_ASSERT_EQUAL(before, objectState());
                fixture_->repository().commitTransaction(tx);
                CPPUNIT_ASSERT_EQUAL(before, objectState());
            }
        }
        CPPUNIT_ASSERT(failed >= 4);
        Transaction tx(fixture_->repository());
        AttributeMap attributes;
        CPPUNIT_ASSERT(object()->revert(tx.ctx(), attributes));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), std::string(attributes["extension"]));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), contentOf(object(), tx.ctx()));
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(object()->getView(tx.ctx(), "Thumbnail", view.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(tenBytes(0), contentOf(view.get(), tx.ctx()));
        CPPUNIT_ASSERT(!object()->getView(tx.ctx(), "Late", view.getAssigmentAddress()));
    }

    // The database refuses to delete the row (a full disk does): the row stays, and so does every file it lists.
    void testRemovalRefusedByTheDatabaseKeepsEveryFile() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "ahoj"));
        writeView("Thumbnail", tenBytes(0));
        CPPUNIT_ASSERT(object()->createSnapshot(ctx()));
        tx_->commit();
        const std::string before = objectState();
        sqlite3_exec(fixture_->repository().getDatabase().handle(),
                     "CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.dbObject BEGIN SELECT RAISE(ABORT, 'refused'); "
                     "END",
                     nullptr, nullptr, nullptr);
        {
            Transaction tx(fixture_->repository());
            CPPUNIT_ASSERT_THROW(document_->removeObject(tx.ctx(), object_.release()), SqliteException);
        }
        CPPUNIT_ASSERT_EQUAL(before, objectState());
    }

    // A file moved in stays where it was until the transaction commits; a rollback leaves it there.
    void testMovedImportKeepsItsSourceUntilTheCommit() {
        CPPUNIT_ASSERT(writeContent(object(), ctx(), "old content"));
        tx_->commit();
        const std::string source = fixture_->temp.file("moved");
        writeFile(source, "imported");
        PersistentTransactionContextI* tx = fixture_->repository().beginTransaction(true);
        CPPUNIT_ASSERT(object()->importContent(tx, Zeltrova::pstring(source), true));
        CPPUNIT_ASSERT_EQUAL(std::string("imported"), contentOf(object(), tx));
        CPPUNIT_ASSERT_EQUAL(std::string("imported"), readFile(source));
        fixture_->repository().rollbackTransaction(tx);
        CPPUNIT_ASSERT_EQUAL(std::string("imported"), readFile(source));
        Transaction check(fixture_->repository());
        CPPUNIT_ASSERT_EQUAL(std::string("old content"), contentOf(object(), check.ctx()));
        CPPUNIT_ASSERT(object()->importContent(check.ctx(), Zeltrova::pstring(source), true));
        check.commit();
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), source));
        Transaction after(fixture_->repository());
        CPPUNIT_ASSERT_EQUAL(std::string("imported"), contentOf(object(), after.ctx()));
    }

    void testContentFileOperations() {
        CPPUNIT_ASSERT_EQUAL(0xFFFFFFFFu, object()->getContentSize(ctx()));
        Zeltrova::pstring path;
        CPPUNIT_ASSERT(object()->getContentPath(ctx(), path));
        CPPUNIT_ASSERT_EQUAL(fixture_->dataPath() + "/e/7/0000000000000001", std::string(path));

        writeFile(fixture_->temp.file("import"), "imported");
        CPPUNIT_ASSERT(object()->importContent(ctx(), Zeltrova::pstring(fixture_->temp.file("import")), false));
        CPPUNIT_ASSERT_EQUAL(8u, object()->getContentSize(ctx()));
        CPPUNIT_ASSERT(object()->copyContentTo(ctx(), Zeltrova::pstring(fixture_->temp.file("copy"))));
        CPPUNIT_ASSERT_EQUAL(std::string("imported"), readFile(fixture_->temp.file("copy")));
        CPPUNIT_ASSERT(object()->importContent(ctx(), path, true));  // its own file: nothing to do
        CPPUNIT_ASSERT_EQUAL(std::string("imported"), contentOf(object(), ctx()));
    }

    // A view object outlives its view, and an object its row: record operations fail, file operations still work.
    void testOperationsAfterTheRowIsGone() {
        ReferencedPtr<PersistentObjectViewI> view;
        CPPUNIT_ASSERT(object()->createView(ctx(), "Thumbnail", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(object()->removeView(ctx(), "Thumbnail"));
        AttributeMap attributes;
        CPPUNIT_ASSERT(!view->getAttributes(ctx(), attributes));
        CPPUNIT_ASSERT(!view->setAttribute(ctx(), "a", "b"));
        CPPUNIT_ASSERT(writeContent(view.get(), ctx(), "still a file"));
        CPPUNIT_ASSERT_EQUAL(uint64_t(12), view->getSize(ctx()));
        CPPUNIT_ASSERT(!view->getAttributes(nullptr, attributes));

        std::unique_ptr<PersistentObjectI> twin(new SqliteObject(fixture_->repository().getDatabase(), 1));
        CPPUNIT_ASSERT(document_->removeObject(ctx(), object_.release()));
        CPPUNIT_ASSERT(!twin->getAttributes(ctx(), attributes));
        CPPUNIT_ASSERT(!twin->setAttributes(ctx(), {}));
        CPPUNIT_ASSERT(!twin->canRevert(ctx()));
        CPPUNIT_ASSERT(!twin->createSnapshot(ctx()));
        CPPUNIT_ASSERT(!twin->createView(ctx(), "x", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!twin->getView(ctx(), "x", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!dynamic_cast<SqliteObject&>(*twin).remove(ctx()));
    }

private:
    PersistentTransactionContextI* ctx() const { return tx_->ctx(); }
    PersistentObjectI* object() const { return object_.get(); }

    void writeView(const char* name, const std::string& bytes, bool create = true) {
        ReferencedPtr<PersistentObjectViewI> view;
        if (create) {
            CPPUNIT_ASSERT(object()->createView(ctx(), name, view.getAssigmentAddress()));
        } else {
            CPPUNIT_ASSERT(object()->getView(ctx(), name, view.getAssigmentAddress()));
        }
        CPPUNIT_ASSERT(writeContent(view.get(), ctx(), bytes));
    }
    void setViewAttribute(const char* view, const char* name, const char* value) {
        ReferencedPtr<PersistentObjectViewI> found;
        CPPUNIT_ASSERT(object()->getView(ctx(), view, found.getAssigmentAddress()));
        CPPUNIT_ASSERT(found->setAttribute(ctx(), name, value));
    }
    std::string storedRow() const {
        return fixture_->query("select hex(attributes), hex(snapshots), hex(views), document from dbObject");
    }
    // The row and every content file with its bytes in hexadecimal.
    std::string objectState() const {
        std::string state = storedRow();
        for (const std::string& file : fixture_->dataFiles()) {
            state += "\n" + file + "=";
            for (unsigned char c : readFile(fixture_->dataPath() + "/" + file)) {
                state += "0123456789abcdef"[c >> 4];
                state += "0123456789abcdef"[c & 15];
            }
        }
        return state;
    }

    std::unique_ptr<FaultInjectionEnv> env_;
    std::unique_ptr<RepositoryFixture> fixture_;
    std::unique_ptr<Transaction> tx_;
    std::unique_ptr<PersistentDocumentI> document_;
    std::unique_ptr<PersistentObjectI> object_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(ObjectTest);

