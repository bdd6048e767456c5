// Page content, snapshots and revert, and named page views.
#include <cppunit/extensions/HelperMacros.h>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Page.h"
#include "RepositoryHarness.h"

using coretest::readContent;
using coretest::valueOf;
using coretest::writeContent;

class SnapshotTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SnapshotTest);
    CPPUNIT_TEST(oneSnapshotBringsContentAndAttributesBack);
    CPPUNIT_TEST(twoLevelsWithViews);
    CPPUNIT_TEST(revertKeepsUnnamedAttributesAndTellsObservers);
    CPPUNIT_TEST(revertKeepsTheCurrentPageNumber);
    CPPUNIT_TEST(viewsAreCreatedFoundAndRemovedByName);
    CPPUNIT_TEST(viewOutlivesItsPage);
    CPPUNIT_TEST_SUITE_END();

public:
    // Every test starts with a fresh store, a held lock and an empty "root" document. The
    // transaction is copied from the holder, so it goes stale as soon as a test unlocks it.
    void setUp() override {
        r_ = std::make_unique<coretest::LockedRepository>();
        tx_ = r_->tx;
        doc_ = r_->repo()->createDocument(tx_, "root", {});
    }
    void tearDown() override { r_.reset(); }

    void oneSnapshotBringsContentAndAttributesBack() {
        Page* page = doc_->createPage(tx_, {{"extension", ".jpeg"}});
        writeContent(tx_, *page, "ahoj");
        // Writing content does not create anything to go back to. Without a snapshot revert
        // answers false and leaves the attributes as they are.
        CPPUNIT_ASSERT(!page->canRevert(tx_));
        CPPUNIT_ASSERT(!page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));

        CPPUNIT_ASSERT(page->createSnapshot(tx_));
        page->setAttribute(tx_, "extension", ".tif");
        CPPUNIT_ASSERT(page->storeAttributes(tx_));
        writeContent(tx_, *page, "something else");
        CPPUNIT_ASSERT(page->canRevert(tx_));
        CPPUNIT_ASSERT(page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readContent(tx_, *page));
        // A revert uses up its snapshot: one was taken and one was reverted, so nothing is left.
        CPPUNIT_ASSERT(!page->canRevert(tx_));
    }

    // Snapshots stack up, and each revert goes back one level. Level 1 holds ".jpeg", "ahoj" and
    // thumbnail "t1"; level 2 holds ".tif", "cau", "t2" and the final view "f2"; the page then
    // moves on to ".bmp" and "nazdar" without a thumbnail. The reverts must show level 2 first and
    // then level 1.
    void twoLevelsWithViews() {
        Page* page = doc_->createPage(tx_, {{"extension", ".jpeg"}});
        writeContent(tx_, *page, "ahoj");
        ReferencedPtr<PageView> thumb;
        CPPUNIT_ASSERT(page->createPageView(tx_, "Thumbnail", thumb.getAssigmentAddress()));
        writeContent(tx_, *thumb, "t1");
        CPPUNIT_ASSERT(page->createSnapshot(tx_));

        setState(*page, ".tif", "cau");
        writeContent(tx_, *thumb, "t2");
        ReferencedPtr<PageView> final;
        CPPUNIT_ASSERT(page->createPageView(tx_, "FinalFileFormat", final.getAssigmentAddress()));
        writeContent(tx_, *final, "f2");
        CPPUNIT_ASSERT(page->createSnapshot(tx_));

        setState(*page, ".bmp", "nazdar");
        // The view is removed only after the second snapshot, so the first revert has to bring it
        // back and not merely restore its content.
        CPPUNIT_ASSERT(page->removePageView(tx_, "Thumbnail"));
        CPPUNIT_ASSERT_EQUAL(std::string("nazdar"), readContent(tx_, *page));

        // First revert: ".tif", "cau", both views as they were.
        CPPUNIT_ASSERT(page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".tif"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("cau"), readContent(tx_, *page));
        // The old handle belongs to the view that was removed, so the restored one is looked up by
        // name.
        CPPUNIT_ASSERT(page->getPageView(tx_, "Thumbnail", thumb.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(std::string("t2"), readContent(tx_, *thumb));
        CPPUNIT_ASSERT(page->getPageView(tx_, "FinalFileFormat", final.getAssigmentAddress()));
        CPPUNIT_ASSERT_EQUAL(std::string("f2"), readContent(tx_, *final));

        // Second revert: ".jpeg", "ahoj", the view made later is gone.
        CPPUNIT_ASSERT(page->canRevert(tx_));
        CPPUNIT_ASSERT(page->revert(tx_));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readContent(tx_, *page));
        // Here the handle is not fetched again: the one obtained after the first revert must show
        // the older content by itself.
        CPPUNIT_ASSERT_EQUAL(std::string("t1"), readContent(tx_, *thumb));
        CPPUNIT_ASSERT(!page->getPageView(tx_, "FinalFileFormat", final.getAssigmentAddress()));
        CPPUNIT_ASSERT(!page->canRevert(tx_));
        CPPUNIT_ASSERT(!page->revert(tx_));
    }

    void revertKeepsUnnamedAttributesAndTellsObservers() {
        coretest::RecordingObserver observer;
        Page* page = doc_->createPage(tx_, {{"extension", ".jpeg"}});
        CPPUNIT_ASSERT(page->createSnapshot(tx_));
        page->setAttribute(tx_, "extension", ".tif");
        // The snapshot knows nothing of this name. Revert puts back the attributes it did save and
        // does not clear the rest, so the value stays.
        page->setAttribute(tx_, "later", "kept");
        // Added only after the edits, so the recorded events come from the revert alone. The
        // observer is a local object and is taken out again before it goes out of scope.
        r_->repo()->getObserverManager()->addObserver(&observer);
        CPPUNIT_ASSERT(page->revert(tx_));
        r_->repo()->getObserverManager()->removeObserver(&observer);
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), valueOf(*page, "later"));
        CPPUNIT_ASSERT((observer.events == std::vector<std::string>{"pageChanged " + std::to_string(page->getId())}));
    }

    // A snapshot taken before a renumbering must not bring the old number back.
    void revertKeepsTheCurrentPageNumber() {
        Page* page = doc_->createPage(tx_, {{"extension", ".jpeg"}});
        CPPUNIT_ASSERT(page->createSnapshot(tx_));
        // The snapshot was taken while the page had number 1. This insertion at 1 pushes it to 2,
        // so the saved number now belongs to another page.
        doc_->createPage(tx_, {{"Page.number", "1"}});
        CPPUNIT_ASSERT_EQUAL(std::string("2"), valueOf(*page, "Page.number"));
        page->setAttribute(tx_, "extension", ".tif");
        CPPUNIT_ASSERT(page->storeAttributes(tx_));

        coretest::RecordingObserver observer;
        r_->repo()->getObserverManager()->addObserver(&observer);
        CPPUNIT_ASSERT(page->revert(tx_));
        r_->repo()->getObserverManager()->removeObserver(&observer);
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*page, "extension"));
        CPPUNIT_ASSERT_EQUAL(std::string("2"), valueOf(*page, "Page.number"));
        AttributeMap stored;
        // The store is checked as well as memory, since the old number could come back in only one
        // of them and would then show up after the next load.
        page->getPersistentObject()->getAttributes(tx_->getPersistentContext(), stored);
        CPPUNIT_ASSERT_EQUAL(std::string("2"), std::string(stored["Page.number"]));
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), std::string(stored["extension"]));
        // Keeping the number must not cost a second notification: one revert is one change to the
        // observers.
        CPPUNIT_ASSERT_EQUAL(size_t(1), observer.count("pageChanged"));

        // After a reopen the numbering is still 1, 2.
        r_->unlock();
        // Closing takes a lock of its own, hence the unlock before it. The page, document and
        // transaction used so far belong to the closed repository, so the rest works with a new
        // lock and finds the document by its id.
        r_->harness.reopen();
        DocumentRepositoryLock lock(r_->repo(), 1);
        std::unique_ptr<PageIterator> it =
            r_->repo()->getDocumentById(lock.getContext(), 1)->createPageIterator(nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), valueOf(*it->next(), "Page.number"));
        // The second page in order is the reverted one. Its extension shows that the restored
        // attributes were stored too.
        CPPUNIT_ASSERT_EQUAL(std::string(".jpeg"), valueOf(*it->next(), "extension"));
    }

    void viewsAreCreatedFoundAndRemovedByName() {
        Page* page = doc_->createPage(tx_, {});
        ReferencedPtr<PageView> view;
        CPPUNIT_ASSERT(!page->getPageView(tx_, "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!view);
        CPPUNIT_ASSERT(page->createPageView(tx_, "FinalFileFormat", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(view->getPage() == page);
        ReferencedPtr<PageView> again;
        CPPUNIT_ASSERT(page->getPageView(tx_, "FinalFileFormat", again.getAssigmentAddress()));
        // Each lookup gives a view object of its own. What is written through one is read through
        // the other below, so they share the stored content and attributes.
        CPPUNIT_ASSERT(again.get() != view.get());
        ReferencedPtr<PageView> duplicate;
        // A name can be used once per page: the second creation fails, leaves the pointer empty
        // and does not touch the first view.
        CPPUNIT_ASSERT(!page->createPageView(tx_, "FinalFileFormat", duplicate.getAssigmentAddress()));
        CPPUNIT_ASSERT(!duplicate);

        const std::string ten = "0123456789";
        writeContent(tx_, *view, ten);
        CPPUNIT_ASSERT_EQUAL(uint64_t(10), again->getSize(tx_));
        CPPUNIT_ASSERT_EQUAL(ten, readContent(tx_, *again));
        CPPUNIT_ASSERT(view->setAttribute(tx_, "MyAttr", "MyValue"));
        AttributeMap attributes;
        CPPUNIT_ASSERT(again->getAttributes(tx_, attributes));
        CPPUNIT_ASSERT((attributes == AttributeMap{{"MyAttr", "MyValue"}}));

        CPPUNIT_ASSERT(page->removePageView(tx_, "FinalFileFormat"));
        CPPUNIT_ASSERT(!page->removePageView(tx_, "FinalFileFormat"));
        CPPUNIT_ASSERT(!page->getPageView(tx_, "FinalFileFormat", duplicate.getAssigmentAddress()));
        CPPUNIT_ASSERT(page->createPageView(tx_, "FinalFileFormat", duplicate.getAssigmentAddress()));
        // Creating a view under a freed name starts from nothing: the size is 0, not the 10 bytes
        // written to the removed one.
        CPPUNIT_ASSERT_EQUAL(uint64_t(0), duplicate->getSize(tx_));
    }

    void viewOutlivesItsPage() {
        Page* page = doc_->createPage(tx_, {});
        ReferencedPtr<PageView> view;
        CPPUNIT_ASSERT(page->createPageView(tx_, "v", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(doc_->removePage(tx_, page));
        // The page is gone, but the reference held here keeps one view alive in the store, and it
        // still answers. Its size is 0 because nothing was ever written to it.
        CPPUNIT_ASSERT_EQUAL(1, r_->harness.store.live(memstore::Kind::View));
        CPPUNIT_ASSERT_EQUAL(uint64_t(0), view->getSize(tx_));
        // This was the last reference, so dropping it must release the view in the store.
        view.reset();
        CPPUNIT_ASSERT_EQUAL(0, r_->harness.store.live(memstore::Kind::View));
    }

private:
    // Gives the page an extension and content that differ at each level, so a revert to the wrong
    // level is noticed.
    void setState(Page& page, const char* extension, const char* content) {
        page.setAttribute(tx_, "extension", extension);
        CPPUNIT_ASSERT(page.storeAttributes(tx_));
        writeContent(tx_, page, content);
    }

    // Owns the repository and the lock; the two pointers below are borrowed from it and are valid
    // only while both last.
    std::unique_ptr<coretest::LockedRepository> r_;
    DocumentRepositoryTransaction* tx_ = nullptr;
    Document* doc_ = nullptr;
};

CPPUNIT_TEST_SUITE_REGISTRATION(SnapshotTest);
