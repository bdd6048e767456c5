// Pages of a document: numbering on insertion and removal, "Page.modified" marks, the page order (shown pages
// before hidden ones) and the page iterator.
#include <cppunit/extensions/HelperMacros.h>

#include <map>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Page.h"
#include "RepositoryHarness.h"

using coretest::valueOf;
using States = std::map<std::string, std::string>;  // page name -> "<Page.number> <Page.modified>"
using Messages = std::vector<std::string>;

class PageTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(PageTest);
    CPPUNIT_TEST(renumberingSequence);
    CPPUNIT_TEST(modifiedMarksOfRenumberedPages);
    CPPUNIT_TEST(pageOrderPutsShownPagesFirst);
    CPPUNIT_TEST(removePageRefusesForeignPages);
    CPPUNIT_TEST(pageWithoutStoreAnswersFalse);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        r_ = std::make_unique<coretest::LockedRepository>();
        tx_ = r_->tx;
        doc_ = r_->repo()->createDocument(tx_, "root", {});
    }
    void tearDown() override { r_.reset(); }

    // Each step creates or removes one page; afterwards every page stands as listed, "<Page.number>
    // <Page.modified>" ("-": none), in memory and in the store, and the iterator walks them in number order.
    // A page that moves gets the low bit of its mark set (none counts as 0); a page that stays keeps it.
    void renumberingSequence() {
        struct Step {
            const char* name;
            AttributeMap create;  // empty: remove the named page
            States after;
        } steps[] = {
            {"A", {{"Page.mode", "Normal"}}, {{"A", "1 -"}}},
            {"B",
             {{"Page.mode", "Normal"}, {"Page.number", "1"}, {"Page.modified", "0"}},
             {{"B", "1 0"}, {"A", "2 1"}}},
            {"C",
             {{"Page.mode", "Hidden"}, {"Page.number", "1"}, {"Page.modified", "2"}},
             {{"B", "1 0"}, {"A", "2 1"}, {"C", "3 2"}}},
            {"D",
             {{"Page.mode", "Hidden"}, {"Page.number", "3"}},
             {{"B", "1 0"}, {"A", "2 1"}, {"D", "3 -"}, {"C", "4 3"}}},
            {"A", {}, {{"B", "1 0"}, {"D", "2 1"}, {"C", "3 3"}}},
            {"D", {}, {{"B", "1 0"}, {"C", "2 3"}}},
            {"E", {{"Page.mode", "Normal"}, {"Page.number", "0"}}, {{"B", "1 0"}, {"E", "2 -"}, {"C", "3 3"}}},
            // hidden without a number: after the last page
            {"F", {{"Page.mode", "Hidden"}}, {{"B", "1 0"}, {"E", "2 -"}, {"C", "3 3"}, {"F", "4 -"}}},
            // shown beyond the last page: after the last shown one
            {"G", {{"Page.number", "99"}}, {{"B", "1 0"}, {"E", "2 -"}, {"G", "3 -"}, {"C", "4 3"}, {"F", "5 1"}}},
            // hidden at a shown position: the first hidden position after it
            {"H",
             {{"Page.mode", "Hidden"}, {"Page.number", "2"}},
             {{"B", "1 0"}, {"E", "2 -"}, {"G", "3 -"}, {"H", "4 -"}, {"C", "5 3"}, {"F", "6 1"}}},
            // shown at the first position: everybody moves
            {"I",
             {{"Page.number", "1"}},
             {{"I", "1 -"}, {"B", "2 1"}, {"E", "3 1"}, {"G", "4 1"}, {"H", "5 1"}, {"C", "6 3"}, {"F", "7 1"}}},
            // hidden beyond the last page
            {"J",
             {{"Page.mode", "Hidden"}, {"Page.number", "42"}},
             {{"I", "1 -"},
              {"B", "2 1"},
              {"E", "3 1"},
              {"G", "4 1"},
              {"H", "5 1"},
              {"C", "6 3"},
              {"F", "7 1"},
              {"J", "8 -"}}},
            {"H",
             {},
             {{"I", "1 -"}, {"B", "2 1"}, {"E", "3 1"}, {"G", "4 1"}, {"C", "5 3"}, {"F", "6 1"}, {"J", "7 1"}}},
        };
        std::map<std::string, Page*> pages;
        for (const Step& step : steps) {
            const std::string context = std::string("after ") + step.name;
            if (step.create.empty()) {
                CPPUNIT_ASSERT(doc_->removePage(tx_, pages.at(step.name)));
                pages.erase(step.name);
            } else {
                Page* page = doc_->createPage(tx_, step.create);
                CPPUNIT_ASSERT(page);
                pages[step.name] = page;
            }
            States inMemory, inStore;
            for (const auto& [name, page] : pages) {
                inMemory[name] = stateOf(*page);
                AttributeMap stored;
                page->getPersistentObject()->getAttributes(tx_->getPersistentContext(), stored);
                inStore[name] = stored.at("Page.number") + " " +
                                (stored.count("Page.modified") ? stored.at("Page.modified") : std::string("-"));
            }
            CPPUNIT_ASSERT_MESSAGE(context, inMemory == step.after);
            CPPUNIT_ASSERT_MESSAGE(context, inStore == step.after);
            CPPUNIT_ASSERT_MESSAGE(context, walk() == byNumber());
            CPPUNIT_ASSERT_EQUAL(step.after.size(), walk().size());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(7), r_->harness.store.data.objects.size());
        CPPUNIT_ASSERT(r_->harness.store.violations().empty());
    }

    // Inserting a shown page at 1 moves every page; "Page.modified" gets its low bit set on 0 to 3 and becomes
    // "1" otherwise. A page whose number stays keeps its mark and is not stored again.
    void modifiedMarksOfRenumberedPages() {
        const std::pair<const char*, const char*> marks[] = {
            {"0", "1"}, {"1", "1"}, {"2", "3"}, {"3", "3"}, {"7", "1"}, {"x", "1"}, {"-2", "1"}, {nullptr, "1"},
        };
        std::vector<Page*> pages;
        for (const auto& [before, after] : marks) {
            AttributeMap attributes{{"Page.mode", "Normal"}};
            if (before) attributes["Page.modified"] = before;
            pages.push_back(doc_->createPage(tx_, attributes));
            CPPUNIT_ASSERT_EQUAL(before ? std::string(before) : "<absent>", valueOf(*pages.back(), "Page.modified"));
        }
        Page* hidden = doc_->createPage(tx_, {{"Page.mode", "Hidden"}, {"Page.modified", "2"}});
        doc_->createPage(tx_, {{"Page.number", "1"}});
        for (size_t i = 0; i < pages.size(); ++i) {
            CPPUNIT_ASSERT_EQUAL(std::to_string(i + 2), valueOf(*pages[i], "Page.number"));
            CPPUNIT_ASSERT_EQUAL(std::string(marks[i].second), valueOf(*pages[i], "Page.modified"));
        }
        CPPUNIT_ASSERT_EQUAL(std::string("3"), valueOf(*hidden, "Page.modified"));

        // A hidden page added at the end moves nobody: nothing else is written.
        pages[0]->setAttribute(tx_, "Page.modified", "2");
        const int writes = r_->harness.store.callCount("object.setAttributes");
        doc_->createPage(tx_, {{"Page.mode", "Hidden"}});
        CPPUNIT_ASSERT_EQUAL(writes + 1, r_->harness.store.callCount("object.setAttributes"));
        CPPUNIT_ASSERT_EQUAL(std::string("2"), valueOf(*pages[0], "Page.modified"));
    }

    // The order is taken from the attributes at the last create, remove or load, never from later changes.
    void pageOrderPutsShownPagesFirst() {
        CPPUNIT_ASSERT(doc_->createPageIterator(tx_)->next() == nullptr);
        Page* hidden = doc_->createPage(tx_, {{"Page.mode", "Hidden"}});
        Page* second = doc_->createPage(tx_, {});
        Page* first = doc_->createPage(tx_, {{"Page.mode", "Normal"}, {"Page.number", "1"}});
        CPPUNIT_ASSERT((walk() == std::vector<Page*>{first, second, hidden}));
        CPPUNIT_ASSERT_EQUAL(std::string("3"), valueOf(*hidden, "Page.number"));

        // Changing attributes does not move pages until the order is rebuilt.
        first->setAttribute(tx_, "Page.mode", "Hidden");
        CPPUNIT_ASSERT((walk() == std::vector<Page*>{first, second, hidden}));

        // Equal numbers: creation order decides; a negative number sorts last among its kind.
        second->setAttribute(tx_, "Page.number", "-1");
        Page* last = doc_->createPage(tx_, {{"Page.mode", "Hidden"}});
        // first (hidden now, 1) moved to the hidden pages; renumbering then closed the order up.
        CPPUNIT_ASSERT((walk() == std::vector<Page*>{second, first, hidden, last}));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), valueOf(*second, "Page.number"));

        // Past the end the iterator stays at the end.
        std::unique_ptr<PageIterator> it = doc_->createPageIterator(tx_);
        for (int i = 0; i < 4; ++i) CPPUNIT_ASSERT(it->next());
        CPPUNIT_ASSERT(it->next() == nullptr);
        CPPUNIT_ASSERT(it->next() == nullptr);
        doc_->createPage(tx_, {});
        CPPUNIT_ASSERT(it->next() == nullptr);
    }

    void removePageRefusesForeignPages() {
        Document* other = r_->repo()->createDocument(tx_, "root", {});
        Page* mine = doc_->createPage(tx_, {});
        Page* theirs = other->createPage(tx_, {});
        CPPUNIT_ASSERT(!doc_->removePage(tx_, nullptr));
        CPPUNIT_ASSERT(!doc_->removePage(tx_, theirs));
        CPPUNIT_ASSERT_EQUAL(size_t(1), other->getPageCount());
        CPPUNIT_ASSERT(doc_->removePage(tx_, mine));
        CPPUNIT_ASSERT(!doc_->removePage(tx_, mine));
        CPPUNIT_ASSERT_EQUAL(size_t(0), doc_->getPageCount());
        CPPUNIT_ASSERT_EQUAL(size_t(1), r_->harness.store.data.objects.size());
    }

    void pageWithoutStoreAnswersFalse() {
        Page page;
        ReferencedPtr<DataReaderI> reader;
        ReferencedPtr<DataWriterI> writer;
        ReferencedPtr<PageView> view;
        CPPUNIT_ASSERT(!page.storeAttributes(tx_));
        CPPUNIT_ASSERT(!page.getDataReader(tx_, reader.getAssigmentAddress()));
        CPPUNIT_ASSERT(!page.getDataWriter(tx_, writer.getAssigmentAddress()));
        CPPUNIT_ASSERT(!page.canRevert(tx_));
        CPPUNIT_ASSERT(!page.revert(tx_));
        CPPUNIT_ASSERT(!page.createPageView(tx_, "v", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(!view);
    }

private:
    std::vector<Page*> walk() {
        std::vector<Page*> seen;
        std::unique_ptr<PageIterator> it = doc_->createPageIterator(tx_);
        while (Page* page = it->next()) seen.push_back(page);
        return seen;
    }
    std::vector<Page*> byNumber() {
        std::map<int, Page*> sorted;
        std::unique_ptr<PageIterator> it = doc_->createPageIterator(tx_);
        while (Page* page = it->next()) sorted[std::stoi(valueOf(*page, "Page.number"))] = page;
        std::vector<Page*> pages;
        for (const auto& [number, page] : sorted) pages.push_back(page);
        return pages;
    }
    static std::string stateOf(Page& page) {
        const std::string modified = valueOf(page, "Page.modified");
        return valueOf(page, "Page.number") + " " + (modified == "<absent>" ? "-" : modified);
    }

    std::unique_ptr<coretest::LockedRepository> r_;
    DocumentRepositoryTransaction* tx_ = nullptr;
    Document* doc_ = nullptr;
};

CPPUNIT_TEST_SUITE_REGISTRATION(PageTest);
