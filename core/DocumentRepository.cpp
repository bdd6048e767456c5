/*
 * Keeps the documents and tasks of one store in memory and mirrors each creation and removal into
 * that store. Loading runs from createRepository through checkExistingDocuments to visit, which
 * the store calls back for its stored documents and which pulls in a bound task through
 * loadBinding. The lookup tables are shared by all operations: documents_ and tasks_ own their
 * objects, while known_ and pages_ hold bare pointers that must leave the tables along with what
 * they point to. Stored objects are borrowed from the store, so each path either hands them to a
 * model object or gives them back, mostly through scope guards. The order of release matters
 * throughout: binding, then task, then pages, then document.
 */
#include "DocumentRepository.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "DocumentTemplate.h"
#include "Logs.h"
#include "Page.h"
#include "PageTemplate.h"
#include "ScopeGuard.h"
#include "Task.h"

namespace {
const Zeltrova::u8string kLock = "Document.lock";
}

DocumentRepository::DocumentRepository(std::unique_ptr<DocumentFactory> factory, PersistentRepositoryI* persistent,
                                       std::unique_ptr<UnknownDocumentHandlerI> handler)
    : persistent_(persistent),
      factory_(std::move(factory)),
      taskFactory_(std::make_unique<TaskFactory>(this)),
      handler_(std::move(handler)) {}

// The store pointer is null after close, so the objects are released here only when close has not
// handed the store back. The iterators go first because they hold positions in documents_, and
// pages_ goes last because deleting a document takes its pages out of that table.
DocumentRepository::~DocumentRepository() {
    if (persistent_) releaseAll();
    iterators_.clear();
    documents_.clear();
    known_.clear();
    tasks_.clear();
    pages_.clear();
}

// Only mode 1 on a writable repository asks the store for a writing transaction; any other mode,
// or a read-only repository, passes false. After close there is no store, and the transaction is
// made with a null context.
std::unique_ptr<DocumentRepositoryTransaction> DocumentRepository::beginTransaction(const int& mode) {
    // A read-only repository's transactions are begun to read only: the store refuses every write in them.
    PersistentTransactionContextI* context =
        persistent_ ? persistent_->beginTransaction(mode == 1 && !isReadOnly()) : nullptr;
    return std::make_unique<DocumentRepositoryTransaction>(this, context, mode, !isReadOnly());
}

void DocumentRepository::endTransaction(DocumentRepositoryTransaction* transaction) {
    // Taking the context out of the transaction leaves finishPersistent as the one place that ends
    // it. After close persistent_ is null, so the call then returns without reaching the store.
    finishPersistent(transaction, transaction->takePersistentContext());
}

void DocumentRepository::finishPersistent(DocumentRepositoryTransaction* transaction,
                                          PersistentTransactionContextI* context) {
    if (!context || !persistent_) return;
    // An exception from the commit passes straight to the caller, and the rollback below is not
    // tried after it.
    if (transaction->storesChanges()) {
        persistent_->commitTransaction(context);
        return;
    }
    // Every write path of the model ends here: nothing of a read-only repository's work reaches the store.
    persistent_->rollbackTransaction(context);
    ZSYSLOG(2, "The repository is read-only since a commit failed (" + readOnlyReason_ +
                   "): the work of this lock was not stored; open the repository again");
}

// The visitor interface reports only true or false, so visit leaves its reason in error_. It is
// added first, ahead of the general message.
bool DocumentRepository::checkExistingDocuments(DocumentRepositoryTransaction* transaction, ZeltrovaException& ex) {
    if (persistent_->visitDocuments(persistentContextOf(transaction), this)) return true;
    if (!error_.empty()) ZEX_ADD(ex, error_);
    ZEX_ADD(ex, "Failed to check existing documents.");
    return false;
}

