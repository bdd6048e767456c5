// Domains: lookup, login, connection state, configuration, main window and domain events.
#include <cppunit/extensions/HelperMacros.h>

#include "CaptureTestWorld.h"
#include "qmdisk.h"

using namespace capture_test;
using zeltrova_test::readFile;
using zeltrova_test::writeFile;

// Runs domain objects through their public calls and checks each answer against the files that
// back them. A test builds a world folder on disk, starts the application over it, fetches a
// domain by name and compares result codes, output values and error texts with domain.xml, config
// and the journal. The folder is the shared state: several tests edit it while the application is
// running and expect the next call to go by the new content. Failed calls are checked as closely
// as successful ones, including what they leave in their output arguments.
class CaptureDomainTest : public CppUnit::TestFixture {
    // CppUnit runs just the methods named in this list. A new test method that is not added here
    // compiles but is not executed.
    CPPUNIT_TEST_SUITE(CaptureDomainTest);
    CPPUNIT_TEST(unknownDomainFailsItem);
    CPPUNIT_TEST(connectChecksTheLogin);
    CPPUNIT_TEST(connectionStateFollowsTheWorldFolder);
    CPPUNIT_TEST(disconnectGoesOffline);
    CPPUNIT_TEST(configurationValues);
    CPPUNIT_TEST(mainFrameVisibility);
    CPPUNIT_TEST(domainEventsReachTheApplicationListener);
    CPPUNIT_TEST(vanishedDomainFailsItsCalls);
    CPPUNIT_TEST_SUITE_END();

public:
    // Each test gets a new world, which matters because some tests compare the whole journal or
    // count its lines.
    void setUp() override { world_ = std::make_unique<TestWorld>(); }
    void tearDown() override { world_.reset(); }

