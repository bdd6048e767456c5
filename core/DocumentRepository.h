// The in-memory face of one persistent repository: owns the document templates, keeps every stored document and
// task loaded, and creates, finds, walks and removes them inside the caller's transaction.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "DocumentRepositoryObserver.h"
#include "PersistenceInterfaces.h"
#include "ZeltrovaException.h"

class Document;
class DocumentFactory;
class DocumentIterator;
class DocumentRepository;
class DocumentRepositoryTransaction;
class Page;
class Task;
class TaskDescriptionI;
class TaskFactory;

// Takes care of stored documents whose type no template knows. Owned by the repository.
class UnknownDocumentHandlerI {
public:
    // A document for the stored type (typically from another template of factory), or null.
    virtual std::unique_ptr<Document> createDocument(DocumentRepository* repository, const std::string& type,
                                                     DocumentFactory* factory) = 0;
    // Runs after a document made here was loaded and registered.
    virtual void documentLoaded(const std::string& type, Document* document,
                                DocumentRepositoryTransaction* transaction) = 0;
    virtual ~UnknownDocumentHandlerI() = default;
};

// Every operation with a transaction argument runs under the caller's DocumentRepositoryLock and takes its
// transaction. Operations answer false or null for null or unknown documents and unknown types, without messages.
class DocumentRepository : public PersistentDocumentVisitorI {
public:
    DocumentRepository(std::unique_ptr<DocumentFactory> factory, PersistentRepositoryI* persistent,
                       std::unique_ptr<UnknownDocumentHandlerI> handler);
    // Releases whatever is still loaded when the repository was not closed (a failed creation); otherwise
    // close has done that. Never touches the persistent repository itself.
    ~DocumentRepository() override;
    DocumentRepository(const DocumentRepository&) = delete;
    DocumentRepository& operator=(const DocumentRepository&) = delete;

    // Loads one stored document (taking the object over) with its task binding; called by visitDocuments.
    bool visit(PersistentTransactionContextI* context, PersistentDocumentI* stored) override;
    // Walks the stored documents into memory; on failure adds the visitor's message and its own.
    bool checkExistingDocuments(DocumentRepositoryTransaction* transaction, ZeltrovaException& ex);

    // A new stored document of type with these attributes and "Document.lock" = "0"; null for an unknown type
    // or when the store cannot create it. Observers are not told (documentCreated is not passed on).
    Document* createDocument(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& type,
                             const AttributeMap& attributes);
    // Removes the document with its pages, after unbinding it from its task; false, nothing changed, when it
    // is unknown or the unbinding fails. Iterators standing on it step back.
    bool removeDocument(DocumentRepositoryTransaction* transaction, Document* document);
    Document* getDocumentById(DocumentRepositoryTransaction* transaction, uint32_t id) const;
    // A new iterator before the first document; give it back with releaseDocumentIterator.
    DocumentIterator* getDocumentIterator(DocumentRepositoryTransaction* transaction);
    // Deletes an iterator handed out here; anything else is ignored.
    void releaseDocumentIterator(DocumentRepositoryTransaction* transaction, DocumentIterator* iterator);

    // A new stored task with a copy of every value and action of description; tells the observers
    // (taskCreated). Null when the store cannot create it.
    Task* createTask(DocumentRepositoryTransaction* transaction, const TaskDescriptionI& description);
    // Removes the task, and first the document bound to it; false, the task kept, when that fails.
    bool removeTask(DocumentRepositoryTransaction* transaction, Task* task);
    Task* getTaskById(DocumentRepositoryTransaction* transaction, uint32_t internalId) const;

    // Releases every document and task object without deleting anything stored, commits the transaction (the
    // lock then commits nothing more) and hands the persistent repository back; null when already closed. A failed
    // commit is written to the system log and thrown.
    PersistentRepositoryI* close(DocumentRepositoryTransaction* transaction);

