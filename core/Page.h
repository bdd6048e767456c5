// A page of a document in memory: its attributes and the handle of its stored object (content, snapshots,
// named views); its shared views; and the iterator over a document's page order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Attribute.h"
#include "PersistenceInterfaces.h"

class Document;
class DocumentRepositoryObserver;
class DocumentRepositoryTransaction;
class PageView;

class Page : public AttributeAccess {
public:
    Page() = default;
    ~Page() override = default;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    Attribute* findAttribute(const Zeltrova::u8string& name) override;
    bool getAttribute(const Zeltrova::u8string& name, std::string& value) override;
    void setAttribute(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name,
                      const std::string& value) override;
    // Memory only, no notification.
    void setAttributes(const AttributeMap& values);
    void getAttributes(AttributeMap& values) const { attributes_->getValues(values); }

    // Writes every attribute to the stored object after telling the observer (pageChanged); false without one.
    bool storeAttributes(DocumentRepositoryTransaction* transaction);
    // Takes the stored object (not owned) and stores the attributes.
    bool attach(DocumentRepositoryTransaction* transaction, PersistentObjectI* object);
    // Takes the stored object (not owned) and sets every stored attribute in memory; nothing is sent.
    bool load(DocumentRepositoryTransaction* transaction, PersistentObjectI* object);

    // The current content; false without a stored object. The output carries one reference for the caller.
    bool getDataReader(DocumentRepositoryTransaction* transaction, DataReaderI** reader);
    bool getDataWriter(DocumentRepositoryTransaction* transaction, DataWriterI** writer);

    // Whether a snapshot exists.
    bool canRevert(DocumentRepositoryTransaction* transaction);
    // Pushes a snapshot of the attributes, content and views.
    bool createSnapshot(DocumentRepositoryTransaction* transaction);
    // Back to the newest snapshot; the page keeps its current "Page.number". False, nothing changed, without one.
    bool revert(DocumentRepositoryTransaction* transaction);

    // A new view of that name (false when it exists) or the existing one (false when none). Each success makes a
    // new PageView; the output carries one reference for the caller and is untouched on failure.
    bool createPageView(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name, PageView** view);
    bool getPageView(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name, PageView** view);
    bool removePageView(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name);

    uint32_t getId() const { return id_; }
    Document* getDocument() const { return document_; }
    void setObserver(DocumentRepositoryObserver* observer) { observer_ = observer; }
    PersistentObjectI* getPersistentObject() const { return stored_; }

private:
    friend class Document;
    friend class PageFactory;
    friend class PageTemplate;

    template <class Ask>
    bool makeView(Ask ask, PageView** view);

    Document* document_ = nullptr;
    DocumentRepositoryObserver* observer_ = nullptr;
    PersistentObjectI* stored_ = nullptr;  // not owned: the document removes or releases it
    std::unique_ptr<AttributeSet> attributes_;
    uint32_t id_ = 0;
};

// One named view of a page, shared by reference counting; made as qmbase::ReferencedImplMT<PageView>. It keeps
// the stored view alive and outlives its page if held.
class PageView : public qmbase::ReferencedObject {
public:
    PageView(PersistentObjectViewI* view, Page* page);
    virtual ~PageView() = default;
    virtual uint64_t getSize(DocumentRepositoryTransaction* transaction);

    bool getAttributes(DocumentRepositoryTransaction* transaction, AttributeMap& attributes);
    bool setAttribute(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name,
                      const Zeltrova::u8string& value);
    bool getDataReader(DocumentRepositoryTransaction* transaction, DataReaderI** reader);
    bool getDataWriter(DocumentRepositoryTransaction* transaction, DataWriterI** writer);
    Page* getPage() const { return page_; }

private:
    ReferencedPtr<PersistentObjectViewI> view_;
    Page* page_;
};

// Walks a document's pages in page order. Valid while no page of the document is created, removed or loaded.
class PageIterator {
public:
    explicit PageIterator(Document* document) : document_(document) {}
    virtual ~PageIterator() = default;

    // The first page on the first call, then the following one; null after the last, and from then on.
    Page* next();

private:
    Document* document_;
    size_t position_ = 0;
    bool notStarted_ = true;
};