    void unknownDomainFailsItem() {
        world_->addDomain("alpha");
        writeFile(world_->path("domains/stray.xml"), "");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), world_->path("domains/.hidden")));
        auto app = world_->start();
        ReferencedPtr<zcomIDispatch> dispatch;
        CAPTURE_ASSERT_HR(S_OK, app->domains(dispatch.getAssigmentAddress()));
        auto domains = query<zcomIDomains>(dispatch.get());
        struct Case {
            zcomVariant name;
            HRESULT expected;
        };
        // A name has to be more than a path that exists. Joined to the domains folder,
        // "../domains" leads back to that same folder and "" gives the folder itself, yet both
        // must fail like the unknown "beta". A plain file and a folder with a leading dot are
        // refused too. An argument that is not a string gets its own code, DISP_E_TYPEMISMATCH.
        const Case cases[] = {{text("alpha"), S_OK},
                              {text("beta"), E_FAIL},
                              {text("stray.xml"), E_FAIL},
                              {text(".hidden"), E_FAIL},
                              {text("../domains"), E_FAIL},
                              {text(""), E_FAIL},
                              {zcomVariant::fromI4(1), DISP_E_TYPEMISMATCH}};
        for (const Case& c : cases) {
            zcomVariant item;
            // Comparing the names of the results instead of the numbers keeps a failure readable,
            // and the message tells which row it was.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name.describe(), zcomResultName(c.expected),
                                         zcomResultName(domains->item(c.name, &item)));
            // A failed lookup must leave the output empty, so a caller never finds a half-set
            // object in it.
            CPPUNIT_ASSERT_EQUAL(c.expected == S_OK ? VT_DISPATCH : VT_EMPTY, item.vt());
        }
        // The loop ended with the type mismatch row, so the lookup of beta is repeated to make its
        // error the latest one before the text is read.
        zcomVariant item;
        domains->item(text("beta"), &item);
        CPPUNIT_ASSERT_EQUAL(std::string("No domain named beta"), takeErrorText());

        // A domain folder without domain.xml is a domain that accepts no login.
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), world_->path("domains/bare")));
        auto bare = getDomain(app.get(), "bare");
        zcomVariant status, error;
        CAPTURE_ASSERT_HR(S_OK, bare->status(&status));
        CPPUNIT_ASSERT_EQUAL(0, status.lVal());
        // Empty credentials must not count as a match for a login that is not there.
        CAPTURE_ASSERT_HR(E_FAIL, bare->connect(text(""), text(""), text("ONLINE"), &error));
    }

    void connectChecksTheLogin() {
        world_->addDomain("alpha", R"(user="scan" password="s3cret")");
        world_->addDomain("held", R"(user="scan" password="pw" status="2" connectedUser="clerk")");
        world_->addDomain("far", R"(user="scan" password="pw" reachable="0")");
        auto app = world_->start();
        struct Case {
            const char* domain;
            const char* user;
            const char* password;
            const char* mode;
            const char* error;  // null: connects
        };
        // The order of the rows matters. The one successful login comes last, so the failing alpha
        // rows run while alpha has not been connected by this test, and the journal checks below
        // rely on the first row being a failure and the sixth a success. The OFFLINE row uses the
        // right password, which shows that the mode is checked in its own right.
        const Case cases[] = {
            {"alpha", "scan", "wrong", "ONLINE", "Wrong user name or password"},
            {"alpha", "other", "s3cret", "ONLINE", "Wrong user name or password"},
            {"alpha", "scan", "s3cret", "OFFLINE", "Unsupported connection mode OFFLINE"},
            {"held", "scan", "pw", "ONLINE", "The domain is connected with another user"},
            {"far", "scan", "pw", "ONLINE", "Cannot reach the server of domain far"},
            {"alpha", "scan", "s3cret", "ONLINE", nullptr},
        };
        for (const Case& c : cases) {
            auto domain = getDomain(app.get(), c.domain);
            zcomVariant error;
            const HRESULT hr = domain->connect(text(c.user), text(c.password), text(c.mode), &error);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.domain, zcomResultName(c.error ? E_FAIL : S_OK), zcomResultName(hr));
            if (c.error) {
                // A refused login reports its reason twice, in the error argument and as the error
                // text of the call, and both must be the same.
                CPPUNIT_ASSERT_EQUAL(VT_BSTR, error.vt());
                CPPUNIT_ASSERT_EQUAL(std::string(c.error), static_cast<std::string>(error.bstrVal()));
                CPPUNIT_ASSERT_EQUAL(std::string(c.error), takeErrorText());
            } else {
                CPPUNIT_ASSERT_EQUAL(VT_EMPTY, error.vt());
            }
        }
        auto alpha = getDomain(app.get(), "alpha");
        zcomVariant status;
        CAPTURE_ASSERT_HR(S_OK, alpha->status(&status));
        CPPUNIT_ASSERT_EQUAL(VT_I4, status.vt());
        CPPUNIT_ASSERT_EQUAL(2, status.lVal());
        // A successful login is written to domain.xml, not just kept in memory.
        CPPUNIT_ASSERT(readFile(world_->path("domains/alpha/domain.xml")).find(R"(connectedUser="scan")") !=
                       std::string::npos);
        Zeltrova::u8string user;
        CAPTURE_ASSERT_HR(S_OK, getConfiguration(alpha.get())->getValue(text("Zeltrova.Login.User"), &user));
        CPPUNIT_ASSERT_EQUAL(std::string("scan"), static_cast<std::string>(user));
        // The key Zeltrova.Login.User answers the user who is connected, not the one who may log
        // in: held has user="scan" but connectedUser="clerk", and the answer is clerk.
        CAPTURE_ASSERT_HR(
            S_OK, getConfiguration(getDomain(app.get(), "held").get())->getValue(text("Zeltrova.Login.User"), &user));
        CPPUNIT_ASSERT_EQUAL(std::string("clerk"), static_cast<std::string>(user));

        // The journal names the user and mode of every attempt but never a password.
        const auto lines = world_->journalLines("Domain.connect");
        // One line for each of the six rows, so refused attempts are logged as well.
        CPPUNIT_ASSERT_EQUAL(size_t(6), lines.size());
        CPPUNIT_ASSERT_EQUAL(std::string("Domain.connect\talpha\tuser=scan mode=ONLINE\tE_FAIL Wrong user name or "
                                         "password"),
                             lines[0]);
        CPPUNIT_ASSERT_EQUAL(std::string("Domain.connect\talpha\tuser=scan mode=ONLINE\tS_OK"), lines[5]);
        // This goes through the whole journal, not just the connect lines. The search is
        // case-sensitive, so the "Wrong user name or password" text does not trip the search for
        // the password "wrong".
        for (const std::string& line : world_->journal()) {
            CPPUNIT_ASSERT(line.find("s3cret") == std::string::npos && line.find("wrong") == std::string::npos);
        }
    }

    // Each row asks isConnected, then reconnect, then isConnected again, so it covers the state
    // read from the file, the answer of the reconnect and the state it leaves behind.
    void connectionStateFollowsTheWorldFolder() {
        struct Case {
            const char* attributes;
            VARIANT_BOOL connected;
            VARIANT_BOOL reconnected;
            const char* afterwards;  // expected in domain.xml after the reconnect, or null
        };
        // Status 0 and 1 count as not connected, 2 and 7 as connected. With connected="0" the link
        // is down in spite of status 2; reconnect brings it back and stores connected="1", but not
        // when the server is unreachable or connectedUser is empty. For the fifth row the three
        // answers are false, true, true.
        const Case cases[] = {
            {R"(status="0")", VARIANT_FALSE, VARIANT_FALSE, nullptr},
            {R"(status="1" connectedUser="scan")", VARIANT_FALSE, VARIANT_FALSE, nullptr},
            {R"(status="2" connectedUser="scan")", VARIANT_TRUE, VARIANT_TRUE, nullptr},
            {R"(status="7" connectedUser="scan")", VARIANT_TRUE, VARIANT_TRUE, nullptr},
            {R"(status="2" connectedUser="scan" connected="0")", VARIANT_FALSE, VARIANT_TRUE, R"(connected="1")"},
            {R"(status="2" connectedUser="scan" connected="0" reachable="0")", VARIANT_FALSE, VARIANT_FALSE, nullptr},
            {R"(status="2" connectedUser="" connected="0")", VARIANT_FALSE, VARIANT_FALSE, nullptr},
        };
        int n = 0;
        for (const Case& c : cases) {
            // The world is shared by all rows, so each one gets a domain of its own, d0 to d6, and
            // a newly started application.
            const std::string name = "d" + std::to_string(n++);
            world_->addDomain(name, c.attributes);
            auto app = world_->start();
            auto domain = getDomain(app.get(), name);
            // Starting from a nonzero value means that a VARIANT_FALSE seen below was really
            // written by the call.
            VARIANT_BOOL connected = 1, reconnected = 1;
            CAPTURE_ASSERT_HR(S_OK, domain->isConnected(&connected));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.attributes, c.connected, connected);
            CAPTURE_ASSERT_HR(S_OK, domain->reconnect(&reconnected));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.attributes, c.reconnected, reconnected);
            CAPTURE_ASSERT_HR(S_OK, domain->isConnected(&connected));
            // The expected value is that of the reconnect: what it answered must also be what
            // isConnected says afterwards.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.attributes, c.reconnected, connected);
            if (c.afterwards) {
                CPPUNIT_ASSERT(readFile(world_->path("domains/" + name + "/domain.xml")).find(c.afterwards) !=
                               std::string::npos);
            }
        }
        // A file that the application cannot read fails the calls that need it.
        world_->addDomain("broken", R"(status="two")");
        auto app = world_->start();
        VARIANT_BOOL connected = 1;
        // The status "two" is not a number. The call must fail instead of taking it for some
        // default state, and must still set its output to VARIANT_FALSE.
        CAPTURE_ASSERT_HR(E_FAIL, getDomain(app.get(), "broken")->isConnected(&connected));
        CPPUNIT_ASSERT_EQUAL(VARIANT_FALSE, connected);
    }

    // Going offline resets status and connectedUser in domain.xml and leaves the login and the
    // visible attribute as they were.
    void disconnectGoesOffline() {
        world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan" visible="1")");
        auto app = world_->start();
        auto domain = getDomain(app.get(), "alpha");
        CAPTURE_ASSERT_HR(S_OK, domain->disconnect());
        zcomVariant status;
        CAPTURE_ASSERT_HR(S_OK, domain->status(&status));
        CPPUNIT_ASSERT_EQUAL(0, status.lVal());
        const std::string xml = readFile(world_->path("domains/alpha/domain.xml"));
        // What the application does not change stays in the file.
        CPPUNIT_ASSERT(xml.find(R"(user="scan" password="pw" status="0" connectedUser="")") != std::string::npos);
        CPPUNIT_ASSERT(xml.find(R"(visible="1")") != std::string::npos);
        // The value starts as "x" so that an output left untouched would be noticed. With nobody
        // connected the key still succeeds with an empty string, unlike an unknown key, which
        // fails.
        Zeltrova::u8string user = "x";
        CAPTURE_ASSERT_HR(S_OK, getConfiguration(domain.get())->getValue(text("Zeltrova.Login.User"), &user));
        CPPUNIT_ASSERT(user.empty());
    }

    void configurationValues() {
        world_->addDomain("alpha");
        // The file packs the awkward cases together: a CRLF line end, a comment, a value that
        // contains an equals sign and a key that appears twice.
        writeFile(world_->path("domains/alpha/config"), "A=1\r\n# note\nB=x=y\nA=2\n");
        auto app = world_->start();
        auto config = getConfiguration(getDomain(app.get(), "alpha").get());
        struct Read {
            const char* key;
            HRESULT expected;
            const char* value;
        };
        // The last entry of a repeated key wins, so A is 2. A line is split at its first equals
        // sign: "B=x=y" is key B with value "x=y", and "B=x" is no key. Connection.Domain is not
        // in the file and falls back to the name of the domain.
        const Read reads[] = {{"A", S_OK, "2"},
                              {"B", S_OK, "x=y"},
                              {"B=x", E_FAIL, ""},
                              {"Connection.Domain", S_OK, "alpha"},
                              {"Missing", E_FAIL, ""}};
        for (const Read& r : reads) {
            Zeltrova::u8string value;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(r.key, zcomResultName(r.expected),
                                         zcomResultName(config->getValue(text(r.key), &value)));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(r.key, std::string(r.value), static_cast<std::string>(value));
        }

        CAPTURE_ASSERT_HR(S_OK, config->setValue(text("A"), text("3")));
        CAPTURE_ASSERT_HR(S_OK, config->setValue(text("Connection.Domain"), text("main")));
        CAPTURE_ASSERT_HR(S_OK, config->setValue(text("Server.Password"), text("hidden")));
        // A key with an equals sign could not be read back: "C=D=1" would be split into C and
        // "D=1". A line break in a value would likewise spill into a second line, so both are
        // refused and the file stays unchanged.
        CAPTURE_ASSERT_HR(E_INVALIDARG, config->setValue(text("C=D"), text("1")));
        CAPTURE_ASSERT_HR(E_INVALIDARG, config->setValue(text("C"), text("two\nlines")));
        CAPTURE_ASSERT_HR(DISP_E_TYPEMISMATCH, config->setValue(text("C"), zcomVariant::fromI4(1)));
        // Setting A rewrites both of its lines in place, so no old value stays behind, and the
        // first one loses its carriage return. The comment and B keep their positions, and new
        // keys are appended in the order they were set.
        CPPUNIT_ASSERT_EQUAL(std::string("A=3\n# note\nB=x=y\nA=3\nConnection.Domain=main\nServer.Password=hidden\n"),
                             readFile(world_->path("domains/alpha/config")));
        Zeltrova::u8string value;
        // An entry in the file takes precedence over the fallback to the domain's name.
        CAPTURE_ASSERT_HR(S_OK, config->getValue(text("Connection.Domain"), &value));
        CPPUNIT_ASSERT_EQUAL(std::string("main"), static_cast<std::string>(value));

        // The whole journal is compared, so the getValue calls must not add lines, nor does the
        // setValue with a wrong type. Calls refused with E_INVALIDARG are logged. The value of
        // Server.Password is masked, and a line break is written as a backslash and an n, which
        // keeps each call on one line.
        const std::vector<std::string> expected = {"DomainConfiguration.setValue\talpha\tA=3\tS_OK",
                                                   "DomainConfiguration.setValue\talpha\tConnection.Domain=main\tS_OK",
                                                   "DomainConfiguration.setValue\talpha\tServer.Password=***\tS_OK",
                                                   "DomainConfiguration.setValue\talpha\tC=D=1\tE_INVALIDARG",
                                                   "DomainConfiguration.setValue\talpha\tC=two\\nlines\tE_INVALIDARG"};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(world_->journal()));
    }

    void mainFrameVisibility() {
        world_->addDomain("alpha");
        auto app = world_->start();
        ReferencedPtr<zcomIDispatch> dispatch;
        CAPTURE_ASSERT_HR(S_OK, getDomain(app.get(), "alpha")->mainFrame(dispatch.getAssigmentAddress()));
        auto frame = query<zcomIMainFrame>(dispatch.get());
        // The opposite of the expected answer, so the call has to write its output to pass.
        VARIANT_BOOL visible = VARIANT_TRUE;
        CAPTURE_ASSERT_HR(S_OK, frame->visible(&visible));
        CPPUNIT_ASSERT_EQUAL(VARIANT_FALSE, visible);
        CAPTURE_ASSERT_HR(S_OK, frame->setVisible(VARIANT_TRUE));
        CAPTURE_ASSERT_HR(S_OK, frame->visible(&visible));
        CPPUNIT_ASSERT_EQUAL(VARIANT_TRUE, visible);
        // The visibility is kept in domain.xml, like the connection state.
        CPPUNIT_ASSERT(readFile(world_->path("domains/alpha/domain.xml")).find(R"(visible="1")") != std::string::npos);
        CAPTURE_ASSERT_HR(S_OK, frame->setVisible(VARIANT_FALSE));
        CAPTURE_ASSERT_HR(S_OK, frame->visible(&visible));
        CPPUNIT_ASSERT_EQUAL(VARIANT_FALSE, visible);
    }

    void domainEventsReachTheApplicationListener() {
        world_->addDomain("alpha");
        auto app = world_->start();
        auto sink = makeSink<zcomIDomainListener>();
        // Like the document server's echo, the listener reads the domain's status inside the event.
        std::vector<std::string> echoed;
        // The handler calls back into the domain while the event is being delivered, so the
        // application must be able to answer calls at that point. Each event is noted as its id
        // and the status read, with "-" when the status call fails.
        sink->onEvent = [&](const ReceivedEvent& event) {
            CPPUNIT_ASSERT_EQUAL(size_t(1), event.args.size());
            auto domain = query<zcomIDomain>(event.args[0].pdispVal());
            zcomVariant status;
            echoed.push_back(std::to_string(event.id) + ":" +
                             (domain->status(&status) == S_OK ? std::to_string(status.lVal()) : "-"));
        };
        uint32_t cookie = 0;
        CAPTURE_ASSERT_HR(S_OK, zcomAdvise(app.get(), sink.get(), IID_zcomIDomainListener, &cookie));
        auto alpha = getDomain(app.get(), "alpha");
        // The error argument may be null.
        CAPTURE_ASSERT_HR(S_OK, alpha->connect(text("scan"), text("pw"), text("ONLINE"), nullptr));
        CAPTURE_ASSERT_HR(S_OK, getConfiguration(alpha.get())->setValue(text("K"), text("v")));
        // Setting the same value again changes nothing and tells nobody.
        CAPTURE_ASSERT_HR(S_OK, getConfiguration(alpha.get())->setValue(text("K"), text("v")));
        world_->addDomain("beta");
        VARIANT_BOOL connected = 0;
        // Nothing tells the application about the new folder; the next call, even one on another
        // domain, notices it and raises the event. The call has to sit between adding and deleting
        // beta, or the two changes would cancel out unseen.
        CAPTURE_ASSERT_HR(S_OK, alpha->isConnected(&connected));
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), world_->path("domains/beta")));
        CAPTURE_ASSERT_HR(S_OK, alpha->isConnected(&connected));

        // In order: 102 for the connect and 103 for the first setValue, both on alpha with status
        // 2; 100 for the arrival of beta, still at status 0; 101 for its removal, where the status
        // can no longer be read.
        const std::vector<std::string> expected = {"102:2", "103:2", "100:0", "101:-"};
        CPPUNIT_ASSERT_EQUAL(joined(expected), joined(echoed));
        // Once the listener is removed, the disconnect and the call after it must not reach it, so
        // the count stays at four.
        CAPTURE_ASSERT_HR(S_OK, zcomUnadvise(app.get(), IID_zcomIDomainListener, cookie));
        CAPTURE_ASSERT_HR(S_OK, alpha->disconnect());
        CAPTURE_ASSERT_HR(S_OK, alpha->isConnected(&connected));
        CPPUNIT_ASSERT_EQUAL(size_t(4), sink->events.size());
    }

    // An object fetched earlier may outlive its folder. Its calls then fail with E_FAIL, and the
    // error text names the missing domain.
    void vanishedDomainFailsItsCalls() {
        world_->addDomain("alpha");
        auto app = world_->start();
        auto domain = getDomain(app.get(), "alpha");
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), world_->path("domains/alpha")));
        zcomVariant status;
        ReferencedPtr<zcomIDispatch> object;
        CAPTURE_ASSERT_HR(E_FAIL, domain->status(&status));
        CPPUNIT_ASSERT_EQUAL(std::string("The domain alpha no longer exists"), takeErrorText());
        CAPTURE_ASSERT_HR(E_FAIL, domain->components(object.getAssigmentAddress()));
        CAPTURE_ASSERT_HR(E_FAIL, domain->disconnect());
    }

private:
    // The tests hold the application and its objects in local pointers, which are gone before
    // tearDown releases the world they work on.
    std::unique_ptr<TestWorld> world_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(CaptureDomainTest);
