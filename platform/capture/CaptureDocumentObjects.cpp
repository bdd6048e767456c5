// The objects of a domain's pending documents: the document manager and its list, each document with its
// attributes and pages, a page's enumerator and its view.
#include <algorithm>

#include "CaptureCall.h"
#include "CaptureFiles.h"
#include "qmdisk.h"

namespace zcapture {

namespace {

std::string inboxOf(const World& world, const std::string& domain) { return world.domainFile(domain, "inbox"); }

// A page saved for the caller: a plain copy. Whoever keeps it makes it durable.
bool savePage(qmdisk::Env* env, const std::string& source, const std::string& target) {
    // The whole file passes through memory. A failed read ends the expression before the write, so
    // the target is then not touched.
    std::string bytes;
    return qmdisk::readFileToString(env, source, bytes) && qmdisk::writeStringToFile(env, bytes, target);
}

// Tests only that inbox/<id>/document.xml is a file and does not parse it. A document with broken
// XML is thus still pending for getDocument and remove, while readPending fails on it.
bool isPending(const World& world, const std::string& domain, uint32_t id) {
    const std::string folder = qmdisk::joinPath(inboxOf(world, domain), std::to_string(id));
    return world.env()->isFile(qmdisk::joinPath(folder, "document.xml"));
}

// Moves inbox/<id> into the domain's folder named area, under the id or, when that is taken, "<id>-<n>".
bool moveDocument(const World& world, const std::string& domain, uint32_t id, const char* area, std::string& target) {
    qmdisk::Env* env = world.env();
    const std::string dir = world.domainFile(domain, area);
    // The area folder is made on first use, and a failure here leaves the document in the inbox.
    if (!env->isDirectory(dir) && !env->createDir(dir)) return false;
    const std::string name = std::to_string(id);
    target = qmdisk::joinPath(dir, name);
    // Earlier documents of the same id are kept. With 7 and 7-2 already in the area, n=2 finds 7-2
    // taken and n=3 gives 7-3.
    for (int n = 2; env->exists(target); ++n) target = qmdisk::joinPath(dir, name + "-" + std::to_string(n));
    // Renaming the folder moves document.xml and the page files together, and this is what ends
    // the pending state, since isPending looks in the inbox. The target is filled in even when the
    // rename fails, so only the return value tells success.
    return env->renameFile(qmdisk::joinPath(inboxOf(world, domain), name), target);
}

// Reads a pending document, or fails the call.
bool readPending(Call& call, World& world, uint32_t id, InboxDocument& doc, HRESULT& hr) {
    std::string error;
    switch (world.readDocument(call.domain(), id, doc, error)) {
        case World::ReadResult::Read:
            return true;
        case World::ReadResult::NotPending:
            hr = call.fail(E_FAIL, "Document " + std::to_string(id) + " is not pending");
            return false;
        case World::ReadResult::Unreadable:
            break;
    }
    hr = call.fail(E_FAIL, error);
    return false;
}

// An object of one document of the domain.
template <class I>
class DocumentPart : public Automation<I> {
public:
    DocumentPart(std::shared_ptr<World> world, std::string domain, uint32_t id)
        : Automation<I>(std::move(world), std::move(domain)), id_(id) {}

protected:
    // The id is all that is kept of the document. Methods that need its contents read them again,
    // so an object held by the caller starts to fail once the document has been sent or removed.
    const uint32_t id_;
};

class Attributes : public DocumentPart<zcomIAttributes> {
public:
    using DocumentPart::DocumentPart;

