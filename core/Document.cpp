/*
 * Keeps a document's attributes and pages in memory and passes changes on to its stored
 * counterpart, which attach or load has to supply first. The page table owns the pages by id,
 * while a separate list of pointers holds their display order and is rebuilt after pages are added
 * or renumbered. Creating and removing a page both renumber the others, so positions run from 1
 * without gaps. Stored objects are borrowed from the store: each is either released back or handed
 * over for removal.
 */
#include "Document.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "DocumentRepository.h"
#include "DocumentRepositoryLock.h"
#include "DocumentRepositoryObserver.h"
#include "Page.h"
#include "PageTemplate.h"
#include "ScopeGuard.h"

namespace {

const Zeltrova::u8string kLock = "Document.lock";
const Zeltrova::u8string kIdInternal = "Document.id_internal";
const Zeltrova::u8string kPageNumber = "Page.number";
const Zeltrova::u8string kPageMode = "Page.mode";
const Zeltrova::u8string kPageModified = "Page.modified";
const char kHidden[] = "Hidden";

// A decimal attribute value; missing or non-numeric reads as 0.
int decimalOf(Page& page, const Zeltrova::u8string& name) {
    std::string value;
    page.getAttribute(name, value);
    return Zeltrova::u8string(value).toInt();
}

bool isHidden(Page& page) {
    std::string mode;
    return page.getAttribute(kPageMode, mode) && mode == kHidden;
}

// Where a page stands: shown before hidden, then by "Page.number" as unsigned (negative values last), then by
// creation (page number).
struct PageOrder {
    bool hidden;
    uint32_t number;
    uint32_t id;
    Page* page;

    // The cast sends negative numbers to the end: -1 becomes 4294967295. The id settles equal
    // numbers, so the order does not depend on the sort.
    explicit PageOrder(Page* p)
        : hidden(isHidden(*p)), number(static_cast<uint32_t>(decimalOf(*p, kPageNumber))), id(p->getId()), page(p) {}
    bool operator<(const PageOrder& other) const {
        return std::tie(hidden, number, id) < std::tie(other.hidden, other.number, other.id);
    }
};

// The low bit of "Page.modified" is set on the values 0 to 3; anything else becomes "1".
std::string modifiedAfterRenumbering(int modified) {
    // Setting the low bit turns 2 into 3 and leaves 1 and 3 as they are; 0, 4 and -1 all end as
    // "1".
    switch (modified) {
        case 1:
        case 2:
        case 3:
            return std::to_string(modified | 1);
        default:
            return "1";
    }
}

}  // namespace

Document::Document(DocumentTemplate* declaration, PageFactory* pageFactory)
    : pageFactory_(pageFactory), template_(declaration) {}

// Runs while the pages still exist, since the table is destroyed only after this body. Stored
// objects are not given back here; releasePages does that.
Document::~Document() {
    if (repository_) {
        for (const auto& [id, page] : pages_) repository_->unregisterPage(page.get());
    }
}

Attribute* Document::findAttribute(const Zeltrova::u8string& name) { return attributes_->findAttribute(name); }

bool Document::getAttribute(const Zeltrova::u8string& name, std::string& value) {
    if (attributes_->getValue(name, value)) return true;
    if (name != kIdInternal) return false;
    char digits[16];
    // Pads with zeros to ten digits, so 42 gives "0000000042"; a 32-bit value never needs more,
    // which leaves room in the buffer. An attribute of this name in the set takes precedence.
    std::snprintf(digits, sizeof digits, "%010u", static_cast<unsigned>(id_));
    value = digits;
    return true;
}

void Document::setAttribute(DocumentRepositoryTransaction*, const Zeltrova::u8string& name, const std::string& value) {
    attributes_->setValue(name, value);
}

bool Document::getAttributes(AttributeMap& values) const { return attributes_->getValues(values); }

void Document::setAttributes(DocumentRepositoryTransaction*, const AttributeMap& values) {
    attributes_->setValues(values);
}

bool Document::storeAttributes(DocumentRepositoryTransaction* transaction) {
    if (!stored_) return false;
    AttributeMap values;
    attributes_->getValues(values);
    // The observer hears of the change before the store is asked, so it is told even when storing
    // then fails.
    if (observer_) observer_->documentChanged(transaction, this);
    return stored_->setAttributes(persistentContextOf(transaction), values);
}

