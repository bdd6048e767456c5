// Observers of a repository and the manager that fans notifications out to them.
#pragma once

#include <set>

class Document;
class DocumentRepositoryTransaction;
class Page;
class Task;

// Told of changes inside a repository, on the thread that holds the lock, inside the transaction.
class DocumentRepositoryObserver {
public:
    virtual ~DocumentRepositoryObserver() = default;
    virtual void documentCreated(DocumentRepositoryTransaction* transaction, Document* document) = 0;
    virtual void documentRemoved(DocumentRepositoryTransaction* transaction, Document* document) = 0;
    virtual void documentChanged(DocumentRepositoryTransaction* transaction, Document* document) = 0;
    virtual void documentLocked(DocumentRepositoryTransaction* transaction, Document* document) = 0;
    virtual void documentUnlocked(DocumentRepositoryTransaction* transaction, Document* document) = 0;
    virtual void pageCreated(DocumentRepositoryTransaction* transaction, Page* page) = 0;
    virtual void pageRemoved(DocumentRepositoryTransaction* transaction, Page* page) = 0;
    virtual void pageChanged(DocumentRepositoryTransaction* transaction, Page* page) = 0;
    virtual void taskChanged(DocumentRepositoryTransaction* transaction, Task* task) = 0;
    virtual void taskCreated(DocumentRepositoryTransaction* transaction, Task* task) = 0;
    virtual void taskRemoved(DocumentRepositoryTransaction* transaction, Task* task) = 0;
};

// The repository's observer: passes every notification on to the registered observers in address order,
// except documentCreated (never passed on) and page notifications of a locked document (dropped).
// Observers are not owned; they may add or remove observers while being told.
class ObserverManager : public DocumentRepositoryObserver {
public:
    ObserverManager() = default;
    ~ObserverManager() override = default;
    ObserverManager(const ObserverManager&) = delete;
    ObserverManager& operator=(const ObserverManager&) = delete;

    // Null is ignored; an observer is held at most once.
    void addObserver(DocumentRepositoryObserver* observer);
    // Null and unknown observers are ignored.
    void removeObserver(DocumentRepositoryObserver* observer);

    void documentCreated(DocumentRepositoryTransaction* transaction, Document* document) override;
    void documentRemoved(DocumentRepositoryTransaction* transaction, Document* document) override;
    void documentChanged(DocumentRepositoryTransaction* transaction, Document* document) override;
    void documentLocked(DocumentRepositoryTransaction* transaction, Document* document) override;
    void documentUnlocked(DocumentRepositoryTransaction* transaction, Document* document) override;
    void pageCreated(DocumentRepositoryTransaction* transaction, Page* page) override;
    void pageRemoved(DocumentRepositoryTransaction* transaction, Page* page) override;
    void pageChanged(DocumentRepositoryTransaction* transaction, Page* page) override;
    void taskChanged(DocumentRepositoryTransaction* transaction, Task* task) override;
    void taskCreated(DocumentRepositoryTransaction* transaction, Task* task) override;
    void taskRemoved(DocumentRepositoryTransaction* transaction, Task* task) override;

private:
    template <class Notify>
    void tellAll(Notify notify);
    bool isPageHeldBack(DocumentRepositoryTransaction* transaction, Page* page) const;

    std::set<DocumentRepositoryObserver*> observers_;
};
