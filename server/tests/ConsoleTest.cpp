// The console menu: screens and keys.
#include <cppunit/extensions/HelperMacros.h>

#include "Console.h"
#include "ServerTestSupport.h"

using namespace server_test;
using ZeltrovaServer::Console;
using ZeltrovaServer::Processor;

namespace {

// An application factory that always fails with "class not registered", so a started processor
// ends up in its failed state without needing the real application.
HRESULT noApplication(ReferencedPtr<zcomIApplication>&) { return REGDB_E_CLASSNOTREG; }

// "<Domains>" with domains d0, d1, ... of count.
std::string domainsXml(int count) {
    std::string xml = "<Domains>";
    for (int i = 0; i < count; ++i) xml += "<Domain name=\"d" + std::to_string(i) + "\" user=\"u\" password=\"p\"/>";
    return xml + "</Domains>";
}

}  // namespace

// Keys go straight to handleKey and the console's text is collected in output_, so the tests need
// no real terminal. Each assertion on take() covers just what was written since the previous
// take().
class ConsoleTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ConsoleTest);
    CPPUNIT_TEST(mainMenuAndServerInfo);
    CPPUNIT_TEST(quitQuestion);
    CPPUNIT_TEST(domainListPages);
    CPPUNIT_TEST(domainMenu);
    CPPUNIT_TEST(keysFromTheInput);
    CPPUNIT_TEST(applicationTextIsEscaped);
    CPPUNIT_TEST(failedSendShowsAsCommitFailed);
    CPPUNIT_TEST_SUITE_END();

public:
    void mainMenuAndServerInfo() {
        setUpConsole(2);
        console_->showMainMenu();
        CPPUNIT_ASSERT_EQUAL(std::string("Zeltrova Server                         Quennmark\n"
                                         "-------------------------------------------------\n"
                                         "D. Domain\nI. Server info\nQ. Quit\n\n"),
                             take());
        console_->handleKey('i');
        CPPUNIT_ASSERT_EQUAL(std::string("Server Info\n-----------\nStatus : Not initialized\nDomains : \n"
                                         " - d0 - Not initialized\n - d1 - Not initialized\n\n"),
                             take());
        // This key is in no menu, so nothing may be written. The server info page leaves the main
        // menu active, which is why 'I' works again below without a key to go back.
        console_->handleKey('x');
        CPPUNIT_ASSERT_EQUAL(std::string(), take());

        // A failed application shows its error.
        processor_->start();
        // The outcome of start() is waited for. Reading the page at once could still find "Not
        // initialized".
        CPPUNIT_ASSERT(waitFor([&] { return processor_->applicationState() != ZeltrovaServer::kAppNotInitialized; }));
        console_->handleKey('I');
        const std::string info = take();
        CPPUNIT_ASSERT(info.starts_with("Server Info\n-----------\nStatus : Failed to initialize\n"));
        CPPUNIT_ASSERT(info.find("Last Exception : \n") != std::string::npos);
        CPPUNIT_ASSERT(info.ends_with("Failed to create Quennmark.Zeltrova\n\n"));
    }

    void quitQuestion() {
        setUpConsole(1);
        console_->handleKey('q');
        CPPUNIT_ASSERT_EQUAL(std::string("Do you wish to stop ZeltrovaServer ? (y/n)\n"), take());
        console_->handleKey('n');
        CPPUNIT_ASSERT(take().find("Q. Quit\n") != std::string::npos);
        CPPUNIT_ASSERT_EQUAL(0, quits_);
        // Back in the main menu.
        console_->handleKey('Q');
        // Drops the repeated question. What counts from here is that 'y' calls the quit callback
        // exactly once, while 'n' before left quits_ at 0.
        take();
        console_->handleKey('y');
        CPPUNIT_ASSERT_EQUAL(1, quits_);
    }

    void domainListPages() {
        setUpConsole(11);
        console_->handleKey('d');
        std::string expected = "Select Domain\n-------------\n";
        // With 11 domains the first page runs from 0 to 10 inclusive, while 'n' moves the offset
        // by 10. So d10 is on both pages, as entry 10 on the first and as entry 0 on the second.
        for (int i = 0; i <= 10; ++i) expected += std::to_string(i) + ". d" + std::to_string(i) + "\n";
        CPPUNIT_ASSERT_EQUAL(expected + "B. Back to Main menu\n\n", take());
        console_->handleKey('n');
        CPPUNIT_ASSERT_EQUAL(std::string("Select Domain\n-------------\n0. d10\nB. Back to Main menu\n\n"), take());
        console_->handleKey('N');  // nothing beyond
        CPPUNIT_ASSERT_EQUAL(std::string(), take());
        console_->handleKey('1');  // offset 10 + 1 names no domain
        CPPUNIT_ASSERT_EQUAL(std::string(), take());
        // The digit is added to the page offset: 10 + 0 selects d10.
        console_->handleKey('0');
        CPPUNIT_ASSERT_EQUAL(std::string("Domain [d10]\n------------\nI. Domain info\nS. Show/hide main window\n"
                                         "B. Back to Main menu\n\n"),
                             take());

        // Five domains: key 7 does nothing, and there is no next page.
        setUpConsole(5);
        console_->handleKey('D');
        take();
        console_->handleKey('7');
        console_->handleKey('n');
        // One check covers both keys, since neither may write anything.
        CPPUNIT_ASSERT_EQUAL(std::string(), take());
        console_->handleKey('b');
        CPPUNIT_ASSERT(take().find("D. Domain\n") != std::string::npos);
    }

    void domainMenu() {
        setUpConsole(3);
        console_->handleKey('d');
        console_->handleKey('2');
        take();
        console_->handleKey('i');
        CPPUNIT_ASSERT_EQUAL(std::string("Domain Info [d2]\n----------------\nState : Not initialized\n\n"), take());
        console_->handleKey('s');
        // The key only queues a request. This test doesn't start the processor, so the count stays
        // at 1 and would show a second request below.
        CPPUNIT_ASSERT_EQUAL(size_t(1), processor_->queuedRequests());
        console_->handleKey('b');
        CPPUNIT_ASSERT(take().find("Q. Quit\n") != std::string::npos);
        console_->handleKey('s');  // the main menu has no S
        CPPUNIT_ASSERT_EQUAL(size_t(1), processor_->queuedRequests());
    }

    void keysFromTheInput() {
        // The stop event ends the input thread, whatever the input does.
        setUpConsole(1);
        CPPUNIT_ASSERT(console_->open());
        console_->stop();
        // The output is read only after this wait, because output_ has no lock against a thread
        // that is still writing.
        console_->waitForInputThread();
        CPPUNIT_ASSERT(!console_->isRunning());
        CPPUNIT_ASSERT(take().find("D. Domain\n") != std::string::npos);
    }

    // A send that failed shows as a commit failure, although the document itself was processed.
    void failedSendShowsAsCommitFailed() {
        TestWorld world;
        world.addDomain("d0", R"(user="u" password="p")");
        world.writeFaults("d0", "SendEvent error 1 a | b");
        world.addDocument("d0", "1", {}, {{"p.pdf", "application/pdf"}});
        startOn(world);
        // Both conditions are needed: the send error alone could be seen while the document is
        // still being processed. The result is kept and asserted later.
        const bool failed = waitFor([&] {
            return processor_->sendStatus(0) == ZeltrovaServer::kSendError && processor_->pendingDocuments(0) == 0;
        });
        // Fetched before the assertions because this call also stops the processor. A failed
        // assertion throws, which would destroy the local world while the processor still works on
        // it.
        const std::string info = firstDomainInfo();
        CPPUNIT_ASSERT(failed);
        CPPUNIT_ASSERT_MESSAGE(info, info.find("Last document\n- Status : Commit failed\n") != std::string::npos);
    }

    // An error text of the capture application shows escaped: it can neither clear the screen, nor move the cursor,
    // nor write over its line.
    void applicationTextIsEscaped() {
        TestWorld world;
        world.addDomain("d0");
        // The string holds a real escape byte and a real carriage return. The page must show them
        // as the visible texts \x1b and \r, with "[2J" left as ordinary characters.
        world.writeFaults("d0", "Domain.connect error * Licence\x1b[2J expired\rForged");
        startOn(world);
        const bool refused = waitFor([&] {
            return processor_->domainState(0) == ZeltrovaServer::kInactive && !processor_->domainLastError(0).empty();
        });
        const std::string info = firstDomainInfo();
        CPPUNIT_ASSERT(refused);
        CPPUNIT_ASSERT_MESSAGE(info, info.ends_with("Last Exception:\n(0): Licence\\x1b[2J expired\\rForged\n\n"));
    }