    HRESULT values(zcomVariant* out) override {
        return answer(Op::AttributesValues, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            if (!readPending(c, *world_, id_, doc, hr)) return hr;
            const auto rows = static_cast<uint32_t>(doc.attributes.size());
            // Two dimensions: one row per attribute, column 0 the name and column 1 the value. The
            // second attribute's value is thus at {1, 1}. A document without attributes gives an
            // array of zero rows, not an error.
            auto array = std::make_shared<zcomSafeArray>(std::vector<zcomSafeArray::Bound>{{0, rows}, {0, 2}});
            for (uint32_t row = 0; row < rows; ++row) {
                const int32_t name[2] = {static_cast<int32_t>(row), 0};
                const int32_t value[2] = {static_cast<int32_t>(row), 1};
                array->putElement(name, zcomVariant::fromText(doc.attributes[row].first));
                array->putElement(value, zcomVariant::fromText(doc.attributes[row].second));
            }
            *out = zcomVariant::fromArray(std::move(array));
            return S_OK;
        });
    }
};

// A view works on no file: save and close only write the journal and keep track of the closed
// state. It gets the page as text, so it goes on answering after the document has left the inbox.
class ObjectView : public Automation<zcomIObjectView> {
public:
    ObjectView(std::shared_ptr<World> world, std::string domain, std::string page)
        : Automation(std::move(world), std::move(domain)), page_(std::move(page)) {}

    HRESULT save() override { return act(Op::ViewSave, false); }
    HRESULT close() override { return act(Op::ViewClose, true); }

private:
    HRESULT act(Op op, bool closing) {
        return answer(op, [&](Call& c, HRESULT&) {
            // Once close has succeeded, save and a second close both fail and are journaled as
            // such. There is no way back to open; the caller has to open the page again.
            if (closed_) {
                c.journal(page_, E_FAIL, "closed");
                return c.fail(E_FAIL, "The view is closed");
            }
            // Only close passes true. For save this writes false over false, as the test above has
            // ruled out a closed view.
            closed_ = closing;
            c.journal(page_, S_OK);
            return S_OK;
        });
    }

    const std::string page_;  // "id=<id> page=<n>", for the journal
    bool closed_ = false;
};

class Page : public DocumentPart<zcomIPage>, public zcomISupportErrorInfo {
public:
    // One count for both interface bases.
    void addRef() override = 0;
    // With addRef and release left pure, Page is abstract, so make<Page> has to build a derived
    // type that supplies the count. A class that adds an interface base needs the same pair of
    // declarations.
    void release() override = 0;
    Page(std::shared_ptr<World> world, std::string domain, uint32_t id, uint32_t index)
        : DocumentPart(std::move(world), std::move(domain), id), index_(index) {}

    HRESULT queryInterface(const zcomIID& iid, void** out) override { return DocumentPart::queryInterface(iid, out); }
    // S_FALSE is a success code, so a caller has to compare with S_OK and not use SUCCEEDED.
    HRESULT interfaceSupportsErrorInfo(const zcomIID& iid) override { return iid == IID_zcomIPage ? S_OK : S_FALSE; }

    // Defined after Document, because the types form a circle: a Document makes Pages, Pages makes
    // Page objects, and a Page makes a Document.
    HRESULT document(zcomIDispatch** out) override;

    HRESULT type(Zeltrova::u8string* out) override {
        return answer(Op::PageType, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            if (!read(c, doc, hr)) return hr;
            *out = doc.pages[index_].mimeType;
            return S_OK;
        });
    }

    // The caller names the target without its extension, which comes from the page's own file
    // name, and learns the full path through written. The unnamed number has no influence on the
    // result.
    HRESULT saveAs(const zcomVariant& path, int32_t, Zeltrova::u8string* written) override {
        return answer(Op::PageSaveAs, written, [&](Call& c, HRESULT& hr) {
            if (!textArgument(c, path, "The path", hr)) return hr;
            InboxDocument doc;
            std::string source;
            if (path.bstrVal().empty()) hr = c.fail(E_INVALIDARG, "No path");
            // FAILED(hr) carries the empty path from the line above into the shared exit, so all
            // three kinds of refusal are journaled in one place. The order matters: validFile
            // indexes doc.pages and relies on read having checked index_.
            if (FAILED(hr) || !read(c, doc, hr) || !validFile(c, doc, source, hr)) {
                c.journal(describe() + " path=" + path.bstrVal(), hr);
                return hr;
            }
            const std::string target = path.bstrVal() + qmdisk::extractExtension(doc.pages[index_].fileName);
            // The journal shows the path as given for refusals above and the completed target from
            // here on. Written is set only after the copy has succeeded.
            if (!savePage(world_->env(), source, target)) {
                c.journal(describe() + " path=" + target, E_FAIL);
                return c.fail(E_FAIL, "Cannot write " + target);
            }
            *written = target;
            c.journal(describe() + " path=" + target, S_OK);
            return S_OK;
        });
    }