bool Document::attach(DocumentRepositoryTransaction* transaction, PersistentDocumentI* stored) {
    stored_ = stored;
    return storeAttributes(transaction);
}

bool Document::load(DocumentRepositoryTransaction* transaction, PersistentDocumentI* stored,
                    DocumentRepositoryObserver* observer) {
    stored_ = stored;
    PersistentTransactionContextI* context = persistentContextOf(transaction);
    AttributeMap values;
    if (!stored_->getAttributes(context, values)) return false;
    attributes_->setValues(values);

    std::list<PersistentObjectI*> objects;
    stored_->getObjects(context, objects);
    // Objects that no page has taken over yet go back to the store, on failure and on exceptions alike.
    zcore::ScopeGuard releaseRest([&] {
        for (PersistentObjectI* object : objects) stored_->releaseObject(object);
    });
    while (!objects.empty()) {
        std::unique_ptr<Page> page = pageFactory_ ? pageFactory_->createPage() : nullptr;
        if (!page) return false;
        page->document_ = this;
        if (!page->load(transaction, objects.front())) return false;
        // Removed from the list only once the page has loaded it. If load fails, the object is
        // still listed and the guard releases it.
        objects.pop_front();
        page->setObserver(observer);
        // Taken before the move below empties the owner; the id and the registration still need
        // the page.
        Page* loaded = page.get();
        pages_.emplace(loaded->getId(), std::move(page));
        if (repository_) repository_->registerPage(loaded);
    }
    sortPages();
    return true;
}

void Document::lock(DocumentRepositoryTransaction* transaction) {
    // Told before the flag is set, whereas unlock clears the flag first and tells the observer
    // afterwards. Both change the attribute in memory only.
    if (observer_) observer_->documentLocked(transaction, this);
    attributes_->setValue(kLock, "1");
}

void Document::unlock(DocumentRepositoryTransaction* transaction) {
    attributes_->setValue(kLock, "0");
    if (observer_) observer_->documentUnlocked(transaction, this);
}

bool Document::isLocked(DocumentRepositoryTransaction*) {
    std::string value;
    return attributes_->getValue(kLock, value) && value == "1";
}

// Each page's sort key is read once, and the result is a copy, so renumberPages can change numbers
// while it walks the list.
std::vector<Page*> Document::orderedPages() const {
    std::vector<PageOrder> keys;
    keys.reserve(pages_.size());
    for (const auto& [id, page] : pages_) keys.emplace_back(page.get());
    std::sort(keys.begin(), keys.end());
    std::vector<Page*> ordered;
    ordered.reserve(keys.size());
    for (const PageOrder& key : keys) ordered.push_back(key.page);
    return ordered;
}

void Document::sortPages() { pageOrder_ = orderedPages(); }

// Numbers the pages from 1 in display order and leaves one position free for a new page, which it
// returns. With shown pages 1, 2, 3 and a request for 2, the first page keeps 1, the others become
// 3 and 4, and the result is 2.
uint32_t Document::renumberPages(DocumentRepositoryTransaction* transaction, uint32_t requested, bool hidden) {
    uint32_t position = 1;
    uint32_t reserved = 0;
    bool reached = false;
    for (Page* page : orderedPages()) {
        // Positions start at 1, so 0 can mean that no place is reserved yet.
        if (reserved == 0) {
            const bool pageHidden = isHidden(*page);
            if (!hidden) {
                // A shown page has to stand before the hidden ones, so the first hidden page ends
                // the search: with two shown, one hidden and a request for 9, the new page gets 3
                // and the hidden one moves to 4.
                if (position == requested || pageHidden) reserved = position++;
            } else if (position == requested || reached) {
                // A hidden page may only stand before another hidden one. If the request falls on
                // a shown page, that is remembered and the place is taken at the first hidden page
                // after it.
                if (pageHidden) {
                    reserved = position++;
                } else {
                    reached = true;
                }
            }
        }
        // Pages whose number already fits are neither marked as modified nor stored.
        if (decimalOf(*page, kPageNumber) != static_cast<int>(position)) {
            page->setAttribute(transaction, kPageNumber, std::to_string(position));
            page->setAttribute(transaction, kPageModified, modifiedAfterRenumbering(decimalOf(*page, kPageModified)));
            page->storeAttributes(transaction);
        }
        ++position;
    }
    // Without a reserved place the new page goes behind the last one; an empty document gives 1.
    return reserved != 0 ? reserved : position;
}

