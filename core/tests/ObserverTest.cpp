// Notifications through the repository's observer manager.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Page.h"
#include "RepositoryHarness.h"

using coretest::RecordingObserver;
using Events = std::vector<std::string>;

namespace {

// Runs an action on its first pageCreated, then records like any other.
class ActingObserver : public RecordingObserver {
public:
    // One-shot hook; while it is empty the observer only records.
    std::function<void()> action;
    void pageCreated(DocumentRepositoryTransaction* t, Page* p) override {
        // The hook is emptied before it runs, so a later or nested pageCreated does not run it
        // again. Recording comes after the hook, so an observer that removes itself in its own
        // action still logs the event it was being told about.
        if (action) std::exchange(action, nullptr)();
        RecordingObserver::pageCreated(t, p);
    }
};

}  // namespace

// Observers live on the stack of each test and the manager is handed their addresses, so a test
// takes its observers out again before it returns; tearDown runs only after they are gone.
class ObserverTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ObserverTest);
    CPPUNIT_TEST(documentCreatedNeverArrives);
    CPPUNIT_TEST(pageNotificationsAreHeldBackWhileLocked);
    CPPUNIT_TEST(notificationsOfPagesAndDocuments);
    CPPUNIT_TEST(eachObserverOnceInAddressOrder);
    CPPUNIT_TEST(observersChangingTheSetDuringAWalk);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        r_ = std::make_unique<coretest::LockedRepository>();
        tx_ = r_->tx;
        manager_ = r_->repo()->getObserverManager();
    }
    void tearDown() override { r_.reset(); }

    void documentCreatedNeverArrives() {
        RecordingObserver a, b;
        manager_->addObserver(&a);
        manager_->addObserver(&b);
        Document* doc = r_->repo()->createDocument(tx_, "root", {});
        doc->createPage(tx_, {});
        // Calling the manager directly shows that the notification itself reaches no observer, not
        // merely that createDocument omits it.
        manager_->documentCreated(tx_, doc);
        CPPUNIT_ASSERT_EQUAL(size_t(0), a.count("documentCreated"));
        // Removing the document: one documentRemoved each, no pageRemoved.
        const std::string id = std::to_string(doc->getId());
        // The id is read before this call so that doc is not touched once it has been removed.
        CPPUNIT_ASSERT(r_->repo()->removeDocument(tx_, doc));
        for (RecordingObserver* o : {&a, &b}) {
            CPPUNIT_ASSERT((o->events == Events{"pageCreated 1", "documentRemoved " + id}));
        }
        manager_->removeObserver(&a);
        manager_->removeObserver(&b);
    }

    void pageNotificationsAreHeldBackWhileLocked() {
        RecordingObserver o;
        Document* doc = r_->repo()->createDocument(tx_, "root", {});
        Page* first = doc->createPage(tx_, {});
        manager_->addObserver(&o);
        doc->lock(tx_);
        CPPUNIT_ASSERT(doc->isLocked(tx_));
        // Asking for number 1 puts the new page ahead of the first, so that a change of an
        // existing page is also tried under the lock.
        Page* page = doc->createPage(tx_, {{"Page.number", "1"}});  // also renumbers and stores the first
        CPPUNIT_ASSERT(doc->removePage(tx_, page));
        CPPUNIT_ASSERT(first->storeAttributes(tx_));
        CPPUNIT_ASSERT((o.events == Events{"documentLocked 1"}));

        // Unlocking does not replay what was held back: in the list below, documentUnlocked is
        // followed directly by events of the calls made after it.
        doc->unlock(tx_);
        CPPUNIT_ASSERT(!doc->isLocked(tx_));
        page = doc->createPage(tx_, {{"Page.number", "1"}});
        const std::string p = std::to_string(page->getId());
        CPPUNIT_ASSERT(doc->removePage(tx_, page));
        // Inserting at number 1 shifts the first page, whose pageChanged 1 comes before
        // pageCreated; removing the new page shifts it back, giving the last pageChanged 1.
        CPPUNIT_ASSERT((o.events == Events{"documentLocked 1", "documentUnlocked 1", "pageChanged 1",
                                           "pageCreated " + p, "pageRemoved " + p, "pageChanged 1"}));
        manager_->removeObserver(&o);
    }

    void notificationsOfPagesAndDocuments() {
        RecordingObserver o;
        manager_->addObserver(&o);
        Document* doc = r_->repo()->createDocument(tx_, "root", {});
        CPPUNIT_ASSERT(doc->storeAttributes(tx_));
        Page* page = doc->createPage(tx_, {});
        CPPUNIT_ASSERT(page->storeAttributes(tx_));
        CPPUNIT_ASSERT(doc->removeAllPages(tx_, true));
        manager_->removeObserver(&o);
        CPPUNIT_ASSERT((o.events == Events{"documentChanged 1", "pageCreated 1", "pageChanged 1", "pageRemoved 1"}));
        // Nothing after removal.
        doc->storeAttributes(tx_);
        CPPUNIT_ASSERT_EQUAL(size_t(4), o.events.size());
    }

    void eachObserverOnceInAddressOrder() {
        RecordingObserver observers[3];
        manager_->addObserver(nullptr);
        for (auto& o : observers) manager_->addObserver(&o);
        // A second registration must not bring a second event: observers[1] still expects a single
        // documentLocked.
        manager_->addObserver(&observers[1]);
        manager_->removeObserver(nullptr);
        manager_->removeObserver(&observers[2]);
        // Removing an observer that is already out must leave the other two registered.
        manager_->removeObserver(&observers[2]);
        Document* doc = r_->repo()->createDocument(tx_, "root", {});
        doc->lock(tx_);
        CPPUNIT_ASSERT((observers[0].events == Events{"documentLocked 1"}));
        CPPUNIT_ASSERT((observers[1].events == Events{"documentLocked 1"}));
        CPPUNIT_ASSERT(observers[2].events.empty());
        manager_->removeObserver(&observers[0]);
        manager_->removeObserver(&observers[1]);
    }

    // Observers register and remove observers, themselves included, while being told. The one added stands
    // after the adder in address order, so a walk over the live set would reach it at once.
    void observersChangingTheSetDuringAWalk() {
        ActingObserver observers[5];  // addresses ascend with the index: the order in which they are told
        ActingObserver& late = observers[4];
        for (int i = 0; i < 4; ++i) manager_->addObserver(&observers[i]);
        // This runs in the middle of the walk. observers[2] has not been told yet and must now be
        // skipped, while the newly added one must wait for the next notification.
        observers[0].action = [&] {
            manager_->removeObserver(&observers[2]);
            manager_->addObserver(&late);
        };
        // Removes the entry the walk is standing on; observers[3] must still be reached.
        observers[1].action = [&] { manager_->removeObserver(&observers[1]); };
        Document* doc = r_->repo()->createDocument(tx_, "root", {});
        doc->createPage(tx_, {});
        CPPUNIT_ASSERT((observers[0].events == Events{"pageCreated 1"}));
        CPPUNIT_ASSERT((observers[1].events == Events{"pageCreated 1"}));
        CPPUNIT_ASSERT(observers[2].events.empty());
        CPPUNIT_ASSERT((observers[3].events == Events{"pageCreated 1"}));
        CPPUNIT_ASSERT(late.events.empty());

        // Both actions are spent, so this walk meets indexes 0, 3 and 4: observers[1] stays at one
        // event, observers[3] gets its second and late its first.
        doc->createPage(tx_, {});
        CPPUNIT_ASSERT_EQUAL(size_t(1), observers[1].events.size());
        CPPUNIT_ASSERT((late.events == Events{"pageCreated 2"}));
        CPPUNIT_ASSERT_EQUAL(size_t(2), observers[3].events.size());
        manager_->removeObserver(&observers[0]);
        manager_->removeObserver(&observers[3]);
        manager_->removeObserver(&late);
    }

private:
    std::unique_ptr<coretest::LockedRepository> r_;
    // Both pointers are obtained through r_ and are stale after tearDown until setUp fetches them
    // again.
    DocumentRepositoryTransaction* tx_ = nullptr;
    ObserverManager* manager_ = nullptr;
};

CPPUNIT_TEST_SUITE_REGISTRATION(ObserverTest);