    HRESULT open(zcomIDispatch** view) override {
        return answer(Op::PageOpen, view, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            std::string source;
            // The page file is checked before a view is made, so opening a page whose file is
            // missing fails here and not at the view's first use.
            if (!read(c, doc, hr) || !validFile(c, doc, source, hr)) {
                c.journal(describe(), hr);
                return hr;
            }
            handOut(make<ObjectView>(world_, domain_, describe()), view);
            c.journal(describe(), S_OK);
            return S_OK;
        });
    }

    HRESULT isValid(VARIANT_BOOL* out) override {
        return answer(Op::PageIsValid, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            std::string source;
            // A document that is gone or unreadable, or a page that no longer exists, is a real
            // failure. Only the state of the page's file is answered through *out.
            if (!read(c, doc, hr)) return hr;
            *out = validFile(c, doc, source, hr) ? VARIANT_TRUE : VARIANT_FALSE;
            // A missing file is an answer here, not a failure.
            zcomSetErrorInfo(nullptr);
            // Returns S_OK and not hr, because validFile has put its failure into hr when the
            // answer is VARIANT_FALSE.
            return S_OK;
        });
    }

protected:
    void* otherInterface(const zcomIID& iid) override {
        // The cast has to come before the conversion to void*: the second base lies at another
        // address than the first, and a plain this would give the caller the wrong method table.
        return iid == IID_ISupportErrorInfo ? static_cast<zcomISupportErrorInfo*>(this) : nullptr;
    }

private:
    // Pages count from 1 in texts and from 0 in index_: the first page of document 12 reads "id=12
    // page=1".
    std::string describe() const { return "id=" + std::to_string(id_) + " page=" + std::to_string(index_ + 1); }

    // Comes first in the methods that use doc.pages[index_]. The document is read anew on each
    // call and may have fewer pages than when this object was made, so the index is checked
    // against the list just read.
    bool read(Call& c, InboxDocument& doc, HRESULT& hr) {
        if (!readPending(c, *world_, id_, doc, hr)) return false;
        if (index_ < doc.pages.size()) return true;
        hr = c.fail(E_FAIL, "Document " + std::to_string(id_) + " has no page " + std::to_string(index_ + 1));
        return false;
    }

    // The page's content is its file: a plain leaf name that exists as a file in the document folder.
    bool validFile(Call& c, const InboxDocument& doc, std::string& source, HRESULT& hr) {
        const InboxPage& page = doc.pages[index_];
        source = doc.pagePath(page);
        // An empty path is the sign that the page's name was not accepted as a plain file name. It
        // is handled apart from a missing file so that the caller gets a fitting text.
        if (source.empty()) {
            hr = c.fail(E_FAIL, "The page file name " + page.fileName + " is not a plain file name");
            return false;
        }
        if (!world_->env()->isFile(source)) {
            hr = c.fail(E_FAIL, "The page file " + page.fileName + " is missing");
            return false;
        }
        return true;
    }

    const uint32_t index_;
};

