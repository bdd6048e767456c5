// A world folder for one test, helpers that walk the automation objects (asserting each step), and a sink that
// records the events it receives.
#pragma once

#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Env.h"
#include "TempDir.h"
#include "zcomCapture.h"
#include "zcomFactory.h"

// Compares call results by name, so a failure reads "expected: S_OK, actual: E_FAIL".
#define CAPTURE_ASSERT_HR(expected, expr) CPPUNIT_ASSERT_EQUAL(zcomResultName(expected), zcomResultName(expr))

namespace capture_test {

struct TestPage {
    std::string name;  // file name in document.xml
    std::string mimeType;
    bool present = true;  // whether the file exists
    std::string content = "page content";
};

class TestWorld {
public:
    const std::string& root() const { return dir_.path(); }
    std::string path(const std::string& relative) const { return dir_.file(relative); }

    // domains/<name>/domain.xml with the root's attributes, e.g. R"(user="scan" password="pw")".
    void addDomain(const std::string& name, const std::string& attributes = R"(user="scan" password="pw")");
    // domains/<domain>/inbox/<folder>/ with document.xml and the present page files.
    void addDocument(const std::string& domain, const std::string& folder,
                     const std::vector<std::pair<std::string, std::string>>& attributes,
                     const std::vector<TestPage>& pages);
    void writeFaults(const std::string& domain, const std::string& text);  // "" for the global file
    std::string readFaults(const std::string& domain) const;
    // The journal's lines ("" when there is none).
    std::vector<std::string> journal() const;
    // Journal lines that begin with prefix.
    std::vector<std::string> journalLines(const std::string& prefix) const;

    // A new application on this world; the calling thread owns it.
    ReferencedPtr<zcomIApplication> start(qmdisk::Env* env = qmdisk::Env::Default()) const;

private:
    zeltrova_test::TempDir dir_;
};

// Asks object for interface T, asserting success.
template <class T>
ReferencedPtr<T> query(zcomIUnknown* object) {
    ReferencedPtr<T> out;
    CAPTURE_ASSERT_HR(S_OK, zcomQueryInterface(object, out));
    CPPUNIT_ASSERT(out);
    return out;
}

ReferencedPtr<zcomIDomain> getDomain(zcomIApplication* app, const std::string& name);
ReferencedPtr<zcomIDomainConfiguration> getConfiguration(zcomIDomain* domain);
ReferencedPtr<zcomIDocumentManagerComponent> getManager(zcomIDomain* domain);
ReferencedPtr<zcomIDocuments> getDocuments(zcomIDomain* domain);
ReferencedPtr<zcomIDocument> getItem(zcomIDocuments* documents, int32_t index);
uint32_t getId(zcomIDocument* document);
// The pages in enumerator order.
std::vector<ReferencedPtr<zcomIPage>> getPages(zcomIDocument* document);
// The thread's error information text; "" when there is none.
std::string takeErrorText();
zcomVariant text(const std::string& s);
// Lines joined by "\n", so that a failed comparison shows them all.
std::string joined(const std::vector<std::string>& lines);

struct ReceivedEvent {
    DISPID id = 0;
    std::vector<zcomVariant> args;
    std::thread::id thread;
};

// Records every invoke. L is the event interface it answers.
template <class L>
class RecordingSink : public L {
public:
    virtual ~RecordingSink() = default;
    std::vector<ReceivedEvent> events;
    // Called inside invoke, on the delivering thread.
    std::function<void(const ReceivedEvent&)> onEvent;

    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == L::iid()) {
            *out = static_cast<L*>(this);
            this->addRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT getTypeInfoCount(uint32_t* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT getTypeInfo(uint32_t, zcomIUnknown**) override { return E_NOTIMPL; }
    HRESULT getIDsOfNames(const Zeltrova::u8string*, uint32_t, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT invoke(DISPID id, const zcomDispParams& params, zcomVariant*) override {
        events.push_back(ReceivedEvent{id, params.args, std::this_thread::get_id()});
        if (onEvent) onEvent(events.back());
        return S_OK;
    }
};

template <class L>
ReferencedPtr<RecordingSink<L>> makeSink() {
    return ReferencedPtr<RecordingSink<L>>(new qmbase::ReferencedImplMT<RecordingSink<L>>());
}

}  // namespace capture_test
