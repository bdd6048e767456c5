#include "DocumentRepository.h"

#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "DocumentTemplate.h"
#include "Page.h"
#include "ScopeGuard.h"

namespace {
const Zeltrova::u8string kLock = "Document.lock";
}

DocumentRepository::DocumentRepository(std::unique_ptr<DocumentFactory> factory, PersistentRepositoryI* persistent,
                                       std::unique_ptr<UnknownDocumentHandlerI> handler)
    : persistent_(persistent), factory_(std::move(factory)), handler_(std::move(handler)) {}

DocumentRepository::~DocumentRepository() {
    if (persistent_) releaseAll();
    iterators_.clear();
    documents_.clear();
    known_.clear();
    pages_.clear();
}

std::unique_ptr<DocumentRepositoryTransaction> DocumentRepository::beginTransaction(const int& mode) {
    PersistentTransactionContextI* context = persistent_ ? persistent_->beginTransaction(mode == 1) : nullptr;
    return std::make_unique<DocumentRepositoryTransaction>(this, context, mode);
}

void DocumentRepository::endTransaction(DocumentRepositoryTransaction* transaction) {
    PersistentTransactionContextI* context = transaction->takePersistentContext();
    if (context && persistent_) persistent_->commitTransaction(context);
}

void DocumentRepository::abortTransaction(DocumentRepositoryTransaction* transaction) {
    PersistentTransactionContextI* context = transaction->takePersistentContext();
    if (context && persistent_) persistent_->rollbackTransaction(context);
}

bool DocumentRepository::checkExistingDocuments(DocumentRepositoryTransaction* transaction, ZeltrovaException& ex) {
    if (persistent_->visitDocuments(persistentContextOf(transaction), this)) return true;
    if (!error_.empty()) ZEX_ADD(ex, error_);
    ZEX_ADD(ex, "Failed to check existing documents.");
    return false;
}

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
    DocumentRepositoryTransaction* transaction = DocumentRepositoryLock::getCurrentTransaction();
    if (!transaction) {
        error_ = "Failed to get transaction";
        return false;
    }
    zcore::ScopeGuard releasePages([&] { document->releasePages(); });
    if (!document->load(transaction, stored, &observers_)) {
        error_ = "Corrupted document";
        return false;
    }
    releasePages.dismiss();
    releaseStored.dismiss();
    document->setObserver(&observers_);
    Document* loaded = document.get();
    documents_.emplace(loaded->getId(), std::move(document));
    known_.insert(loaded);

    if (madeByHandler) handler_->documentLoaded(type, loaded, transaction);
    return true;
}

Document* DocumentRepository::createDocument(DocumentRepositoryTransaction* transaction,
                                             const Zeltrova::u8string& type, const AttributeMap& attributes) {
    std::unique_ptr<Document> document = factory_->createDocument(this, type);
    if (!document) return nullptr;
    PersistentDocumentI* stored = persistent_->createDocument(persistentContextOf(transaction), type);
    if (!stored) return nullptr;
    zcore::ScopeGuard releaseStored([&] { persistent_->releaseDocument(stored); });
    document->setAttributes(transaction, attributes);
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
    if (!known_.count(document)) return false;
    const auto found = documents_.find(document->getId());

    for (const auto& [key, iterator] : iterators_) {
        if (iterator->current() == document) iterator->stepBack();
    }
    std::unique_ptr<Document> removed = std::move(found->second);
    documents_.erase(found);
    known_.erase(document);
    // Should the store fail below, what is left of the document goes back to it.
    zcore::ScopeGuard releaseRest([&] {
        removed->releasePages();
        if (PersistentDocumentI* stored = removed->getPersistentDocument()) persistent_->releaseDocument(stored);
    });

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
    iterators_.emplace(handedOut, std::move(iterator));
    return handedOut;
}

void DocumentRepository::releaseDocumentIterator(DocumentRepositoryTransaction*, DocumentIterator* iterator) {
    iterators_.erase(iterator);
}

void DocumentRepository::releaseDocument(std::unique_ptr<Document> document) {
    document->releasePages();
    if (PersistentDocumentI* stored = document->getPersistentDocument()) persistent_->releaseDocument(stored);
    document->forgetPersistentDocument();
}

void DocumentRepository::releaseAll() {
    while (!documents_.empty()) {
        auto first = documents_.begin();
        std::unique_ptr<Document> document = std::move(first->second);
        documents_.erase(first);
        known_.erase(document.get());
        releaseDocument(std::move(document));
    }
}

PersistentRepositoryI* DocumentRepository::close(DocumentRepositoryTransaction* transaction) {
    if (!persistent_) return nullptr;
    releaseAll();
    if (PersistentTransactionContextI* context = transaction ? transaction->takePersistentContext() : nullptr) {
        persistent_->commitTransaction(context);
    }
    if (transaction) transaction->cancelCommit();
    PersistentRepositoryI* persistent = persistent_;
    persistent_ = nullptr;
    return persistent;
}

bool DocumentRepository::registerPage(Page* page) {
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

DocumentIterator::DocumentIterator(DocumentRepository* repository)
    : repository_(repository), position_(repository->documents_.end()) {}

Document* DocumentIterator::next() {
    auto& documents = repository_->documents_;
    if (notStarted_) {
        notStarted_ = false;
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
    if (notStarted_ || documents.empty() || position_ == documents.begin()) {
        notStarted_ = true;
        return nullptr;
    }
    --position_;
    return position_->second.get();
}