// Walks a list that is fixed when the enumerator is made. position_ stays between 0 and
// items_.size(), where the size means the end; next and skip both rely on this.
class PageEnumerator : public zcomIEnumVARIANT {
public:
    PageEnumerator(std::shared_ptr<World> world, std::string domain, std::vector<zcomVariant> items,
                   size_t position = 0)
        : world_(std::move(world)), domain_(std::move(domain)), items_(std::move(items)), position_(position) {}
    virtual ~PageEnumerator() = default;

    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IEnumVARIANT)) return E_NOINTERFACE;
        *out = static_cast<zcomIEnumVARIANT*>(this);
        addRef();
        return S_OK;
    }

    // Not the shared opening: items is an array of count, and an injected item counts as fetched.
    HRESULT next(uint32_t count, zcomVariant* items, uint32_t* fetched) override {
        if (fetched) *fetched = 0;
        // A request for nothing succeeds before items is tested and before the Call is opened, so
        // it cannot use up an injected answer.
        if (count == 0) return S_OK;
        if (!items) return E_POINTER;
        Call c(world_, Op::EnumNext, domain_);
        if (HRESULT hr; c.intercept(hr, items)) {
            // An injected item takes the place of the next page.
            if (hr == S_OK) {
                // The page is stepped over, not postponed: with three pages and an injected item
                // at the first call, the following calls deliver pages 2 and 3. At the end of the
                // list the position stays put, and the item comes as an extra one.
                if (position_ < items_.size()) ++position_;
                if (fetched) *fetched = 1;
            }
            return hr;
        }
        uint32_t n = 0;
        // With three pages and count 2, the first call gives two items and S_OK, the second one
        // item and S_FALSE, the third none and S_FALSE. S_FALSE therefore does not mean that
        // nothing was fetched.
        for (; n < count && position_ < items_.size(); ++n) items[n] = items_[position_++];
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT skip(uint32_t count) override {
        // Cannot wrap around, as position_ never exceeds the size. From position 1 of 3, skip(5)
        // finds 2 left, stops at 3 and returns S_FALSE.
        const size_t left = items_.size() - position_;
        position_ += std::min<size_t>(count, left);
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT reset() override {
        // Starts the same list again; the document is not read anew, so pages added or lost since
        // then do not show.
        position_ = 0;
        return S_OK;
    }
    HRESULT clone(zcomIEnumVARIANT** out) override {
        if (!out) return E_POINTER;
        // The copy starts at the current position, not at the beginning, and then moves
        // independently of this enumerator.
        handOut(make<PageEnumerator>(world_, domain_, items_, position_), out);
        return S_OK;
    }

private:
    std::shared_ptr<World> world_;
    const std::string domain_;
    const std::vector<zcomVariant> items_;
    size_t position_;
};

class Pages : public DocumentPart<zcomIPages> {
public:
    using DocumentPart::DocumentPart;

    HRESULT count(zcomVariant* out) override {
        return answer(Op::PagesCount, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            if (!readPending(c, *world_, id_, doc, hr)) return hr;
            *out = zcomVariant::fromI4(static_cast<int32_t>(doc.pages.size()));
            return S_OK;
        });
    }

    HRESULT enumerator(zcomIUnknown** out) override {
        return answer(Op::PagesEnumerator, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            if (!readPending(c, *world_, id_, doc, hr)) return hr;
            std::vector<zcomVariant> items;
            for (uint32_t i = 0; i < doc.pages.size(); ++i) {
                // One Page for each index found in this reading. The objects carry only the id and
                // the index, so a page from the enumerator can still fail later, when it reads the
                // document itself.
                items.push_back(zcomVariant::fromObject(make<Page>(world_, domain_, id_, i).get()));
            }
            handOut(make<PageEnumerator>(world_, domain_, std::move(items)), out);
            return S_OK;
        });
    }
};

class Document : public DocumentPart<zcomIDocument>, public zcomIConnectionPointContainer {
public:
    // One count for both interface bases.
    void addRef() override = 0;
    void release() override = 0;
    using DocumentPart::DocumentPart;

    HRESULT queryInterface(const zcomIID& iid, void** out) override { return DocumentPart::queryInterface(iid, out); }
    HRESULT findConnectionPoint(const zcomIID& iid, zcomIConnectionPoint** out) override {
        // The source is made from the domain and the id, not from this object. A sink advised
        // through one Document thus also hears of a send made through another Document of the same
        // id.
        return findPoint(world_, domain_, World::documentSource(domain_, id_), IID_zcomIDocumentListener, iid, out);
    }

