/*
 * Passes repository notifications on to the registered observers on the calling thread, one after
 * another. Page notifications first go through a check of the document's lock, while document and
 * task ones go straight to the common walk. The code takes no lock of its own, and an exception
 * from an observer ends the walk, so the remaining observers are not told.
 */
#include <vector>

#include "Document.h"
#include "DocumentRepositoryObserver.h"
#include "Page.h"

// Only the pointer is kept, so an observer must be removed before it is destroyed.
void ObserverManager::addObserver(DocumentRepositoryObserver* observer) {
    if (observer) observers_.insert(observer);
}

void ObserverManager::removeObserver(DocumentRepositoryObserver* observer) {
    if (observer) observers_.erase(observer);
}

// Walks a copy of the set, so observers may register or remove observers meanwhile; one removed during the walk
// is not told any more, one added is told from the next notification on.
template <class Notify>
void ObserverManager::tellAll(Notify notify) {
    const std::vector<DocumentRepositoryObserver*> walk(observers_.begin(), observers_.end());
    for (DocumentRepositoryObserver* observer : walk) {
        // With A, B and C walked in that order, if A removes B the copy still lists B, but the
        // count is now 0, so B is skipped without touching its pointer and C is told.
        if (observers_.count(observer)) notify(observer);
    }
}

// A null page, or one without a document, is not held back.
bool ObserverManager::isPageHeldBack(DocumentRepositoryTransaction* transaction, Page* page) const {
    Document* document = page ? page->getDocument() : nullptr;
    return document && document->isLocked(transaction);
}

// The body is required because the base method is pure virtual.
void ObserverManager::documentCreated(DocumentRepositoryTransaction*, Document*) {}

void ObserverManager::documentRemoved(DocumentRepositoryTransaction* transaction, Document* document) {
    tellAll([&](DocumentRepositoryObserver* o) { o->documentRemoved(transaction, document); });
}

// Locked documents are reported too, since the lock check covers page notifications only.
void ObserverManager::documentChanged(DocumentRepositoryTransaction* transaction, Document* document) {
    tellAll([&](DocumentRepositoryObserver* o) { o->documentChanged(transaction, document); });
}

void ObserverManager::documentLocked(DocumentRepositoryTransaction* transaction, Document* document) {
    tellAll([&](DocumentRepositoryObserver* o) { o->documentLocked(transaction, document); });
}

void ObserverManager::documentUnlocked(DocumentRepositoryTransaction* transaction, Document* document) {
    tellAll([&](DocumentRepositoryObserver* o) { o->documentUnlocked(transaction, document); });
}

// The lock is checked once, before the walk, so an observer that locks the document meanwhile does
// not stop the others from being told.
void ObserverManager::pageCreated(DocumentRepositoryTransaction* transaction, Page* page) {
    if (isPageHeldBack(transaction, page)) return;
    tellAll([&](DocumentRepositoryObserver* o) { o->pageCreated(transaction, page); });
}

// A dropped notification is not queued for later, so an observer that tracks pages can't count on
// hearing of each removal.
void ObserverManager::pageRemoved(DocumentRepositoryTransaction* transaction, Page* page) {
    if (isPageHeldBack(transaction, page)) return;
    tellAll([&](DocumentRepositoryObserver* o) { o->pageRemoved(transaction, page); });
}

void ObserverManager::pageChanged(DocumentRepositoryTransaction* transaction, Page* page) {
    if (isPageHeldBack(transaction, page)) return;
    tellAll([&](DocumentRepositoryObserver* o) { o->pageChanged(transaction, page); });
}

void ObserverManager::taskChanged(DocumentRepositoryTransaction* transaction, Task* task) {
    tellAll([&](DocumentRepositoryObserver* o) { o->taskChanged(transaction, task); });
}

void ObserverManager::taskCreated(DocumentRepositoryTransaction* transaction, Task* task) {
    tellAll([&](DocumentRepositoryObserver* o) { o->taskCreated(transaction, task); });
}

// The same task pointer goes to each observer in turn, so the task must stay alive until this
// returns.
void ObserverManager::taskRemoved(DocumentRepositoryTransaction* transaction, Task* task) {
    tellAll([&](DocumentRepositoryObserver* o) { o->taskRemoved(transaction, task); });
}
