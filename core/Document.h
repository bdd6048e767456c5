// A document in memory: its attributes, its pages in their page order, and the handle of its stored document.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Attribute.h"
#include "PersistenceInterfaces.h"

class DocumentRepository;
class DocumentRepositoryObserver;
class DocumentRepositoryTransaction;
class DocumentTemplate;
class Page;
class PageFactory;
class PageIterator;
class TaskDocument;

class Document : public AttributeAccess {
public:
    Document(DocumentTemplate* declaration, PageFactory* pageFactory);
    // Deletes the pages (taking them out of the repository's page table); stored objects are not touched.
    ~Document() override;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Attribute* findAttribute(const Zeltrova::u8string& name) override;
    // Besides the attributes, answers "Document.id_internal" (the number, 10 digits) when no attribute has it.
    bool getAttribute(const Zeltrova::u8string& name, std::string& value) override;
    void setAttribute(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name,
                      const std::string& value) override;
    bool getAttributes(AttributeMap& values) const;
    // Memory only, no notification.
    void setAttributes(DocumentRepositoryTransaction* transaction, const AttributeMap& values);
    // Writes every attribute after telling the observer (documentChanged); false without a stored document.
    bool storeAttributes(DocumentRepositoryTransaction* transaction);
    // Takes the stored document (not owned) and stores the attributes.
    bool attach(DocumentRepositoryTransaction* transaction, PersistentDocumentI* stored);
    // Takes the stored document (not owned), reads its attributes and builds one page per stored object; pages
    // keep their stored numbers. False when the attributes or a page cannot be read (pages loaded before stay).
    bool load(DocumentRepositoryTransaction* transaction, PersistentDocumentI* stored,
              DocumentRepositoryObserver* observer);

    // documentLocked, then "Document.lock" = "1". Memory only.
    void lock(DocumentRepositoryTransaction* transaction);
    // "Document.lock" = "0", then documentUnlocked. Memory only.
    void unlock(DocumentRepositoryTransaction* transaction);
    bool isLocked(DocumentRepositoryTransaction* transaction);

    // A new page with these attributes, numbered among the others ("Page.number", "Page.mode"); null when the
    // store cannot create its object. Sends pageCreated.
    Page* createPage(DocumentRepositoryTransaction* transaction, const AttributeMap& attributes);
    // Removes one of this document's pages and closes the gap in the numbering; false for any other page.
    bool removePage(DocumentRepositoryTransaction* transaction, Page* page);
    // Removes every page and its stored object, without renumbering; pageRemoved only when notify is set.
    bool removeAllPages(DocumentRepositoryTransaction* transaction, bool notify);
    // Gives every page's stored object back to the store without deleting anything stored; pages stay.
    void releasePages();
    std::unique_ptr<PageIterator> createPageIterator(DocumentRepositoryTransaction* transaction);

    uint32_t getId() const { return id_; }
    DocumentTemplate* getTemplate() const { return template_; }
    TaskDocument* getTaskDocument() const { return taskDocument_; }
    void setTaskDocument(TaskDocument* binding) { taskDocument_ = binding; }
    void setObserver(DocumentRepositoryObserver* observer) { observer_ = observer; }
    void setRepository(DocumentRepository* repository) { repository_ = repository; }
    PersistentDocumentI* getPersistentDocument() const { return stored_; }
    // Forgets the stored document once it was removed or released.
    void forgetPersistentDocument() { stored_ = nullptr; }
    size_t getPageCount() const { return pages_.size(); }

private:
    friend class DocumentFactory;
    friend class DocumentTemplate;
    friend class PageIterator;

    // Rebuilds the page order from the page table with the attributes as they are now.
    void sortPages();
    // The pages of the table in page order.
    std::vector<Page*> orderedPages() const;
    // The number for a page about to be inserted; renumbers and stores the pages around it.
    uint32_t renumberPages(DocumentRepositoryTransaction* transaction, uint32_t requested, bool hidden);
    // Removes the page's stored object from the store.
    void removeObjectOf(DocumentRepositoryTransaction* transaction, Page& page);

    TaskDocument* taskDocument_ = nullptr;
    DocumentRepository* repository_ = nullptr;
    DocumentRepositoryObserver* observer_ = nullptr;
    PageFactory* pageFactory_;
    PersistentDocumentI* stored_ = nullptr;  // not owned: the repository removes or releases it
    std::map<uint32_t, std::unique_ptr<Page>> pages_;
    std::vector<Page*> pageOrder_;  // sorted copy of the table, rebuilt when pages come or go
    std::unique_ptr<AttributeSet> attributes_;
    DocumentTemplate* template_;
    uint32_t id_ = 0;
};