// Turns one stored document into a registered one: the factory makes it by type, the handler is
// asked only if the factory has none, load fills it, and the task binding comes last. Returning
// false makes the whole load fail, and documents registered by then stay in the tables until the
// repository is destroyed.
bool DocumentRepository::visit(PersistentTransactionContextI* context, PersistentDocumentI* stored) {
    // The stored document is ours from here on: whatever fails below gives it back.
    zcore::ScopeGuard releaseStored([&] { persistent_->releaseDocument(stored); });
    const std::string type = stored->getType(context);
    std::unique_ptr<Document> document = factory_->createDocument(this, type);
    bool madeByHandler = false;
    if (!document && handler_) {
        document = handler_->createDocument(this, type, factory_.get());
        madeByHandler = document != nullptr;
    }
    if (!document) {
        error_ = "Failed to create document, type: " + type;
        return false;
    }
    // The callback brings only the store's context, so the model's transaction comes from the lock
    // currently held. Loading therefore works only under a DocumentRepositoryLock, which
    // createRepository takes for it.
    DocumentRepositoryTransaction* transaction = DocumentRepositoryLock::getCurrentTransaction();
    if (!transaction) {
        error_ = "Failed to get transaction";
        return false;
    }
    // Guards and locals unwind in reverse order, so on failure the pages' stored objects go back
    // first, then the document is deleted, and the stored document goes back last. Declaring this
    // guard before document or above releaseStored would break that.
    zcore::ScopeGuard releasePages([&] { document->releasePages(); });
    if (!document->load(transaction, stored, &observers_)) {
        error_ = "Corrupted document";
        return false;
    }
    // Both guards must be off before the move below: document is then empty, and releasePages
    // would call through a null pointer. From here on releaseDocument gives the stored objects
    // back.
    releasePages.dismiss();
    releaseStored.dismiss();
    document->setObserver(&observers_);
    Document* loaded = document.get();
    documents_.emplace(loaded->getId(), std::move(document));
    known_.insert(loaded);

    PersistentTaskI* task = nullptr;
    PersistentTaskDocumentI* binding = nullptr;
    // A false answer from getTask means there is no task to bind, which is a success. Only a
    // binding that was found and cannot be loaded fails the visit.
    if (stored->getTask(context, &task, &binding) && !loadBinding(context, loaded, task, binding)) {
        error_ = "Failed to initialize Task";
        return false;
    }
    if (madeByHandler) handler_->documentLoaded(type, loaded, transaction);
    return true;
}

bool DocumentRepository::loadBinding(PersistentTransactionContextI* context, Document* document,
                                     PersistentTaskI* stored, PersistentTaskDocumentI* binding) {
    // Both objects go back to the store unless the task takes them over (the binding first, through its task).
    zcore::ScopeGuard releaseStored([&] { persistent_->releaseTask(stored); });
    // Declared after releaseStored so that it runs before it: the binding is given back through
    // stored, which must still be held at that moment.
    zcore::ScopeGuard releaseBinding([&] { stored->releaseTaskDocument(document->getPersistentDocument(), binding); });
    std::unique_ptr<Task> task = taskFactory_->createTask();
    if (!task->load(context, stored)) return false;
    releaseStored.dismiss();
    // The task is registered before the binding is made. releaseAll looks a bound task up in
    // tasks_ and depends on finding it there.
    Task* loaded = registerTask(std::move(task));

    bool allowDelete = false;
    bool allowCommit = false;
    std::string condition;
    binding->load(context, allowDelete, allowCommit, condition);
    loaded->binding_ = std::make_unique<TaskDocument>(loaded, document, allowCommit, allowDelete, condition);
    loaded->binding_->setPersistentTaskDocument(binding);
    // The link runs both ways, but only the task owns the binding; the document keeps a bare
    // pointer, which releaseTask resets before the binding is deleted.
    document->setTaskDocument(loaded->binding_.get());
    releaseBinding.dismiss();
    return true;
}

// The type is checked against the templates before the store is asked, so an unknown type leaves
// nothing behind in it. The guard returns the stored object if a later step throws before the
// document has taken it.
Document* DocumentRepository::createDocument(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& type,
                                             const AttributeMap& attributes) {
    std::unique_ptr<Document> document = factory_->createDocument(this, type);
    if (!document) return nullptr;
    PersistentDocumentI* stored = persistent_->createDocument(persistentContextOf(transaction), type);
    if (!stored) return nullptr;
    zcore::ScopeGuard releaseStored([&] { persistent_->releaseDocument(stored); });
    document->setAttributes(transaction, attributes);
    // Set after the caller's attributes, so it wins over them: a caller passing "Document.lock" =
    // "1" still gets "0". Both steps come before attach, which writes all attributes at once.
    document->setAttribute(transaction, kLock, "0");
    document->attach(transaction, stored);
    releaseStored.dismiss();

    Document* created = document.get();
    documents_.emplace(created->getId(), std::move(document));
    known_.insert(created);
    created->setObserver(&observers_);
    observers_.documentCreated(transaction, created);
    return created;
}

