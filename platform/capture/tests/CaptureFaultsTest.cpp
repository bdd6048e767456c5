// Faults files: every kind of injected failure, how often it fires, and which file applies.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <thread>

#include "CaptureFaults.h"
#include "CaptureTestWorld.h"

using namespace capture_test;

namespace {

// What a call gave: its result and a short description of its output.
struct Outcome {
    // Kept beside the output because a fault can leave the result at S_OK and spoil only the
    // object or the value.
    HRESULT hr;
    // Held as text, so that variants, flags, strings and objects can all be compared in one table.
    std::string output;
};

// Describes an object output by the interface it was meant to have.
template <class T>
std::string objectOutput(zcomIUnknown* object) {
    // Checked before the query, so a missing object and an object of the wrong kind get different
    // descriptions.
    if (!object) return "null";
    ReferencedPtr<T> typed;
    // The second text is what a nointerface fault looks like when the call itself still reports
    // S_OK: the object is there but refuses the interface.
    return zcomQueryInterface(object, typed) == S_OK ? "object" : "object without its interface";
}

}  // namespace

// Each test writes rules of the form "call fault count" into a faults file and then makes those
// calls through TestCalls. The application reads the file while it runs and writes back what is
// left, so the tests check the results, the remaining text of the file and the journal.
class CaptureFaultsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CaptureFaultsTest);
    CPPUNIT_TEST(eachKindFiresExactlyAsOftenAsAsked);
    CPPUNIT_TEST(fileShowsWhatIsLeft);
    CPPUNIT_TEST(domainFileComesBeforeTheGlobalOne);
    CPPUNIT_TEST(invalidLinesAreKeptAndIgnored);
    CPPUNIT_TEST(injectedFaultsAreJournaled);
    CPPUNIT_TEST(missingOutputEndsTheCallBeforeItStarts);
    CPPUNIT_TEST_SUITE_END();

