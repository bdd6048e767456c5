// A domain's session with the capture application: preparation, activation, connection checks, close, the main
// window, and the daily-log lines of its states.
#include <cppunit/extensions/HelperMacros.h>

#include "ServerTestSupport.h"
#include "qmdisk.h"

using namespace server_test;
using zeltrova_test::readFile;
using ZeltrovaServer::Domain;

namespace {

// The domain's configuration file as text.
std::string configText(const TestWorld& world, const std::string& domain) {
    // The file exists only once the server has applied its settings to the domain;
    // domainHeldByAnotherUserIsLeftAlone asserts its absence.
    return readFile(world.path("domains/" + domain + "/config"));
}

}  // namespace

// Each test describes one or more domains in a TestWorld, starts the application on it, then takes
// a Domain through prepare, check and close. Repeated checks matter, because some states are
// reached only at the second one and log lines must not repeat. Results are read from the domain's
// state, its exception and daily log, and from the files and journal on the application's side.
// The world is built per test instead of in a shared fixture, since the domain's description is
// what varies.
class DomainSessionTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DomainSessionTest);
    CPPUNIT_TEST(unknownDomainIsMarkedAndNeverChecked);
    CPPUNIT_TEST(offlineDomainIsConnectedAtTheFirstCheck);
    CPPUNIT_TEST(refusedConnectIsLoggedOnce);
    CPPUNIT_TEST(domainHeldByAnotherUserIsLeftAlone);
    CPPUNIT_TEST(domainHeldByOurUserIsPutIntoServiceMode);
    CPPUNIT_TEST(lostLinkThatDoesNotComeBack);
    CPPUNIT_TEST(failuresOfTheApplicationReachTheRecord);
    CPPUNIT_TEST(closeDisconnects);
    CPPUNIT_TEST(mainWindowVisibility);
    CPPUNIT_TEST(stateTexts);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override { world_ = std::make_unique<TestWorld>(); }
    void tearDown() override {
        // The application is released before the world it runs on. The domains are locals of the
        // test methods and are gone by then.
        app_.reset();
        world_.reset();
    }

    void unknownDomainIsMarkedAndNeverChecked() {
        start();
        auto domain = makeDomain(scratch_, "ghost", &progress_);
        ZeltrovaException ex;
        // A domain the application does not know is no error for prepare: it returns true with an
        // empty exception and records the fact in the state. Only check() fails.
        CPPUNIT_ASSERT(domain->prepare(app_.get(), ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kNotExists), domain->state());
        CPPUNIT_ASSERT(dailyLogLines(*domain) == std::vector<std::string>{"Domain not exists"});
        CPPUNIT_ASSERT(!domain->check(ex));
        CPPUNIT_ASSERT(ex.messages() == std::vector<std::string>{"Failed to check domain"});
        domain->close();
        // Closing keeps this state, whereas a domain that was connected goes back to
        // kNotInitialized, as closeDisconnects shows.
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kNotExists), domain->state());
    }

    void offlineDomainIsConnectedAtTheFirstCheck() {
        world_->addDomain("alpha");
        start();
        auto domain = prepared("alpha");
        ZeltrovaException ex;
        // Preparation finds the domain but does not connect it, and being inactive is not logged
        // at this point.
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kInactive), domain->state());
        CPPUNIT_ASSERT(dailyLogLines(*domain).empty());

        // The first check connects; the state follows at the next one.
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(size_t(1),
                             world_->journalLines("Domain.connect\talpha\tuser=scan mode=ONLINE\tS_OK").size());
        const std::string config = configText(*world_, "alpha");
        // The settings are looked up as substrings, so their order and any further entries in the
        // file do not matter.
        for (const char* line : {"DocTree.DisplayFileOnReceive=0", "DocTree.DisconnectMessage.Display=0",
                                 "Connection.Mode=SERVICE", "Views.Ole.OpenMode=0"}) {
            CPPUNIT_ASSERT_MESSAGE(line, config.find(line) != std::string::npos);
        }
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kConnected), domain->state());
        CPPUNIT_ASSERT(linesStartingWith(dailyLogLines(*domain), "Domain is") ==
                       std::vector<std::string>{"Domain is connected."});
        // Staying connected writes nothing more.
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT_EQUAL(size_t(1), linesStartingWith(dailyLogLines(*domain), "Domain is").size());
    }

    void refusedConnectIsLoggedOnce() {
        // The server logs on as scan with the password that the other tests give as pw, so this
        // description makes the application refuse it.
        world_->addDomain("alpha", R"(user="scan" password="other")");
        start();
        auto domain = prepared("alpha");
        ZeltrovaException ex;
        // A refused connect is not a failed check: it returns true with an empty exception, and
        // the reason goes to lastError and the daily log. The next check tries again.
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kInactive), domain->state());
        CPPUNIT_ASSERT(domain->lastError().messages() == std::vector<std::string>{"Wrong user name or password"});
        CPPUNIT_ASSERT(dailyLogLines(*domain) ==
                       std::vector<std::string>{"Domain is inactive , exception: (0): Wrong user name or password"});
        // Another reason is another line.
        world_->addDomain("alpha", R"(user="scan" password="pw" reachable="0")");
        // The application reads the changed description while it is running, so the reason changes
        // without a restart. Four checks so far give two lines, one per reason.
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT(domain->check(ex));
        const auto lines = linesStartingWith(dailyLogLines(*domain), "Domain is inactive");
        CPPUNIT_ASSERT_EQUAL(size_t(2), lines.size());
        CPPUNIT_ASSERT_EQUAL(
            std::string("Domain is inactive , exception: (0): Cannot reach the server of domain alpha"), lines[1]);
        // The application's text is escaped in its line: no terminal control, no carriage return.
        world_->addDomain("alpha", R"(user="scan" password="pw")");
        // The description now allows the connect, so the refusal comes from the fault alone and
        // carries its text.
        world_->writeFaults("alpha", "Domain.connect error 1 Licence\x1b[2J expired\rForged");
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Domain is inactive , exception: (0): Licence\\x1b[2J expired\\rForged"),
                             linesStartingWith(dailyLogLines(*domain), "Domain is inactive").back());
    }

    void domainHeldByAnotherUserIsLeftAlone() {
        world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="clerk")");
        // A waiting document gives the later assertions their meaning: with an empty inbox, zero
        // sends and zero processed documents would prove nothing.
        world_->addDocument("alpha", "1", {}, {{"scan.pdf", "application/pdf"}});
        start();
        auto domain = makeDomain(scratch_, "alpha", &progress_);
        ZeltrovaException ex;
        // The domain is held by clerk while the server works as scan. Unlike an unknown domain,
        // this makes prepare fail.
        CPPUNIT_ASSERT(!domain->prepare(app_.get(), ex));
        const std::string message = "Domain is connected with other user, name: alpha";
        CPPUNIT_ASSERT(ex.messages() == std::vector<std::string>{message});
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kInactive), domain->state());
        // The reason stands in the daily log and as the domain's error, once.
        const auto inactive = [&] { return linesStartingWith(dailyLogLines(*domain), "Domain is inactive"); };
        CPPUNIT_ASSERT_EQUAL(size_t(1), inactive().size());
        CPPUNIT_ASSERT(inactive()[0].find(message) != std::string::npos);
        CPPUNIT_ASSERT(domain->lastError().messages() == std::vector<std::string>{message});

        // The checks leave the other user's session alone: nothing connected, processed or sent.
        for (int i = 0; i < 3; ++i) {
            // A new exception for each round, so that a message from one check cannot show up in
            // the next. The checks themselves succeed; the domain just stays inactive.
            ZeltrovaException checkError;
            CPPUNIT_ASSERT_MESSAGE(checkError.format(), domain->check(checkError));
            CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kInactive), domain->state());
        }
        CPPUNIT_ASSERT_EQUAL(size_t(1), inactive().size());
        CPPUNIT_ASSERT(linesStartingWith(dailyLogLines(*domain), "Domain is connected").empty());
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), world_->path("domains/alpha/config")));
        CPPUNIT_ASSERT(world_->journalLines("Domain.connect").empty());
        CPPUNIT_ASSERT(world_->journalLines("Document.send").empty());
        CPPUNIT_ASSERT_EQUAL(0, domain->values().processedDocuments);
        // Closing does not end it either.
        domain->close();
        CPPUNIT_ASSERT(world_->journalLines("Domain.disconnect").empty());
        // The application's own record still names clerk, which shows that the close did not log
        // the other user off.
        CPPUNIT_ASSERT(readFile(world_->path("domains/alpha/domain.xml")).find(R"(connectedUser="clerk")") !=
                       std::string::npos);

        // Once the other user has let it go, the server takes it at the next checks.
        auto again = makeDomain(scratch_, "alpha", &progress_);
        ex.clear();
        // The refusal is repeated for the new object, yet the object stays usable: a failed
        // prepare of this kind does not prevent a later check from connecting.
        CPPUNIT_ASSERT(!again->prepare(app_.get(), ex));
        ex.clear();
        zeltrova_test::writeFile(world_->path("domains/alpha/domain.xml"), R"(<Domain user="scan" password="pw"/>)");
        // The rewritten description has neither status nor connected user, so the domain is free.
        // The first check connects; after the second the domain is connected and the waiting
        // document has been processed.
        CPPUNIT_ASSERT(again->check(ex));
        CPPUNIT_ASSERT(again->check(ex));
        CPPUNIT_ASSERT_MESSAGE(ex.format(), ex.empty());
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kConnected), again->state());
        CPPUNIT_ASSERT_EQUAL(1, again->values().processedDocuments);
    }

    void domainHeldByOurUserIsPutIntoServiceMode() {
        world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan")");
        start();
        auto domain = prepared("alpha");
        ZeltrovaException ex;
        // Read before the first check: for a domain already held by the server's own user, prepare
        // itself applies the configuration.
        CPPUNIT_ASSERT(configText(*world_, "alpha").find("Connection.Mode=SERVICE") != std::string::npos);
        CPPUNIT_ASSERT(domain->check(ex));
        // One check is enough here, against two for an offline domain, because the session exists
        // and no connect call is made.
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kConnected), domain->state());
        CPPUNIT_ASSERT(world_->journalLines("Domain.connect").empty());
    }

    void lostLinkThatDoesNotComeBack() {
        // The session is still logged on, but its link is down and the server cannot be reached,
        // so reconnecting fails. This gives kNotConnected, not kInactive, and the check still
        // returns true.
        world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan" connected="0"
                                      reachable="0")");
        start();
        auto domain = prepared("alpha");
        ZeltrovaException ex;
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kNotConnected), domain->state());
        CPPUNIT_ASSERT(dailyLogLines(*domain) == std::vector<std::string>{"Domain is not connected."});
        // The link comes back.
        world_->addDomain("alpha", R"(user="scan" password="pw" status="2" connectedUser="scan" connected="0")");
        // The new description no longer says the server is unreachable, so this check restores the
        // link and sees the result at once.
        CPPUNIT_ASSERT(domain->check(ex));
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kConnected), domain->state());
    }

    void failuresOfTheApplicationReachTheRecord() {
        struct Case {
            const char* faults;
            bool afterPrepare;  // the fault applies to the check, else to the preparation
            std::vector<std::string> messages;
        };
        // The messages run from the failed call outwards. With false the fault is in place before
        // prepare; with true prepare must succeed first and the following check fails.
        const Case cases[] = {
            {"Application.domains E_FAIL", false, {"Failed to get domains", "Failed to prepare domain"}},
            {"Domains.item wrongtype", false, {"Unexected returned value", "Failed to prepare domain"}},
            {"Domains.item nointerface",
             false,
             {"Failed to query domain interface zcomIDomain", "Failed to prepare domain"}},
            {"Domain.status wrongtype", false, {"Unexpected status type"}},
            {"Domain.status E_FAIL", true, {"Failed to get status"}},
            {"DomainConfiguration.setValue E_FAIL",
             true,
             {"Failed to set configuration value", "Failed to appy configuration", "Failed to activate"}},
            {"Domain.configuration nointerface",
             true,
             {"Failed to query zcomIDomainConfiguration", "Failed to appy configuration", "Failed to activate"}},
        };
        for (const Case& c : cases) {
            // The new world is created before the old one is destroyed by the assignment. Nothing
            // may still use the old one, which is why the end of each round releases the domain
            // and the application.
            world_ = std::make_unique<TestWorld>();
            world_->addDomain("alpha");
            start();
            auto domain = makeDomain(scratch_, "alpha", &progress_);
            ZeltrovaException ex;
            // The application's own calls take the global faults file.
            const std::string faultsOf = std::string(c.faults).starts_with("Application.") ? "" : "alpha";
            if (!c.afterPrepare) world_->writeFaults(faultsOf, c.faults);
            // This local hides the member function prepared() inside the loop. The function would
            // not do here anyway, as it ends the test when preparation fails.
            const bool prepared = domain->prepare(app_.get(), ex);
            if (c.afterPrepare) {
                CPPUNIT_ASSERT_MESSAGE(c.faults, prepared);
                world_->writeFaults("alpha", c.faults);
                CPPUNIT_ASSERT_MESSAGE(c.faults, !domain->check(ex));
            } else {
                CPPUNIT_ASSERT_MESSAGE(c.faults, !prepared);
            }
            // The inner brackets are needed: without them two character pointers would be added,
            // which does not compile.
            CPPUNIT_ASSERT_MESSAGE(c.faults + ("\n" + ex.format()), c.messages == ex.messages());
            // Released in the order of use: the domain first, then the application it was prepared
            // with.
            domain.reset();
            app_.reset();
        }
    }

    void closeDisconnects() {
        world_->addDomain("alpha");
        start();
        auto domain = prepared("alpha");
        ZeltrovaException ex;
        CPPUNIT_ASSERT(domain->check(ex));
        // The second check is the one that brings the state to connected, so the close has a
        // session to end.
        CPPUNIT_ASSERT(domain->check(ex));
        domain->close();
        CPPUNIT_ASSERT_EQUAL(int(ZeltrovaServer::kNotInitialized), domain->state());
        // Read from the application's side, to show that the session really ended and not only
        // that the domain object forgot it.
        CPPUNIT_ASSERT(readFile(world_->path("domains/alpha/domain.xml")).find(R"(status="0")") != std::string::npos);
        // A domain that never connected is not disconnected.
        world_->addDomain("beta");
        auto beta = makeDomain(scratch_, "beta", &progress_);
        // Prepared but never checked, so there is no session and close() must not send a
        // disconnect.
        CPPUNIT_ASSERT(beta->prepare(app_.get(), ex));
        beta->close();
        CPPUNIT_ASSERT(world_->journalLines("Domain.disconnect\tbeta").empty());
    }

    void mainWindowVisibility() {
        world_->addDomain("alpha");
        start();
        auto domain = makeDomain(scratch_, "alpha", &progress_);
        ZeltrovaException ex;
        // Starts as true so that the later assertion of a hidden window proves the call has
        // written the variable.
        bool visible = true;
        // Before the domain is found there is no window to ask.
        CPPUNIT_ASSERT(!domain->isMainFrameVisible(visible, ex));
        // The domain gets its access to the window from prepare(); before that the question fails
        // and is not answered with a default.
        CPPUNIT_ASSERT(ex.messages() == std::vector<std::string>{"Fail to get mainframe"});
        ex.clear();
        CPPUNIT_ASSERT(domain->prepare(app_.get(), ex));
        CPPUNIT_ASSERT(domain->isMainFrameVisible(visible, ex));
        CPPUNIT_ASSERT(!visible);
        CPPUNIT_ASSERT(domain->showMainFrame(true, ex));
        CPPUNIT_ASSERT(domain->isMainFrameVisible(visible, ex));
        CPPUNIT_ASSERT(visible);
        world_->writeFaults("alpha", "MainFrame.setVisible E_FAIL");
        CPPUNIT_ASSERT(!domain->showMainFrame(false, ex));
        CPPUNIT_ASSERT(ex.messages() == std::vector<std::string>{"Failed to show main frame"});
    }

    void stateTexts() {
        // The texts stand in the numeric order of the states, 0 to 4. The entry for 5, like -1
        // below, covers values just outside the range, which give Unknown instead of failing.
        const char* expected[] = {"Not initialized", "Not exists", "Inactive", "Not connected", "Connected", "Unknown"};
        for (int state = 0; state <= 5; ++state) {
            CPPUNIT_ASSERT_EQUAL(std::string(expected[state]), std::string(ZeltrovaServer::domainStateText(state)));
        }
        CPPUNIT_ASSERT_EQUAL(std::string("Unknown"), std::string(ZeltrovaServer::domainStateText(-1)));
    }

private:
    // Must run after the test has created its world. Domains can still be added afterwards, as
    // closeDisconnects does with beta.
    void start() { app_ = world_->start(); }
    // A domain of the world, prepared.
    std::unique_ptr<Domain> prepared(const std::string& name) {
        auto domain = makeDomain(scratch_, name, &progress_);
        ZeltrovaException ex;
        const bool ok = domain->prepare(app_.get(), ex);
        // Ends the test with the exception's text when preparation fails. Tests that expect a
        // failure call makeDomain and prepare themselves.
        CPPUNIT_ASSERT_MESSAGE(ex.format(), ok);
        return domain;
    }

    std::unique_ptr<TestWorld> world_;
    // One directory serves all domains a test creates; the loop over failure cases renews the
    // world but keeps this.
    zeltrova_test::TempDir scratch_;
    // Handed to the domains by address, so it has to outlive them; as a member it does, since they
    // are local to the test methods.
    TestProgress progress_;
    ReferencedPtr<zcomIApplication> app_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(DomainSessionTest);