bool DocumentRepository::removeDocument(DocumentRepositoryTransaction* transaction, Document* document) {
    // Checked by address first: a pointer to a document removed already is never used.
    if (!known_.count(document)) return false;
    // Unbinding first: if the store refuses, nothing has changed yet.
    if (TaskDocument* binding = document->getTaskDocument()) {
        if (!binding->getTask()->unbindDocument(transaction, *document)) return false;
    }
    // Must happen before the erase, which would invalidate the position of an iterator standing on
    // this document. With documents 3, 5 and 8 and an iterator on 5, it steps back to 3 and its
    // next call yields 8. Standing on 3, it becomes not started, and its next call yields 5.
    for (const auto& [key, iterator] : iterators_) {
        if (iterator->current() == document) iterator->stepBack();
    }
    const auto found = documents_.find(document->getId());
    // Taking ownership out of the map keeps the document pointer valid for the observers and the
    // page removal below, although the tables no longer list it.
    std::unique_ptr<Document> removed = std::move(found->second);
    documents_.erase(found);
    known_.erase(document);
    // Should the store fail below, what is left of the document goes back to it.
    zcore::ScopeGuard releaseRest([&] { releaseDocument(std::move(removed)); });

    // Observers are told while the document still has its pages and attributes. The pages then go
    // without a pageRemoved of their own.
    observers_.documentRemoved(transaction, document);
    document->removeAllPages(transaction, false);
    // Forgotten first: once handed to the store for removal it is the store's, even if the removal throws.
    if (PersistentDocumentI* stored = document->getPersistentDocument()) {
        document->forgetPersistentDocument();
        persistent_->removeDocument(persistentContextOf(transaction), stored);
    }
    return true;
}

Document* DocumentRepository::getDocumentById(DocumentRepositoryTransaction*, uint32_t id) const {
    const auto found = documents_.find(id);
    return found == documents_.end() ? nullptr : found->second.get();
}

DocumentIterator* DocumentRepository::getDocumentIterator(DocumentRepositoryTransaction*) {
    auto iterator = std::make_unique<DocumentIterator>(this);
    DocumentIterator* handedOut = iterator.get();
    // Keyed by its own address, so an iterator can be released by pointer and an unknown pointer
    // erases nothing. The table is also how removeDocument reaches the iterators in use.
    iterators_.emplace(handedOut, std::move(iterator));
    return handedOut;
}

void DocumentRepository::releaseDocumentIterator(DocumentRepositoryTransaction*, DocumentIterator* iterator) {
    iterators_.erase(iterator);
}

Task* DocumentRepository::createTask(DocumentRepositoryTransaction* transaction, const TaskDescriptionI& description) {
    std::unique_ptr<Task> task = taskFactory_->createTask(description);
    std::list<TaskAction> actions;
    description.getActions(actions);
    PersistentTaskI* stored = persistent_->createTask(
        persistentContextOf(transaction), description.getTaskId(), description.getName(), description.getDescription(),
        description.getInternalState(), description.getPriority(), description.getCreationDate(),
        description.getExpirationDate(), description.getSendConfirmation(), actions);
    // Nothing is registered yet, so returning here just drops the task in memory.
    if (!stored) return nullptr;
    task->stored_ = stored;
    Task* created = registerTask(std::move(task));
    observers_.taskCreated(transaction, created);
    return created;
}