    bool registerPage(Page* page);
    bool unregisterPage(Page* page);
    Page* getPageById(uint32_t id) const;

    ObserverManager* getObserverManager() { return &observers_; }
    DocumentFactory* getDocumentFactory() const { return factory_.get(); }

    // Used by DocumentRepositoryLock only. The one gate of the read-only rule: a transaction begun while the
    // repository is read-only is begun in the store to read only (a store refuses its writes to their callers) and
    // never stores anything, whatever was done in it (endTransaction rolls it back).
    std::unique_ptr<DocumentRepositoryTransaction> beginTransaction(const int& mode);
    void endTransaction(DocumentRepositoryTransaction* transaction);

    // After a failed commit the model in memory holds what the store lost: from then on nothing is stored until
    // the repository is closed and opened again.
    void turnReadOnly(const std::string& reason) {
        if (readOnlyReason_.empty()) readOnlyReason_ = reason.empty() ? "commit failed" : reason;
    }
    bool isReadOnly() const { return !readOnlyReason_.empty(); }
    const std::string& readOnlyReason() const { return readOnlyReason_; }

private:
    friend class DocumentIterator;
    using Documents = std::map<uint32_t, std::unique_ptr<Document>>;

    // Gives a loaded document's stored objects back to the store and deletes it.
    void releaseDocument(std::unique_ptr<Document> document);
    // Gives the task's binding and stored task back to the store and deletes the task.
    void releaseTask(std::unique_ptr<Task> task);
    // Releases every loaded document and task (close, failed creation).
    void releaseAll();
    Task* registerTask(std::unique_ptr<Task> task);
    // Commits the persistent transaction, or rolls it back when the transaction stores no changes.
    void finishPersistent(DocumentRepositoryTransaction* transaction, PersistentTransactionContextI* context);
    // Loads the task bound to a loaded document, taking both objects over.
    bool loadBinding(PersistentTransactionContextI* context, Document* document, PersistentTaskI* stored,
                     PersistentTaskDocumentI* binding);

    Zeltrova::u8string error_;
    std::string readOnlyReason_;
    ObserverManager observers_;
    Documents documents_;
    std::set<const Document*> known_;  // the documents' addresses, to check a pointer before using it
    std::map<uint32_t, Page*> pages_;
    std::map<uint32_t, std::unique_ptr<Task>> tasks_;
    std::map<DocumentIterator*, std::unique_ptr<DocumentIterator>> iterators_;
    PersistentRepositoryI* persistent_;
    std::unique_ptr<DocumentFactory> factory_;
    std::unique_ptr<TaskFactory> taskFactory_;
    std::unique_ptr<UnknownDocumentHandlerI> handler_;
};

// Builds a repository from an opened persistent repository and the parsed descriptions, loading every stored
// document. On failure it adds its messages to ex, answers null and leaves the persistent repository open.
class DocumentRepositoryFactory {
public:
    virtual ~DocumentRepositoryFactory() = default;
    std::unique_ptr<DocumentRepository> createRepository(PersistentRepositoryI* persistent,
                                                         const std::list<xmlNodePtr>& documentDescriptions,
                                                         xmlNodePtr rootDocumentDescription, xmlNodePtr pageDescription,
                                                         std::unique_ptr<UnknownDocumentHandlerI> handler,
                                                         ZeltrovaException& ex);
};

// Walks a repository's documents in ascending document number. Past the end it stays at the end.
class DocumentIterator {
public:
    explicit DocumentIterator(DocumentRepository* repository);
    virtual ~DocumentIterator() = default;

    // The first document on the first call, then the following one; null at the end and from then on.
    Document* next();
    // The document the iterator stands on; null before the first next and at the end.
    Document* current() const;
    // Moves to the previous document (null and not started when there is none), so that the next call of next
    // yields the document after a removed current one.
    Document* stepBack();

private:
    DocumentRepository* repository_;
    DocumentRepository::Documents::iterator position_;
    bool notStarted_ = true;
};