    HRESULT attributes(zcomIAttributes** out) override {
        return answer(Op::DocumentAttributes, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            // Read only to fail early when the document is gone or broken; the contents are
            // dropped, and the new object reads them again when asked. pages() does the same.
            if (!readPending(c, *world_, id_, doc, hr)) return hr;
            handOut(make<Attributes>(world_, domain_, id_), out);
            return S_OK;
        });
    }

    HRESULT pages(zcomIDispatch** out) override {
        return answer(Op::DocumentPages, out, [&](Call& c, HRESULT& hr) {
            InboxDocument doc;
            if (!readPending(c, *world_, id_, doc, hr)) return hr;
            handOut(make<Pages>(world_, domain_, id_), out);
            return S_OK;
        });
    }

    HRESULT send() override {
        return answer(Op::DocumentSend, [&](Call& c, HRESULT& hr) {
            const std::string detail = "id=" + std::to_string(id_);
            InboxDocument doc;
            if (!readPending(c, *world_, id_, doc, hr)) {
                c.journal(detail, hr);
                return hr;
            }
            std::string target;
            // From here on the document is no longer pending, whatever outcome is reported later.
            // A cancel or error event does not bring it back to the inbox.
            if (!moveDocument(*world_, domain_, id_, "outbox", target)) {
                c.journal(detail, E_FAIL);
                return c.fail(E_FAIL, "Cannot move document " + std::to_string(id_) + " to the outbox");
            }
            // The outcome is chosen now and reported at the owning thread's next call.
            const Fault outcome = world_->takeFault(kSendEventCall, domain_);
            PendingEvent event{World::documentSource(domain_, id_),
                               DISPID_zcomDocumentSendSuccess,
                               domain_,
                               {zcomVariant::fromUInt(id_)},
                               ""};
            std::string name = "success";
            if (outcome.kind == FaultKind::SendCancel) {
                event.dispId = DISPID_zcomDocumentSendCancel;
                name = "cancel";
            } else if (outcome.kind == FaultKind::SendError) {
                event.dispId = DISPID_zcomDocumentSendError;
                name = "error";
                // "first | second" gives the two texts; the arguments run last first.
                const size_t bar = outcome.text.find('|');
                auto trim = [](std::string s) {
                    while (!s.empty() && s.back() == ' ') s.pop_back();
                    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
                    return s;
                };
                const std::string first = trim(outcome.text.substr(0, bar));
                const std::string second =
                    bar == std::string::npos ? std::string() : trim(outcome.text.substr(bar + 1));
                event.args.push_back(zcomVariant::fromText(second));
                event.args.push_back(zcomVariant::fromText(first));
            }
            // Indexed by the distance from the success id, so the names must stand in the order of
            // the dispatch ids and the three ids must follow one another without a gap.
            static const char* const kEventNames[] = {"ONDOCUMENTSENDSUCCESS", "ONDOCUMENTSENDCANCEL",
                                                      "ONDOCUMENTSENDERROR"};
            event.description =
                std::string(kEventNames[event.dispId - DISPID_zcomDocumentSendSuccess]) + " " + detail;
            world_->queueEvent(std::move(event));
            c.journal(detail + " outcome=" + name, S_OK);
            return S_OK;
        });
    }

    HRESULT id(zcomVariant* out) override {
        // Answered from memory, without reading the document, so it still works after a send or
        // remove has taken the document out of the inbox.
        return answer(Op::DocumentId, out, [&](Call&, HRESULT&) {
            *out = zcomVariant::fromUInt(id_);
            return S_OK;
        });
    }

protected:
    void* otherInterface(const zcomIID& iid) override {
        return iid == IID_IConnectionPointContainer ? static_cast<zcomIConnectionPointContainer*>(this) : nullptr;
    }
};