private:
    void setUpConsole(int domains, Processor::ApplicationFactory factory = noApplication) {
        // The old console refers to the old processor, so it must go before the processor is
        // replaced. This matters when a test calls this method twice.
        console_.reset();
        processor_ = std::make_unique<Processor>(qmdisk::Env::Default(), 10, factory);
        readDomains(*processor_, domainsXml(domains), scratch_.path());
        console_ = std::make_unique<Console>(
            *processor_, [this](std::string_view text) { output_ += text; }, [this] { ++quits_; });
        // Drops anything written during the setup, so a test begins with empty output. The count
        // in quits_ is not reset.
        output_.clear();
    }

    // A console and a started processor working on world's first domain.
    void startOn(const TestWorld& world) {
        setUpConsole(1, worldFactory(world.root()));
        processor_->start();
    }

    // The domain info page of the first domain, read through the console's keys; the processor is stopped after
    // it, before the test's world goes.
    std::string firstDomainInfo() {
        // Expects the main menu to be active: 'd' opens the list and '0' picks the first domain.
        // Both screens are dropped, so the returned text is the info page alone.
        console_->handleKey('d');
        console_->handleKey('0');
        take();
        console_->handleKey('i');
        const std::string info = take();
        processor_->stop();
        return info;
    }
    std::string take() { return std::exchange(output_, std::string()); }

    // Members are destroyed in reverse order, so the console goes before the processor it uses,
    // and the directory outlives both.
    zeltrova_test::TempDir scratch_;
    std::unique_ptr<Processor> processor_;
    std::unique_ptr<Console> console_;
    std::string output_;
    int quits_ = 0;
};

CPPUNIT_TEST_SUITE_REGISTRATION(ConsoleTest);
