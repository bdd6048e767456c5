/*
 * Keeps a page's attributes in memory and passes content, snapshot and view requests on to its
 * stored object within the caller's transaction. Attribute edits stay in memory until
 * storeAttributes sends the entire set; attach pushes memory to the store, load pulls the other
 * way. One of those two has to run first, because the storing and forwarding calls of a page
 * answer false while stored_ is null. Views are wrapped as PageView objects that talk to the store
 * directly, without a copy in memory.
 */
#include "Page.h"

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "DocumentRepositoryObserver.h"

namespace {
const Zeltrova::u8string kPageNumber = "Page.number";
}

Attribute* Page::findAttribute(const Zeltrova::u8string& name) { return attributes_->findAttribute(name); }

bool Page::getAttribute(const Zeltrova::u8string& name, std::string& value) {
    return attributes_->getValue(name, value);
}

// The transaction goes unused: the change reaches neither the store nor the observer until
// storeAttributes runs.
void Page::setAttribute(DocumentRepositoryTransaction*, const Zeltrova::u8string& name, const std::string& value) {
    attributes_->setValue(name, value);
}

void Page::setAttributes(const AttributeMap& values) { attributes_->setValues(values); }

// The values are collected before the observer is called, so a change it makes to this page during
// pageChanged is not part of this write. At that moment the stored object still has its old
// attributes.
bool Page::storeAttributes(DocumentRepositoryTransaction* transaction) {
    if (!stored_) return false;
    AttributeMap values;
    attributes_->getValues(values);
    if (observer_) observer_->pageChanged(transaction, this);
    return stored_->setAttributes(persistentContextOf(transaction), values);
}

// The handle is set first because storeAttributes gives up without one. It stays set when storing
// fails.
bool Page::attach(DocumentRepositoryTransaction* transaction, PersistentObjectI* object) {
    stored_ = object;
    return storeAttributes(transaction);
}

// The object must not be null, as it is used unchecked. Reading into a local map leaves the
// attributes in memory as they were when the store answers false, though stored_ already points to
// the new object.
bool Page::load(DocumentRepositoryTransaction* transaction, PersistentObjectI* object) {
    stored_ = object;
    AttributeMap values;
    if (!stored_->getAttributes(persistentContextOf(transaction), values)) return false;
    attributes_->setValues(values);
    return true;
}

bool Page::getDataReader(DocumentRepositoryTransaction* transaction, DataReaderI** reader) {
    return stored_ && stored_->getDataReader(persistentContextOf(transaction), reader);
}

bool Page::getDataWriter(DocumentRepositoryTransaction* transaction, DataWriterI** writer) {
    return stored_ && stored_->getDataWriter(persistentContextOf(transaction), writer);
}

bool Page::canRevert(DocumentRepositoryTransaction* transaction) {
    return stored_ && stored_->canRevert(persistentContextOf(transaction));
}

bool Page::createSnapshot(DocumentRepositoryTransaction* transaction) {
    return stored_ && stored_->createSnapshot(persistentContextOf(transaction));
}

bool Page::revert(DocumentRepositoryTransaction* transaction) {
    if (!stored_) return false;
    std::string number;
    // Read before setValues below, which overwrites the number in memory with that of the
    // snapshot.
    const bool numbered = attributes_->getValue(kPageNumber, number);
    AttributeMap restored;
    if (!stored_->revert(persistentContextOf(transaction), restored)) return false;
    attributes_->setValues(restored);

    // The snapshot may predate a renumbering; bringing its number back would break the document's numbering.
    const auto snapshotNumber = restored.find(kPageNumber);
    // Example: the page is now "5" and the snapshot says "3". The store and memory both hold "3"
    // at this point, so "5" is set in memory and all attributes are written again.
    if (numbered && snapshotNumber != restored.end() && snapshotNumber->second != number) {
        attributes_->setValue(kPageNumber, number);
        storeAttributes(transaction);  // tells the observer
        return true;
    }
    // Reached only when nothing was written back; storeAttributes has its own pageChanged, so
    // notifying on both paths would report one revert twice.
    if (observer_) observer_->pageChanged(transaction, this);
    return true;
}

// Shared by createPageView and getPageView, which differ only in the question put to the store.
// The check of stored_ comes before ask runs, so the lambdas may use the pointer unchecked.
template <class Ask>
bool Page::makeView(Ask ask, PageView** view) {
    if (!stored_) return false;
    ReferencedPtr<PersistentObjectViewI> stored;
    // An answer of true with a null view also counts as failure, so a PageView made here has a
    // stored view behind it.
    if (!ask(stored.getAssigmentAddress()) || !stored) return false;
    PageView* made = new qmbase::ReferencedImplMT<PageView>(stored.get(), this);
    // This is the caller's reference. The local pointer gives up its own on return, while the
    // PageView holds the stored view through view_.
    made->addRef();
    *view = made;
    return true;
}

bool Page::createPageView(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name, PageView** view) {
    return makeView(
        [&](PersistentObjectViewI** out) { return stored_->createView(persistentContextOf(transaction), name, out); },
        view);
}

bool Page::getPageView(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name, PageView** view) {
    return makeView(
        [&](PersistentObjectViewI** out) { return stored_->getView(persistentContextOf(transaction), name, out); },
        view);
}

bool Page::removePageView(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name) {
    return stored_ && stored_->removeView(persistentContextOf(transaction), name);
}

// The page is a plain pointer and is not kept alive by the view, so getPage is of use only while
// the page exists.
PageView::PageView(PersistentObjectViewI* view, Page* page) : view_(view), page_(page) {}

uint64_t PageView::getSize(DocumentRepositoryTransaction* transaction) {
    return view_->getSize(persistentContextOf(transaction));
}

bool PageView::getAttributes(DocumentRepositoryTransaction* transaction, AttributeMap& attributes) {
    return view_->getAttributes(persistentContextOf(transaction), attributes);
}

// Goes straight to the store, unlike Page::setAttribute, and tells no observer.
bool PageView::setAttribute(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name,
                            const Zeltrova::u8string& value) {
    return view_->setAttribute(persistentContextOf(transaction), name, value);
}

bool PageView::getDataReader(DocumentRepositoryTransaction* transaction, DataReaderI** reader) {
    return view_->getDataReader(persistentContextOf(transaction), reader);
}

bool PageView::getDataWriter(DocumentRepositoryTransaction* transaction, DataWriterI** writer) {
    return view_->getDataWriter(persistentContextOf(transaction), writer);
}

// With two pages the calls give order[0], order[1], then null. The position stops at 2, the size,
// so further calls stay null. The flag lets the first call return index 0 instead of stepping past
// it; an empty order gives null at once.
Page* PageIterator::next() {
    const std::vector<Page*>& order = document_->pageOrder_;
    if (notStarted_) {
        notStarted_ = false;
        position_ = 0;
    } else if (position_ < order.size()) {
        ++position_;
    }
    return position_ < order.size() ? order[position_] : nullptr;
}