HRESULT Page::document(zcomIDispatch** out) {
    return answer(Op::PageDocument, out, [&](Call& c, HRESULT& hr) {
        InboxDocument doc;
        // Goes through read and not readPending, so a page that has vanished from its document
        // fails here even though the document is still pending.
        if (!read(c, doc, hr)) return hr;
        handOut(make<Document>(world_, domain_, id_), out);
        return S_OK;
    });
}

class Documents : public Automation<zcomIDocuments> {
public:
    using Automation::Automation;

    HRESULT count(zcomVariant* out) override {
        return answer(Op::DocumentsCount, out, [&](Call& c, HRESULT& hr) {
            if (!domainExists(c, *world_, hr)) return hr;
            *out = zcomVariant::fromI4(static_cast<int32_t>(world_->pendingCount(domain_)));
            return S_OK;
        });
    }

    HRESULT item(const zcomVariant& index, zcomVariant* out) override {
        return answer(Op::DocumentsItem, out, [&](Call& c, HRESULT& hr) {
            uint32_t position = 0;
            if (!domainExists(c, *world_, hr)) return hr;
            if (!idArgument(index, position)) return c.fail(DISP_E_TYPEMISMATCH, "The index must be a number");
            uint32_t id = 0;
            // A position is not an id: it is looked up in the pending documents at this moment,
            // and the Document returned is bound to the id found. It keeps meaning the same
            // document when others leave the inbox.
            if (!world_->pendingAt(domain_, position, id)) {
                return c.fail(DISP_E_BADINDEX, "No pending document at position " + std::to_string(position));
            }
            *out = zcomVariant::fromObject(make<Document>(world_, domain_, id).get());
            return S_OK;
        });
    }
};

class DocumentManager : public Automation<zcomIDocumentManagerComponent> {
public:
    using Automation::Automation;

    HRESULT documents(zcomIDispatch** out) override { return child<Documents>(Op::ManagerDocuments, out); }

    HRESULT getDocument(const zcomVariant& id, zcomIDispatch** out) override {
        return answer(Op::ManagerGetDocument, out, [&](Call& c, HRESULT&) {
            uint32_t number = 0;
            if (!idArgument(id, number)) return c.fail(DISP_E_TYPEMISMATCH, "The id must be a number");
            // The XML is not read here, so a broken document still yields a Document; its id()
            // answers, while attributes(), pages() and send() fail.
            if (!isPending(*world_, domain_, number)) {
                return c.fail(E_INVALIDARG, "No pending document " + std::to_string(number));
            }
            handOut(make<Document>(world_, domain_, number), out);
            return S_OK;
        });
    }

    HRESULT remove(const zcomVariant& id) override {
        return answer(Op::ManagerRemove, [&](Call& c, HRESULT&) {
            uint32_t number = 0;
            if (!idArgument(id, number)) return c.fail(DISP_E_TYPEMISMATCH, "The id must be a number");
            const std::string detail = "id=" + std::to_string(number);
            std::string target;
            // Needs no readable XML, so a broken document can be removed as well. Nothing is
            // deleted: the folder goes to the domain's removed area, and no event is queued.
            if (!isPending(*world_, domain_, number)) {
                c.journal(detail, E_INVALIDARG);
                return c.fail(E_INVALIDARG, "No pending document " + std::to_string(number));
            }
            if (!moveDocument(*world_, domain_, number, "removed", target)) {
                c.journal(detail, E_FAIL);
                return c.fail(E_FAIL, "Cannot move document " + std::to_string(number) + " to removed");
            }
            c.journal(detail, S_OK);
            return S_OK;
        });
    }
};

}  // namespace

// The way in from the domain's objects: DocumentManager is local to this file, so
// Component::object gets it through this function.
ReferencedPtr<zcomIDispatch> newDocumentManager(const std::shared_ptr<World>& world, const std::string& domain) {
    return ReferencedPtr<zcomIDispatch>(make<DocumentManager>(world, domain).get());
}

}  // namespace zcapture