Page* Document::createPage(DocumentRepositoryTransaction* transaction, const AttributeMap& attributes) {
    std::unique_ptr<Page> page = pageFactory_ ? pageFactory_->createPage() : nullptr;
    if (!page || !stored_) return nullptr;
    page->document_ = this;
    PersistentObjectI* object = stored_->createObject(persistentContextOf(transaction));
    if (!object) return nullptr;
    // Until the page is in the table, nobody else would give the object back.
    zcore::ScopeGuard releaseObject([&] { stored_->releaseObject(object); });

    for (const auto& [name, value] : attributes) page->setAttribute(transaction, name, value);
    const auto number = attributes.find(kPageNumber);
    // A missing or non-numeric number becomes 0, which matches no position, so the page goes to
    // the end of the shown or hidden pages.
    const uint32_t requested =
        number == attributes.end() ? 0 : static_cast<uint32_t>(Zeltrova::u8string(number->second).toInt());
    const auto mode = attributes.find(kPageMode);
    const bool hidden = mode != attributes.end() && mode->second == kHidden;
    // Replaces the requested number copied above with the reserved one. The new page is not in the
    // table yet, so the renumbering does not count it.
    page->setAttribute(transaction, kPageNumber, std::to_string(renumberPages(transaction, requested, hidden)));
    page->attach(transaction, object);
    releaseObject.dismiss();

    Page* created = page.get();
    pages_.emplace(created->getId(), std::move(page));
    if (repository_) repository_->registerPage(created);
    sortPages();
    created->setObserver(observer_);
    if (observer_) observer_->pageCreated(transaction, created);
    return created;
}

bool Document::removePage(DocumentRepositoryTransaction* transaction, Page* page) {
    // Found by address alone: a page that was removed already must not be touched.
    const auto found =
        std::find_if(pages_.begin(), pages_.end(), [page](const auto& entry) { return entry.second.get() == page; });
    if (!page || found == pages_.end()) return false;
    // Leaves the table before the renumbering so that it is not counted, but stays alive until the
    // end because the observer and the store call still need it.
    std::unique_ptr<Page> removed = std::move(found->second);
    pages_.erase(found);
    if (repository_) repository_->unregisterPage(page);
    std::erase(pageOrder_, page);
    // Should anything fail before the object is handed over for removal, it goes back to the store.
    zcore::ScopeGuard releaseObject([&] {
        if (page->stored_ && stored_) stored_->releaseObject(page->stored_);
    });

    if (observer_) observer_->pageRemoved(transaction, page);
    // Position 0 never occurs, so this call reserves nothing and just closes the gap: after page 2
    // of 3 is removed, the third becomes 2.
    renumberPages(transaction, 0, true);
    sortPages();
    // Also clears the page's object pointer, so the guard above finds nothing to release on a
    // normal return and needs no dismissal.
    removeObjectOf(transaction, *page);
    return true;
}

bool Document::removeAllPages(DocumentRepositoryTransaction* transaction, bool notify) {
    while (!pages_.empty()) {
        const auto first = pages_.begin();
        Page* page = first->second.get();
        if (repository_) repository_->unregisterPage(page);
        if (notify && observer_) observer_->pageRemoved(transaction, page);
        removeObjectOf(transaction, *page);
        std::erase(pageOrder_, page);
        // Destroys the page, so it comes after every use of the pointer. No renumbering is needed
        // because no page remains.
        pages_.erase(first);
    }
    pageOrder_.clear();
    return true;
}

// The page forgets its object before the store takes it over: whether the removal returns or throws, the object
// is the store's from then on and is never touched again.
void Document::removeObjectOf(DocumentRepositoryTransaction* transaction, Page& page) {
    PersistentObjectI* object = std::exchange(page.stored_, nullptr);
    if (object && stored_) stored_->removeObject(persistentContextOf(transaction), object);
}

// Gives the objects back without removing them from the store. The pages stay in memory without an
// object, so a second call does nothing.
void Document::releasePages() {
    for (const auto& [id, page] : pages_) {
        if (page->stored_ && stored_) stored_->releaseObject(page->stored_);
        page->stored_ = nullptr;
    }
}

std::unique_ptr<PageIterator> Document::createPageIterator(DocumentRepositoryTransaction*) {
    return std::make_unique<PageIterator>(this);
}