public:
    // CppUnit builds the fixture objects of a suite before it runs the first test, so the world is
    // made here and not in a constructor. Domain alpha starts connected with status 2, which calls
    // without a fault then report, and holds one document with one page.
    void setUp() override {
        world_ = std::make_unique<TestWorld>();
        world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan")");
        world_->addDomain("beta");
        world_->addDocument("alpha", "1", {{"a", "b"}}, {{"p.pdf", "application/pdf"}});
    }
    // The fixture object outlives its test, so the world is given up here rather than by the
    // destructor.
    void tearDown() override { world_.reset(); }

    // Makes one call more than the rule allows for and compares each result. With "Domain.status
    // E_FAIL 2", calls 1 and 2 give E_FAIL and VT_EMPTY, and call 3 gives S_OK and VT_I4:2.
    void eachKindFiresExactlyAsOftenAsAsked() {
        using Call = std::function<Outcome(TestCalls&)>;
        struct Case {
            const char* rule;
            // Has to agree with the count in rule. A rule without a count fires once, so its row
            // says 1.
            int times;
            Outcome faulty;
            Outcome normal;
            // Holds a pointer to a TestCalls member function; std::function applies it to the
            // object passed in.
            Call call;
        };
        // The same fault shows differently by kind of output. With nointerface, a call that
        // returns a general object reports S_OK and an object that refuses its interface, while
        // Document.attributes, whose output is already typed, reports E_NOINTERFACE and null. With
        // wrongtype the call succeeds but its variant holds a string. A plain result such as
        // E_FAIL or S_FALSE leaves the output without a value.
        const Case cases[] = {
            {"Domain.status E_FAIL 2", 2, {E_FAIL, "VT_EMPTY"}, {S_OK, "VT_I4:2"}, &TestCalls::status},
            {"Domain.status S_FALSE", 1, {S_FALSE, "VT_EMPTY"}, {S_OK, "VT_I4:2"}, &TestCalls::status},
            {"Domain.status wrongtype 3", 3, {S_OK, "VT_BSTR:\"wrong type\""}, {S_OK, "VT_I4:2"}, &TestCalls::status},
            {"Domain.status error 1 Server busy",
             1,
             {E_FAIL, "Server busy"},
             {S_OK, "VT_I4:2"},
             &TestCalls::statusError},
            {"Domain.isConnected E_FAIL", 1, {E_FAIL, "false"}, {S_OK, "true"}, &TestCalls::isConnected},
            {"Domain.connect error 2 Licence expired",
             2,
             {E_FAIL, "VT_BSTR:\"Licence expired\""},
             {S_OK, "VT_EMPTY"},
             &TestCalls::connect},
            {"Domains.item nointerface",
             1,
             {S_OK, "object without its interface"},
             {S_OK, "object"},
             &TestCalls::domainItem},
            {"Domain.components nointerface 2",
             2,
             {S_OK, "object without its interface"},
             {S_OK, "object"},
             &TestCalls::components},
            {"Domain.components S_FALSE", 1, {S_FALSE, "null"}, {S_OK, "object"}, &TestCalls::components},
            {"Document.attributes nointerface", 1, {E_NOINTERFACE, "null"}, {S_OK, "object"}, &TestCalls::attributes},
            {"Attributes.values wrongtype",
             1,
             {S_OK, "VT_BSTR:\"wrong type\""},
             {S_OK, "VT_ARRAY|VT_VARIANT"},
             &TestCalls::values},
            {"Documents.count E_FAIL", 1, {E_FAIL, "VT_EMPTY"}, {S_OK, "VT_I4:1"}, &TestCalls::count},
            {"Documents.item wrongtype", 1, {S_OK, "VT_BSTR:\"wrong type\""}, {S_OK, "VT_DISPATCH"}, &TestCalls::item},
            {"EnumVARIANT.next wrongtype",
             1,
             {S_OK, "VT_BSTR:\"wrong type\""},
             {S_OK, "VT_DISPATCH"},
             &TestCalls::firstPage},
            {"Pages.enumerator nointerface",
             1,
             {S_OK, "object without its interface"},
             {S_OK, "object"},
             &TestCalls::enumerator},
            {"Page.open E_FAIL", 1, {E_FAIL, "null"}, {S_OK, "object"}, &TestCalls::open},
            {"Document.send E_FAIL", 1, {E_FAIL, "pending"}, {S_OK, "sent"}, &TestCalls::send},
            {"DomainConfiguration.setValue S_FALSE", 1, {S_FALSE, "unchanged"}, {S_OK, "v"}, &TestCalls::setValue},
        };
        for (const Case& c : cases) {
            // Each rule is tried in the global file and in the file of domain alpha, and has to
            // behave the same in both.
            for (const char* scope : {"", "alpha"}) {
                // A new world for each pass, because calls such as send and setValue change it. A
                // document sent in the first pass would be missing in the second.
                TestWorld world;
                world.addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan")");
                world.addDocument("alpha", "1", {{"a", "b"}}, {{"p.pdf", "application/pdf"}});
                TestCalls calls(world);
                // Written only after calls is built, because its constructor makes some of the
                // calls in the table. The rule "Document.attributes nointerface" would otherwise
                // be used up there and fail the constructor's own assertion.
                world.writeFaults(scope, std::string(c.rule) + "\n");
                const std::string label = std::string(c.rule) + (*scope ? " (domain file)" : " (global file)");
                // The bound is inclusive: with times 2, i runs over 0, 1 and 2, and the last round
                // expects the normal outcome.
                for (int i = 0; i <= c.times; ++i) {
                    const Outcome& want = i < c.times ? c.faulty : c.normal;
                    const Outcome got = c.call(calls);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label + " call " + std::to_string(i + 1), zcomResultName(want.hr),
                                                 zcomResultName(got.hr));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label + " call " + std::to_string(i + 1), want.output, got.output);
                }
            }
        }
        // "*" never runs out.
        TestCalls calls(*world_);
        world_->writeFaults("", "Documents.count E_FAIL *\n");
        // Five calls are more than the largest count in the table, 3, so a "*" treated as a small
        // number would show.
        for (int i = 0; i < 5; ++i) CAPTURE_ASSERT_HR(E_FAIL, calls.count().hr);
        // The line stays as written, since there is no count to lower.
        CPPUNIT_ASSERT_EQUAL(std::string("Documents.count E_FAIL *\n"), world_->readFaults(""));
    }

    // The file is rewritten each time a rule fires: the count goes from 2 to 1, and then the whole
    // line disappears. Comments, blank lines and rules for other calls keep their place and text,
    // so the file can be read at any time to see what is still armed.
    void fileShowsWhatIsLeft() {
        world_->writeFaults("alpha", "# first comment\nDomain.status E_FAIL 2\n\nDocument.id S_FALSE 1\n");
        TestCalls calls(*world_);
        calls.status();
        CPPUNIT_ASSERT_EQUAL(std::string("# first comment\nDomain.status E_FAIL 1\n\nDocument.id S_FALSE 1\n"),
                             world_->readFaults("alpha"));
        // Uses up the last firing. Only the rule's own line goes; the blank line after it stays.
        calls.status();
        CPPUNIT_ASSERT_EQUAL(std::string("# first comment\n\nDocument.id S_FALSE 1\n"), world_->readFaults("alpha"));
        // Writing the same rule again arms it again.
        world_->writeFaults("alpha", "Domain.status E_FAIL\n");
        // The rule has no count, so it covers this call and the next one succeeds.
        CAPTURE_ASSERT_HR(E_FAIL, calls.status().hr);
        CAPTURE_ASSERT_HR(S_OK, calls.status().hr);
    }

    // Three files hold a rule for the same call. A call on alpha uses alpha's file first, then the
    // global one, and then gets its normal result: E_FAIL, S_FALSE, S_OK.
    void domainFileComesBeforeTheGlobalOne() {
        world_->writeFaults("", "Domain.status S_FALSE 1\n");
        world_->writeFaults("alpha", "Domain.status E_FAIL 1\n");
        world_->writeFaults("beta", "Domain.status wrongtype 1\n");
        // Building calls does not spend these rules, as the first status() below still gets
        // E_FAIL.
        TestCalls calls(*world_);
        CAPTURE_ASSERT_HR(E_FAIL, calls.status().hr);
        CAPTURE_ASSERT_HR(S_FALSE, calls.status().hr);
        CAPTURE_ASSERT_HR(S_OK, calls.status().hr);
        // The other domain's file was never touched.
        CPPUNIT_ASSERT_EQUAL(std::string("Domain.status wrongtype 1\n"), world_->readFaults("beta"));
        // A domain's own file can fail its lookup.
        world_->writeFaults("beta", "Domains.item E_FAIL\n");
        // Domains.item is called on the collection, yet the rule sits in the file of one domain.
        // The name being looked up decides which file applies, so alpha is found and beta fails.
        ReferencedPtr<zcomIDispatch> domains;
        CAPTURE_ASSERT_HR(S_OK, calls.app->domains(domains.getAssigmentAddress()));
        zcomVariant item;
        CAPTURE_ASSERT_HR(S_OK, query<zcomIDomains>(domains.get())->item(text("alpha"), &item));
        CAPTURE_ASSERT_HR(E_FAIL, query<zcomIDomains>(domains.get())->item(text("beta"), &item));
        // An injected failure also leaves error information, whose text names the call.
        CPPUNIT_ASSERT_EQUAL(std::string("Simulated failure of Domains.item"), takeErrorText());
    }

    // A line that cannot be understood must neither cause a fault nor be lost when the file is
    // read. The calls succeed, the text stays the same, and the parser gives one warning for each
    // line.
    void invalidLinesAreKeptAndIgnored() {
        const std::string lines[] = {
            "Domain.nothing E_FAIL 1",     // unknown call
            "Domain.status E_WHATEVER 1",  // unknown fault
            "Domain.connect wrongtype 1",  // no variant result
            "Domain.status E_FAIL 0",      // counts start at 1
            "Domain.status E_FAIL 2 why",  // only errors carry a text
            "SendEvent E_FAIL 1",          // not a send outcome
            "Domain.status cancel 1",      // a send outcome for a call
        };
        // Every entry ends with a newline, so the entry at index i becomes line i + 1, the number
        // used in the warnings.
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        world_->writeFaults("alpha", text);
        TestCalls calls(*world_);
        // Four of the lines name Domain.status, so this is the call on which a wrongly accepted
        // line would show.
        for (int i = 0; i < 3; ++i) CAPTURE_ASSERT_HR(S_OK, calls.status().hr);
        CPPUNIT_ASSERT_EQUAL(text, world_->readFaults("alpha"));

        // The same text is parsed directly here, because the calls above give no access to the
        // warnings.
        zcapture::FaultsFile file;
        std::vector<std::string> warnings;
        file.parse(text, warnings);
        CPPUNIT_ASSERT_EQUAL(size_t(7), warnings.size());
        CPPUNIT_ASSERT_EQUAL(std::string("line 1: unknown call \"Domain.nothing\""), warnings[0]);
        CPPUNIT_ASSERT_EQUAL(std::string("line 3: Domain.connect has no variant result"), warnings[2]);
    }

    // A journal entry has the call, the domain, the kind of fault and the result, separated by
    // tabs. A wrongtype fault is recorded with S_OK, since that is what the caller received.
    void injectedFaultsAreJournaled() {
        world_->writeFaults("alpha", "Document.send error 1 Queue full\nDomain.status wrongtype 1\n");
        TestCalls calls(*world_);
        // send() also asks for the document count, and building calls made further requests. None
        // of these appears in the expected journal, which holds just the two injected faults.
        CAPTURE_ASSERT_HR(E_FAIL, calls.send().hr);
        calls.status();
        const std::vector<std::string> expected = {"Document.send\talpha\tinjected error\tE_FAIL",
                                                   "Domain.status\talpha\tinjected wrongtype\tS_OK"};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(world_->journal()));
    }

    // A call without a place for its output has to return E_POINTER before it does anything else:
    // no rule is used, nothing is journaled, and the calling thread is not checked. The objects
    // are fetched first, while no fault is armed, and then every call in the table gets a null
    // output.
    void missingOutputEndsTheCallBeforeItStarts() {
        TestCalls calls(*world_);
        const auto config = getConfiguration(calls.domain.get());
        const auto manager = getManager(calls.domain.get());
        ReferencedPtr<zcomIDispatch> domainsObject, componentsObject, frameObject;
        CAPTURE_ASSERT_HR(S_OK, calls.app->domains(domainsObject.getAssigmentAddress()));
        CAPTURE_ASSERT_HR(S_OK, calls.domain->components(componentsObject.getAssigmentAddress()));
        CAPTURE_ASSERT_HR(S_OK, calls.domain->mainFrame(frameObject.getAssigmentAddress()));
        const auto domains = query<zcomIDomains>(domainsObject.get());
        const auto components = query<zcomIComponents>(componentsObject.get());
        const auto frame = query<zcomIMainFrame>(frameObject.get());
        zcomVariant componentItem;
        CAPTURE_ASSERT_HR(S_OK, components->item(text("DocumentManager"), &componentItem));
        // The pointer is only borrowed from componentItem; query takes a reference of its own.
        const auto component = query<zcomIComponent>(componentItem.pdispVal());
        ReferencedPtr<zcomIConnectionPoint> point;
        CAPTURE_ASSERT_HR(S_OK, query<zcomIConnectionPointContainer>(calls.document.get())
                                    ->findConnectionPoint(IID_zcomIDocumentListener, point.getAssigmentAddress()));
        const auto sink = makeSink<zcomIDocumentListener>();
        // A real id, so that the missing output is the only thing wrong with the getDocument call
        // below.
        const uint32_t id = getId(calls.document.get());

        const struct {
            // Becomes the first word of a rule, so it has to be spelled as the faults parser knows
            // it. An unknown name would make the line an ignored one, and finding it unused would
            // prove nothing.
            const char* call;
            // Refers to the local objects above by reference, so those have to outlive the table.
            // All arguments other than the output are valid.
            std::function<HRESULT()> withoutOutput;
        } cases[] = {
            {"Application.domains", [&] { return calls.app->domains(nullptr); }},
            {"Domains.item", [&] { return domains->item(text("alpha"), nullptr); }},
            {"Domain.configuration", [&] { return calls.domain->configuration(nullptr); }},
            {"Domain.status", [&] { return calls.domain->status(nullptr); }},
            {"Domain.components", [&] { return calls.domain->components(nullptr); }},
            {"Domain.mainFrame", [&] { return calls.domain->mainFrame(nullptr); }},
            {"Domain.isConnected", [&] { return calls.domain->isConnected(nullptr); }},
            {"Domain.reconnect", [&] { return calls.domain->reconnect(nullptr); }},
            {"DomainConfiguration.getValue", [&] { return config->getValue(text("K"), nullptr); }},
            {"Components.item", [&] { return components->item(text("DocumentManager"), nullptr); }},
            {"Component.object", [&] { return component->object(nullptr); }},
            {"DocumentManagerComponent.documents", [&] { return manager->documents(nullptr); }},
            {"DocumentManagerComponent.getDocument",
             [&] { return manager->getDocument(zcomVariant::fromUInt(id), nullptr); }},
            {"Documents.count", [&] { return calls.documents->count(nullptr); }},
            {"Documents.item", [&] { return calls.documents->item(zcomVariant::fromI4(0), nullptr); }},
            {"Document.attributes", [&] { return calls.document->attributes(nullptr); }},
            {"Document.pages", [&] { return calls.document->pages(nullptr); }},
            {"Document.id", [&] { return calls.document->id(nullptr); }},
            {"Attributes.values", [&] { return calls.attributeList->values(nullptr); }},
            {"Pages.count", [&] { return calls.pages->count(nullptr); }},
            {"Pages.enumerator", [&] { return calls.pages->enumerator(nullptr); }},
            {"Page.document", [&] { return calls.page->document(nullptr); }},
            {"Page.type", [&] { return calls.page->type(nullptr); }},
            {"Page.saveAs", [&] { return calls.page->saveAs(text(world_->path("copy")), 0, nullptr); }},
            {"Page.open", [&] { return calls.page->open(nullptr); }},
            {"Page.isValid", [&] { return calls.page->isValid(nullptr); }},
            {"MainFrame.visible", [&] { return frame->visible(nullptr); }},
            {"ConnectionPoint.advise", [&] { return point->advise(sink.get(), nullptr); }},
        };
        for (const auto& c : cases) {
            // A rule that would fail the call, in the file that applies to every domain: it must stay unused.
            const std::string rule = std::string(c.call) + " E_FAIL 1\n";
            // Replaces the whole file, so no rule of the previous row is left over.
            world_->writeFaults("", rule);
            const size_t journaled = world_->journal().size();
            // The armed rule would give E_FAIL, so E_POINTER shows that the output was checked
            // before the faults.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.call, zcomResultName(E_POINTER), zcomResultName(c.withoutOutput()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.call, rule, world_->readFaults(""));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.call, journaled, world_->journal().size());
            // From a thread that does not own the application it is not even refused.
            HRESULT elsewhere = S_OK;
            // Joined within the same statement, so elsewhere is written before it is read and the
            // references stay valid for the thread.
            std::thread([&] { elsewhere = c.withoutOutput(); }).join();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.call, zcomResultName(E_POINTER), zcomResultName(elsewhere));
            // Compared with the size taken before both calls, so neither of them may have added an
            // entry.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.call, journaled, world_->journal().size());
        }
    }