bool DocumentRepository::removeTask(DocumentRepositoryTransaction* transaction, Task* task) {
    // Compares addresses only and never follows the pointer, so a task that was removed earlier is
    // simply not found.
    const auto found =
        std::find_if(tasks_.begin(), tasks_.end(), [task](const auto& entry) { return entry.second.get() == task; });
    if (!task || found == tasks_.end()) return false;
    observers_.taskRemoved(transaction, task);
    // The bound document goes first (which unbinds it), so the store keeps no link to the removed task.
    if (TaskDocument* binding = task->getTaskDocument()) {
        // The binding is checked again after the removal, because the task may go only once
        // nothing is bound to it.
        if (!removeDocument(transaction, &binding->getDocument()) || task->getTaskDocument()) return false;
    }
    std::unique_ptr<Task> removed = std::move(found->second);
    tasks_.erase(found);
    if (PersistentTaskI* stored = std::exchange(removed->stored_, nullptr)) {
        // A store that keeps the task keeps the object with us; it goes back so that nothing leaks.
        if (!persistent_->removeTask(persistentContextOf(transaction), stored)) persistent_->releaseTask(stored);
    }
    return true;
}

Task* DocumentRepository::getTaskById(DocumentRepositoryTransaction*, uint32_t internalId) const {
    const auto found = tasks_.find(internalId);
    return found == tasks_.end() ? nullptr : found->second.get();
}

Task* DocumentRepository::registerTask(std::unique_ptr<Task> task) {
    Task* registered = task.get();
    tasks_.emplace(registered->getInternalId(), std::move(task));
    return registered;
}

void DocumentRepository::releaseDocument(std::unique_ptr<Document> document) {
    if (!document) return;
    // The pages hand back their stored objects while the document's own is still held. The
    // document itself is deleted on return, since the parameter owns it.
    document->releasePages();
    if (PersistentDocumentI* stored = document->getPersistentDocument()) persistent_->releaseDocument(stored);
    document->forgetPersistentDocument();
}

void DocumentRepository::releaseTask(std::unique_ptr<Task> task) {
    // The binding is given back through the stored task and names the stored document, so both
    // must still be held: the task is released only afterwards, and callers release the document
    // after the task. The moved-out binding lives to the end of this block, after the document has
    // dropped its pointer to it.
    if (std::unique_ptr<TaskDocument> binding = std::move(task->binding_)) {
        Document& document = binding->getDocument();
        if (PersistentTaskDocumentI* stored = binding->getPersistentTaskDocument()) {
            if (task->stored_) task->stored_->releaseTaskDocument(document.getPersistentDocument(), stored);
        }
        document.setTaskDocument(nullptr);
    }
    if (task->stored_) persistent_->releaseTask(std::exchange(task->stored_, nullptr));
}

// Bound tasks go with their documents (the binding before the document), the unbound ones after.
void DocumentRepository::releaseAll() {
    // Each entry is moved out and erased before its release, and the loop starts again from begin,
    // so no map position has to survive the erasures, including those in tasks_.
    while (!documents_.empty()) {
        auto first = documents_.begin();
        std::unique_ptr<Document> document = std::move(first->second);
        documents_.erase(first);
        known_.erase(document.get());
        if (TaskDocument* binding = document->getTaskDocument()) {
            const auto task = tasks_.find(binding->getTask()->getInternalId());
            std::unique_ptr<Task> bound = std::move(task->second);
            tasks_.erase(task);
            releaseTask(std::move(bound));
        }
        releaseDocument(std::move(document));
    }
    while (!tasks_.empty()) {
        auto first = tasks_.begin();
        std::unique_ptr<Task> task = std::move(first->second);
        tasks_.erase(first);
        releaseTask(std::move(task));
    }
}

// All stored objects go back before the transaction ends. Taking the context keeps the lock from
// ending the same transaction again. If the commit throws, the last two steps are skipped:
// persistent_ stays set and the caller gets no pointer.
PersistentRepositoryI* DocumentRepository::close(DocumentRepositoryTransaction* transaction) {
    if (!persistent_) return nullptr;
    releaseAll();
    if (PersistentTransactionContextI* context = transaction ? transaction->takePersistentContext() : nullptr) {
        // Logged as a commit that fails at a lock's end is: whoever closes may only pass the failure on.
        try {
            finishPersistent(transaction, context);
        } catch (const std::exception& e) {
            ZSYSLOG(1, std::string("Repository commit failed at close, the work of its lock is not stored: ") +
                               e.what());
            throw;
        } catch (...) {
            ZSYSLOG(1, "Repository commit failed at close, the work of its lock is not stored");
            throw;
        }
    }
    if (transaction) transaction->cancelCommit();
    // Clearing the member makes a second close answer null and tells the destructor that nothing
    // is left to release.
    return std::exchange(persistent_, nullptr);
}