private:
    // One call of each kind on domain alpha, through objects fetched when it is made (before faults are armed).
    struct TestCalls {
        explicit TestCalls(const TestWorld& world)
            : app(world.start()),
              domain(getDomain(app.get(), "alpha")),
              documents(getDocuments(domain.get())),
              document(getItem(documents.get(), 0)),
              page(getPages(document.get()).at(0)) {
            // These two need an output argument and, for pages, a query, so they are filled here
            // and not in the initialiser list. A failed assertion throws, and the members built so
            // far are then released.
            ReferencedPtr<zcomIDispatch> dispatch;
            CAPTURE_ASSERT_HR(S_OK, document->pages(dispatch.getAssigmentAddress()));
            pages = query<zcomIPages>(dispatch.get());
            CAPTURE_ASSERT_HR(S_OK, document->attributes(attributeList.getAssigmentAddress()));
        }

        Outcome status() {
            zcomVariant v;
            const HRESULT hr = domain->status(&v);
            // describe() gives the type and, for simple types, the value, as in "VT_I4:2".
            // VT_EMPTY therefore means that the call left its output unset.
            return {hr, v.describe()};
        }
        Outcome statusError() {
            zcomVariant v;
            const HRESULT hr = domain->status(&v);
            // An error fault carries its text in the error information, not in the variant. Only a
            // failure reads it; a success is described like status().
            return {hr, FAILED(hr) ? takeErrorText() : v.describe()};
        }
        Outcome isConnected() {
            // VARIANT_TRUE is -1, so the start value 1 counts as "false" and an output that was
            // never written cannot look like a connected domain.
            VARIANT_BOOL b = 1;
            const HRESULT hr = domain->isConnected(&b);
            return {hr, b == VARIANT_TRUE ? "true" : "false"};
        }
        Outcome connect() {
            // connect reports its error text through this argument, which stays VT_EMPTY on
            // success.
            zcomVariant error;
            const HRESULT hr = domain->connect(text("scan"), text("pw"), text("ONLINE"), &error);
            return {hr, error.describe()};
        }
        Outcome domainItem() {
            ReferencedPtr<zcomIDispatch> domains;
            // Has to succeed even while a fault is armed: the rule under test names Domains.item,
            // not the call that fetches the collection.
            CAPTURE_ASSERT_HR(S_OK, app->domains(domains.getAssigmentAddress()));
            zcomVariant v;
            const HRESULT hr = query<zcomIDomains>(domains.get())->item(text("alpha"), &v);
            return {hr, objectOutput<zcomIDomain>(v.pdispVal())};
        }
        Outcome components() {
            ReferencedPtr<zcomIDispatch> out;
            const HRESULT hr = domain->components(out.getAssigmentAddress());
            return {hr, objectOutput<zcomIComponents>(out.get())};
        }
        Outcome attributes() {
            ReferencedPtr<zcomIAttributes> out;
            const HRESULT hr = document->attributes(out.getAssigmentAddress());
            // The output already has its final interface type, so no query is needed and null is
            // the only other case.
            return {hr, out ? "object" : "null"};
        }
        Outcome values() {
            zcomVariant v;
            const HRESULT hr = attributeList->values(&v);
            return {hr, v.describe()};
        }
        Outcome count() {
            zcomVariant v;
            const HRESULT hr = documents->count(&v);
            return {hr, v.describe()};
        }
        Outcome item() {
            zcomVariant v;
            // Items count from 0, so this is the single document of the world.
            const HRESULT hr = documents->item(zcomVariant::fromI4(0), &v);
            return {hr, v.describe()};
        }
        Outcome enumerator() {
            ReferencedPtr<zcomIUnknown> out;
            const HRESULT hr = pages->enumerator(out.getAssigmentAddress());
            return {hr, objectOutput<zcomIEnumVARIANT>(out.get())};
        }
        Outcome firstPage() {
            ReferencedPtr<zcomIUnknown> out;
            CAPTURE_ASSERT_HR(S_OK, pages->enumerator(out.getAssigmentAddress()));
            zcomVariant v;
            uint32_t fetched = 0;
            const HRESULT hr = query<zcomIEnumVARIANT>(out.get())->next(1, &v, &fetched);
            // Holds with a fault too: wrongtype replaces the element that is handed out but still
            // counts it as fetched.
            CPPUNIT_ASSERT_EQUAL(1u, fetched);
            return {hr, v.describe()};
        }
        Outcome open() {
            ReferencedPtr<zcomIDispatch> view;
            const HRESULT hr = page->open(view.getAssigmentAddress());
            return {hr, objectOutput<zcomIObjectView>(view.get())};
        }
        Outcome send() {
            const HRESULT hr = document->send();
            zcomVariant n;
            CAPTURE_ASSERT_HR(S_OK, documents->count(&n));
            // A sent document leaves the pending list. The world starts with one, so a count of 1
            // means that nothing was sent. After a success there is nothing left to send, which is
            // why the normal call has to come last.
            return {hr, n.lVal() == 1 ? "pending" : "sent"};
        }
        Outcome setValue() {
            auto config = getConfiguration(domain.get());
            const HRESULT hr = config->setValue(text("K"), text("v"));
            Zeltrova::u8string value;
            // Reads the value back to see whether it was really stored, as S_FALSE alone does not
            // tell. K has no value before the first successful call, so getValue then does not
            // return S_OK and the outcome is "unchanged".
            return {hr, config->getValue(text("K"), &value) == S_OK ? value : Zeltrova::u8string("unchanged")};
        }

        // Members are initialised in the order of their declaration, and each of the first five is
        // fetched through the one before it. Moving one of them would use a pointer that is not
        // set yet.
        ReferencedPtr<zcomIApplication> app;
        ReferencedPtr<zcomIDomain> domain;
        ReferencedPtr<zcomIDocuments> documents;
        ReferencedPtr<zcomIDocument> document;
        ReferencedPtr<zcomIPage> page;
        ReferencedPtr<zcomIPages> pages;
        ReferencedPtr<zcomIAttributes> attributeList;
    };

    // Used by the tests that need a single world; the table of fault kinds makes its own for each
    // pass.
    std::unique_ptr<TestWorld> world_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(CaptureFaultsTest);