bool DocumentRepository::registerPage(Page* page) {
    // The table does not own the page; its document does. Registering an id that is already
    // present replaces the entry.
    pages_[page->getId()] = page;
    return true;
}

bool DocumentRepository::unregisterPage(Page* page) {
    pages_.erase(page->getId());
    return true;
}

Page* DocumentRepository::getPageById(uint32_t id) const {
    const auto found = pages_.find(id);
    return found == pages_.end() ? nullptr : found->second;
}

// Checks the arguments first, then reads the page description, the root description and each
// document description; the first failure ends the creation. The store is not touched until all
// templates are ready.
std::unique_ptr<DocumentRepository> DocumentRepositoryFactory::createRepository(
    PersistentRepositoryI* persistent, const std::list<xmlNodePtr>& documentDescriptions,
    xmlNodePtr rootDocumentDescription, xmlNodePtr pageDescription, std::unique_ptr<UnknownDocumentHandlerI> handler,
    ZeltrovaException& ex) {
    if (!persistent) {
        ZEX_ADD(ex, "NULL persistentRepository");
        return nullptr;
    }
    if (documentDescriptions.empty()) {
        ZEX_ADD(ex, "No documentDescription");
        return nullptr;
    }
    if (!rootDocumentDescription) {
        ZEX_ADD(ex, "NULL rootDocumentDescription");
        return nullptr;
    }
    if (!pageDescription) {
        ZEX_ADD(ex, "NULL pageDescription");
        return nullptr;
    }
    auto pageFactory = std::make_unique<PageFactory>();
    if (!pageFactory->read(pageDescription, ex)) {
        ZEX_ADD(ex, "Cannot intialize PageFactory");
        return nullptr;
    }
    auto factory = std::make_unique<DocumentFactory>(std::move(pageFactory));
    if (!factory->readRoot(rootDocumentDescription, ex)) {
        ZEX_ADD(ex, "Cannot initialize root template");
        return nullptr;
    }
    for (xmlNodePtr description : documentDescriptions) {
        if (!factory->read(description, ex)) {
            ZEX_ADD(ex, "Cannot initialize DocumentFactory from XML");
            return nullptr;
        }
    }
    auto repository = std::make_unique<DocumentRepository>(std::move(factory), persistent, std::move(handler));
    // The lock is released before the repository goes, whichever way this ends.
    {
        DocumentRepositoryLock lock(repository.get(), 1);
        if (repository->checkExistingDocuments(lock.getContext(), ex)) {
            // Ends the loading transaction before the repository is handed to the caller.
            lock.release();
            return repository;
        }
    }
    repository.reset();  // releases whatever was loaded
    ZEX_ADD(ex, "Cannot initalize DocumentRepository");
    return nullptr;
}

// The position at the end is only a placeholder: notStarted_ tells "before the first" from "past
// the end".
DocumentIterator::DocumentIterator(DocumentRepository* repository)
    : repository_(repository), position_(repository->documents_.end()) {}

Document* DocumentIterator::next() {
    auto& documents = repository_->documents_;
    if (notStarted_) {
        notStarted_ = false;
        // The start is looked up on the first call, not at construction, so documents added or
        // removed in between are taken into account.
        position_ = documents.begin();
    } else if (position_ != documents.end()) {
        ++position_;
    }
    return position_ == documents.end() ? nullptr : position_->second.get();
}

Document* DocumentIterator::current() const {
    if (notStarted_ || position_ == repository_->documents_.end()) return nullptr;
    return position_->second.get();
}

Document* DocumentIterator::stepBack() {
    auto& documents = repository_->documents_;
    // There is nothing before the first document, so the iterator returns to its not started
    // state, and next begins again at whatever document is first by then. An iterator at the end
    // of a non-empty table steps onto the last document.
    if (notStarted_ || documents.empty() || position_ == documents.begin()) {
        notStarted_ = true;
        return nullptr;
    }
    --position_;
    return position_->second.get();
}
