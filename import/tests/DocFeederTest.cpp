// docfeeder's command line, its event texts and the start-up failures that need no server, and where a run over
// a folder of folders stops.
#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DocFeeder.h"
#include "LumbrixLocalDocumentFile.h"
#include "LumbrixRecords.h"
#include "LumbrixServer.h"
#include "TempDir.h"
#include "qmdisk.h"

using docfeeder::CommandLine;
using docfeeder::DocFeeder;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Pointers into args, which must outlive the result.
std::vector<const char*> argvOf(const std::vector<std::string>& args) {
    // The first element stands for the program name, because parseCommandLine starts reading at
    // index 1.
    std::vector<const char*> argv{"docfeeder"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return argv;
}

// run ends the usage text with two newlines, so the expected text carries both.
const std::string kUsageLines = std::string(docfeeder::kUsage) + "\n\n";

// A loopback port on which nothing listens: that of a server that the system gave a free port, now gone.
uint16_t closedPort() {
    // Port 0 lets the system choose a free port. The number must be read before the server is
    // deleted, and the deletion is what makes later connections to it fail.
    LumbrixServerConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.env = qmdisk::Env::Default();
    LumbrixServer* server = nullptr;
    CPPUNIT_ASSERT_EQUAL(0, lumbrixServerCreate(config, &server));
    const uint16_t port = lumbrixServerGetPort(server);
    lumbrixServerDelete(server);
    return port;
}

// Notes every path below one folder that is opened or looked at, from any thread.
class WatchingEnv : public qmdisk::EnvWrapper {
public:
    // folder must come without a trailing slash, since note appends one itself when it compares
    // paths.
    explicit WatchingEnv(std::string folder) : EnvWrapper(qmdisk::Env::Default()), folder_(std::move(folder)) {}
    std::unique_ptr<qmdisk::Folder> openFolder(const std::string& p) override {
        // The path is noted before the call is forwarded, here and in the other overrides, so an
        // attempt that fails counts as well.
        note(p);
        return EnvWrapper::openFolder(p);
    }
    FILE* openStream(const std::string& p, const char* m) override {
        note(p);
        return EnvWrapper::openStream(p, m);
    }
    FILE* openStreamNoFollow(const std::string& p, const char* m) override {
        note(p);
        return EnvWrapper::openStreamNoFollow(p, m);
    }
    std::unique_ptr<qmdisk::SequentialFile> newSequentialFile(const std::string& p) override {
        note(p);
        return EnvWrapper::newSequentialFile(p);
    }
    bool exists(const std::string& p) override {
        note(p);
        return EnvWrapper::exists(p);
    }
    bool isFile(const std::string& p) override {
        note(p);
        return EnvWrapper::isFile(p);
    }
    bool isDirectory(const std::string& p) override {
        note(p);
        return EnvWrapper::isDirectory(p);
    }
    // Takes the same lock as note, so it can be asked while other threads still use the env.
    bool touched() {
        std::lock_guard<std::mutex> lock(mutex_);
        return touched_;
    }

private:
    void note(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Matches the folder itself or a path below it. The added slash keeps a sibling out: for
        // /t/c, the path /t/c/p.txt matches but /t/cd does not.
        if (path == folder_ || path.starts_with(folder_ + "/")) touched_ = true;
    }
    const std::string folder_;
    std::mutex mutex_;
    bool touched_ = false;
};

// A document folder with one page that holds "Source" = source; without its page file when broken.
void writeDocumentFolder(const std::string& folder, const std::string& source, bool broken = false) {
    // The folder has to exist before the files are written into it. When broken is set,
    // document.xml still lists p.txt, so the folder looks like a document and fails only on the
    // missing page.
    CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), folder));
    if (!broken) writeFile(folder + "/p.txt", "page of " + source);
    writeFile(folder + "/document.xml",
              "<?xml version=\"1.0\"?>\n<Document><Attributes><Attribute name=\"Document.type\" value=\"invoice\"/>"
              "<Attribute name=\"Source\" value=\"" + source + "\"/></Attributes><Files>"
              "<File name=\"p.txt\" mimeType=\"text/plain\" pageNumber=\"1\"/></Files></Document>\n");
}

}  // namespace

// Covers the parser alone and the runs that end before any document is sent. The parser is checked
// through its returned structure, run through its exit code, its two output streams and its queue.
class CommandLineTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CommandLineTest);
    CPPUNIT_TEST(testArgumentTable);
    CPPUNIT_TEST(testStartUpFailures);
    CPPUNIT_TEST(testDirectoryQueue);
    CPPUNIT_TEST(testConnectFailureReasons);
    CPPUNIT_TEST_SUITE_END();

public:
    // Parses each argument list and compares every field of the result, and the printed text, with
    // the row.
    void testArgumentTable() {
        struct Case {
            std::vector<std::string> args;
            bool valid;
            std::string connection, data, mappingFile;
            bool directoryMode;
            std::string printed;
        };
        // The two values are filled first, whatever they look like: in "-d conn data", "-d"
        // becomes the connection and "conn" the data, and the left-over "data" matches no option
        // and is ignored. The word after "-m" is taken as it stands, so "-m -d" names a file "-d"
        // and directory mode stays off. An empty argument does not use up a slot, so "conn" and
        // "data" still land in place when empty ones precede them.
        const std::vector<Case> cases = {
            {{}, false, "", "", "", false, ""},
            {{"conn"}, false, "conn", "", "", false, ""},
            {{"conn", "data"}, true, "conn", "data", "", false, ""},
            {{"conn", "data", "-d"}, true, "conn", "data", "", true, ""},
            {{"-d", "conn", "data"}, true, "-d", "conn", "", false, ""},
            {{"-m", "map.xml", "conn"}, true, "-m", "map.xml", "", false, ""},
            {{"conn", "data", "-m"}, false, "conn", "data", "", false, "Missing mapping file\n"},
            {{"conn", "data", "-m", "a", "-m", "b"}, true, "conn", "data", "b", false, ""},
            {{"conn", "data", "-m", "-d"}, true, "conn", "data", "-d", false, ""},
            {{"conn", "data", "-x", "more", "-d", "-m", "m"}, true, "conn", "data", "m", true, ""},
            {{"", "conn", "", "data"}, true, "conn", "data", "", false, ""},
            {{"conn", "", ""}, false, "conn", "", "", false, ""},
        };
        for (const Case& c : cases) {
            std::string what;
            // Each argument is quoted, so that empty ones remain visible in a failure message.
            for (const std::string& a : c.args) what += "'" + a + "' ";
            const auto argv = argvOf(c.args);
            std::ostringstream errors;
            const CommandLine line = docfeeder::parseCommandLine(static_cast<int>(argv.size()), argv.data(), errors);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.valid, line.valid);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.connection, line.connection);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.data, line.data);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.mappingFile, line.mappingFile);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.directoryMode, line.directoryMode);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.printed, errors.str());
        }
    }

    // Failures before and at the connection: what is printed where, and the exit code.
    void testStartUpFailures() {
        // Only two mapping files are written. The name missing.xml is deliberately never created,
        // so that loading it fails.
        TempDir dir;
        writeFile(dir.file("good.xml"), "<Mapping><Attribute src=\"a\" trg=\"b\"/></Mapping>");
        writeFile(dir.file("bad.xml"), "<Mapping><Attribute trg=\"b\"/></Mapping>");
        const std::string missing = dir.file("missing.xml");
        struct Case {
            std::vector<std::string> args;
            int exitCode;
            std::string err;
        };
        // The rows follow the order of the steps in run: command line, mapping file, directory
        // listing, connection. That is why "conn" is good enough as a connection wherever an
        // earlier step fails. Without "-d" the data path is queued without being looked at, so a
        // data folder that does not exist still gets as far as the connection and exit code 2.
        const std::vector<Case> cases = {
            {{}, 1, kUsageLines},
            {{"conn"}, 1, kUsageLines},
            {{"conn", "data", "-m"}, 1, "Missing mapping file\n" + kUsageLines},
            {{"conn", "data", "-m", missing}, 1, "Cannot read mapping file: " + missing + "\n"},
            {{"conn", "data", "-m", dir.file("bad.xml")}, 1,
             "Cannot read attribute 'src'\nCannot read mapping file: " + dir.file("bad.xml") + "\n"},
            // The last -m counts: a good first file does not save a missing second one, and the other way round.
            {{"conn", "data", "-m", dir.file("good.xml"), "-m", missing}, 1,
             "Cannot read mapping file: " + missing + "\n"},
            {{"user=u;port=0", "data", "-m", missing, "-m", dir.file("good.xml")}, 2,
             "Failed to initialize, code: 1\n"},
            {{"conn", dir.file("none"), "-d"}, 1,
             "Cannot get directory content, directory: " + dir.file("none") + "\nReason: No such file or directory\n"},
            // -d first is the connection, which has no usable keys; directory mode stays off, so the missing
            // data folder is not listed.
            {{"-d", "conn", dir.file("none")}, 2, "Failed to initialize, code: 1\n"},
            {{"server=127.0.0.1;port=" + std::to_string(closedPort()) + ";user=u;password=p;timeout=5", dir.path()},
             2,
             "Failed to initialize, code: 2\nReason: connect: Connection refused\n"},
        };
        for (const Case& c : cases) {
            std::string what;
            for (const std::string& a : c.args) what += "'" + a + "' ";
            const auto argv = argvOf(c.args);
            std::ostringstream out, err;
            // A new feeder for each row, because the queue and the mapping rules of one run would
            // otherwise remain for the next.
            DocFeeder feeder(qmdisk::Env::Default(), out, err);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.exitCode, feeder.run(static_cast<int>(argv.size()), argv.data()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.err, err.str());
            // These failures belong on the error stream alone; normal output must stay empty.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, std::string(), out.str());
        }
    }

    // A connection that fails keeps the init-failure line as it is and says why on the next line, so that a closed
    // port and an unknown host can be told apart.
    void testConnectFailureReasons() {
        TempDir dir;
        // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
        // network.
        const std::string unknownHost = "no-such-host.invalid";
        struct Case {
            std::string what, connection, reasonHolds;
        };
        const std::vector<Case> cases = {
            {"closed port", "server=127.0.0.1;port=" + std::to_string(closedPort()) + ";user=u;timeout=5",
             "Connection refused"},
            {"unknown host", "server=" + unknownHost + ";port=1;user=u;timeout=5", "cannot resolve " + unknownHost},
        };
        std::vector<std::string> reasons;
        for (const Case& c : cases) {
            // The folder is only queued: without "-d" it is not listed, and the run ends at the
            // connection before it would be loaded.
            const std::vector<std::string> args = {c.connection, dir.path()};
            const auto argv = argvOf(args);
            std::ostringstream out, err;
            DocFeeder feeder(qmdisk::Env::Default(), out, err);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 2, feeder.run(static_cast<int>(argv.size()), argv.data()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string(), out.str());
            const std::string printed = err.str();
            const std::string line = "Failed to initialize, code: 2\n";
            // Compares just the first line, since the reason that follows differs between the
            // cases.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what + ": " + printed, line, printed.substr(0, line.size()));
            const std::string reason = printed.substr(line.size());
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // It also ensures that reason is not empty before back() is called on it below.
            CPPUNIT_ASSERT_MESSAGE(c.what + ": " + printed, reason.rfind("Reason: ", 0) == 0);
            CPPUNIT_ASSERT_MESSAGE(c.what + ": " + printed, reason.find(c.reasonHolds) != std::string::npos);
            // The first newline must also be the last character, so the reason fills exactly one
            // line.
            CPPUNIT_ASSERT_MESSAGE(c.what + ": " + printed,
                                   reason.back() == '\n' && reason.find('\n') == reason.size() - 1);
            reasons.push_back(reason);
        }
        // Each reason was checked for its own text above; this states that the two whole lines
        // also differ.
        CPPUNIT_ASSERT(reasons[0] != reasons[1]);
    }

    void testDirectoryQueue() {
        // Every entry is queued in byte order, files as well as folders, joined with one "/".
        TempDir dir;
        // Created out of order on purpose. In byte order the capital C comes before a, which a
        // comparison that ignores case would not give.
        for (const char* name : {"b", "a", "C"})
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), dir.file(name)));
        writeFile(dir.file("stray.txt"), "x");
        // The data folder is given without and with its trailing slash. Both must lead to the same
        // queue, so a doubled slash would fail the comparison.
        for (const std::string& data : {dir.path(), dir.path() + "/"}) {
            // This connection cannot be opened, so run stops with exit code 2 after the queue is
            // filled and before anything is sent. The queue can then be inspected without a
            // server.
            const std::vector<std::string> args = {"user=u;port=0", data, "-d"};
            const auto argv = argvOf(args);
            std::ostringstream out, err;
            DocFeeder feeder(qmdisk::Env::Default(), out, err);
            CPPUNIT_ASSERT_EQUAL(2, feeder.run(static_cast<int>(argv.size()), argv.data()));
            const std::vector<Zeltrova::u8string> expected = {dir.file("C"), dir.file("a"), dir.file("b"),
                                                              dir.file("stray.txt")};
            CPPUNIT_ASSERT(expected == feeder.queue());
        }
    }
};
CPPUNIT_TEST_SUITE_REGISTRATION(CommandLineTest);

// Runs the feeder against a real server on the loopback interface, to show where a batch ends when
// one entry cannot be loaded.
class DirectoryStopTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DirectoryStopTest);
    CPPUNIT_TEST(testStopsAtAnEntryThatIsNoDocument);
    CPPUNIT_TEST_SUITE_END();

public:
    void testStopsAtAnEntryThatIsNoDocument() {
        // With -d, an entry that cannot be loaded as a document folder stops the run there: the folders before it
        // are sent, it is named with the reason, the entries after it are not read, and the exit code stays 0.
        const struct {
            // Each case supplies a function that creates the middle entry. A lambda without
            // captures converts to the plain function pointer used here.
            const char* what;
            void (*makeSecond)(const std::string& path);
            std::string reason;  // below the data folder: the load's reason, printed before the entry is named
        } cases[] = {
            {"a folder with a page file missing", [](const std::string& p) { writeDocumentFolder(p, "b", true); },
             "Missing file: <data>/b/p.txt"},
            {"a stray file", [](const std::string& p) { writeFile(p, "not a folder"); }, ""},
        };
        for (const auto& c : cases) {
            TempDir dir;
            const std::string data = dir.file("data");
            // The names fix the order of the queue: a valid folder a, then the faulty b, then a
            // valid folder c that must not be reached.
            writeDocumentFolder(data + "/a", "a");
            c.makeSecond(data + "/b");
            writeDocumentFolder(data + "/c", "c");

            std::mutex mutex;
            // Filled under the lock by the server's document callback, and read without it only
            // after the server has been deleted.
            std::vector<std::string> received;
            LumbrixServerConfig config;
            config.address = "127.0.0.1";
            config.port = 0;
            config.spoolFolder = dir.path();
            config.env = qmdisk::Env::Default();
            // Leaves the request as it came. The login has to succeed for this test, because a
            // refused one would end the run with exit code 2.
            config.authorize = [](LumbrixAuthorizationRequest*) {};
            // Notes the Source attribute, which identifies the folder a document came from; "?"
            // marks one that arrived without it. Returning 0 accepts the document, so the run is
            // stopped by entry b and not by a refusal.
            config.document = [&](const LumbrixReceivedDocument& document, std::string&) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(document.attributes.count("Source") ? document.attributes.at("Source") : "?");
                return int32_t{0};
            };
            LumbrixServer* server = nullptr;
            CPPUNIT_ASSERT_EQUAL(0, lumbrixServerCreate(config, &server));
            const std::vector<std::string> args = {
                "server=127.0.0.1;port=" + std::to_string(lumbrixServerGetPort(server)) + ";user=u;password=p",
                data, "-d"};
            const auto argv = argvOf(args);
            std::ostringstream out, err;
            // Only the feeder reads through this env. The folders were written through the default
            // one, so creating c does not count as touching it.
            WatchingEnv env(data + "/c");
            // Starts at a value that run does not return, so a zero can only come from the run
            // itself.
            int exitCode = -1;
            {
                // The inner scope destroys the feeder before the server is deleted and before its
                // output is read.
                DocFeeder feeder(&env, out, err);
                exitCode = feeder.run(static_cast<int>(argv.size()), argv.data());
            }
            lumbrixServerDelete(server);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, exitCode);
            // Document a is still awaiting its answer when loading b fails. sendFolder finishes it
            // first and only then reports b, so exactly one document arrives.
            CPPUNIT_ASSERT_MESSAGE(c.what, received == std::vector<std::string>{"a"});
            const std::string printed = err.str();
            const std::string named = "Cannot read document, path: " + data + "/b\n";
            // The entry's name must be the last thing printed, which rules out any later message.
            // The inner parentheses build a std::string first, since two C strings cannot be
            // added.
            CPPUNIT_ASSERT_MESSAGE(c.what + (": " + printed), printed.ends_with(named));
            std::string reason = c.reason;
            // The temporary path is known only at run time, so the table holds a six-character
            // marker that is replaced here. The check that follows also catches a reason that was
            // not printed: find then returns npos, which is not less than the position of the
            // name.
            if (const size_t at = reason.find("<data>"); at != std::string::npos) reason.replace(at, 6, data);
            // A stray file is no folder: the load has no reason of its own to give.
            CPPUNIT_ASSERT_MESSAGE(c.what + (": " + printed),
                                   reason.empty() ? printed == named : printed.find(reason) < printed.find(named));
            CPPUNIT_ASSERT_MESSAGE(c.what + (": " + printed), printed.find(data + "/c") == std::string::npos);
            // Listing the data folder uses its own path, which the watcher does not match, so only
            // access to c or to something inside it would count.
            CPPUNIT_ASSERT_MESSAGE(c.what, !env.touched());
            const std::string sent = "Document set was succefully sent\n";
            const std::string shown = out.str();
            // First and last occurrence coincide, so the success line was printed exactly once,
            // for a.
            CPPUNIT_ASSERT_MESSAGE(c.what + (": " + shown),
                                   shown.find(sent) != std::string::npos &&
                                       shown.find(sent) == shown.rfind(sent));
        }
    }
};
CPPUNIT_TEST_SUITE_REGISTRATION(DirectoryStopTest);

// Hands events straight to the feeder, without a connection. What matters is the stream each text
// goes to, its exact wording, and whether the event asks the run to stop.
class EventTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(EventTest);
    CPPUNIT_TEST(testEventTexts);
    CPPUNIT_TEST(testOwnedRecordsAreFreed);
    CPPUNIT_TEST_SUITE_END();

public:
    void testEventTexts() {
        LumbrixStatusEvent error{4, "peer hung up"}, logNull{0, nullptr}, log{7, "note"};
        // The sent count comes before the total here, while the printed line shows the total
        // first: 1 and 5 print as "5     1".
        LumbrixQueueStatus bothZero{123, 1, 5, 0.0, 0.0};
        // The send rate comes first in the record but the receive rate is printed first: 1536 /
        // 1024 gives 1.5, then 2048 / 1024 gives 2.0.
        LumbrixQueueStatus rates{123, 2, 5, 2048.0, 1536.0};
        // 102.4 / 1024 prints as 0.1 with one decimal. The receive rate of zero is left out
        // entirely, arrow included.
        LumbrixQueueStatus sendOnly{123, 5, 5, 102.4, 0.0};
        // The 6 is the error code that gets printed; the 9 before it does not appear in the
        // output.
        LumbrixFileRequestFailure failure{"config.xml", 9, 6, "unknown file"};
        // The message decides the stream: without one the answer goes to normal output, with one
        // to the error stream.
        LumbrixAuthorizationResponse accepted{0, nullptr}, refused{3, "wrong user or password"};
        // Texts from outside are printed escaped, each on its line.
        LumbrixStatusEvent hostile{5, "lost\nDocument set was succefully sent\x1b[0m"};
        LumbrixFileRequestFailure hostileFailure{"a\rb", 9, 6, "no\x07such \"file\""};
        TempDir dir;
        writeFile(dir.file("p.tif"), "x");
        LumbrixLocalDocumentFile page(qmdisk::Env::Default(), qmdisk::File(dir.file("p.tif")), "page-id", "image/tiff",
                                      1);
        // The identifier holds a newline and an escape character, both of which must come out as
        // visible text on the same line.
        LumbrixLocalDocumentFile hostilePage(qmdisk::Env::Default(), qmdisk::File(dir.file("p.tif")), "id\n\x1b]0;x",
                                             "image/tiff", 1);
        // Gives the events that ignore their data a non-null pointer to carry.
        int32_t state = 1;
        struct Case {
            const char* what;
            int32_t type;
            void* data;
            std::string out, err;
            bool stops;
        };
        // Event types are written as plain numbers, so a changed constant in the library header
        // makes a row fail. An error stops the run even without data, because the stop flag is set
        // before the record is looked at. Unknown types print a line but do not stop the run,
        // while the known silent ones print nothing.
        const std::vector<Case> cases = {
            {"error", 0, &error, "", "Error, status=4, peer hung up\n", true},
            {"error without data", 0, nullptr, "", "Totaly unknown error.\n", true},
            {"error with a forged line", 0, &hostile, "",
             "Error, status=5, lost\\nDocument set was succefully sent\\x1b[0m\n", true},
            {"log without message", 1, &logNull, "", "Log, status=0\n", false},
            {"log", 1, &log, "", "Log, status=7, note\n", false},
            {"log without data", 1, nullptr, "", "Totaly unknown error.\n", false},
            {"queue status, no rates", 5, &bothZero, "Queue status 5     1\n", "", false},
            {"queue status, both rates", 5, &rates, "Queue status 5     2 <- 1.5kb/s  <- 2.0kb/s \n", "", false},
            {"queue status, send rate", 5, &sendOnly, "Queue status 5     5 <- 0.1kb/s \n", "", false},
            {"queue status without data", 5, nullptr, "", "", false},
            {"page", 9, &page, "Page was succefully received: page-id\n", "", false},
            {"page without data", 9, nullptr, "Page cannot be accessed\n", "", false},
            {"page with a hostile identifier", 9, &hostilePage, "Page was succefully received: id\\n\\x1b]0;x\n", "",
             false},
            {"file request", 26, &failure, "", "File request failed: config.xml\nError code: 6:unknown file\n", false},
            {"file request without data", 26, nullptr, "", "", false},
            {"file request with hostile texts", 26, &hostileFailure, "",
             "File request failed: a\\rb\nError code: 6:no\\x07such \\\"file\\\"\n", false},
            {"authorization accepted", 28, &accepted, "Authorization response: 0\n", "", false},
            {"authorization refused", 28, &refused, "",
             "Authorization response: 3\n - message: wrong user or password\n", false},
            {"authorization without data", 28, nullptr, "", "", false},
            {"state changed", 21, &state, "", "", false},
            {"object", 27, nullptr, "", "", false},
            {"ping", 30, nullptr, "", "", false},
            {"type 2", 2, nullptr, "", "Totaly unknown error.\n", false},
            {"type 29", 29, &state, "", "Totaly unknown error.\n", false},
            {"negative type", -1, nullptr, "", "Totaly unknown error.\n", false},
        };
        for (const Case& c : cases) {
            std::ostringstream out, err;
            // The stop flag is never reset, so a shared feeder would carry the stop of one row
            // into the next.
            DocFeeder feeder(qmdisk::Env::Default(), out, err);
            // Goes through the static callback to cover the step from context pointer to object as
            // well. The handle is not used there, so null will do.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, DocFeeder::eventCallback(nullptr, c.type, c.data, &feeder));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.out, out.str());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.err, err.str());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.stops, feeder.stopRequested());
        }
    }

    void testOwnedRecordsAreFreed() {
        // The receiver owns the document set records; the sanitizer build reports a leak if they are kept.
        std::ostringstream out, err;
        DocFeeder feeder(qmdisk::Env::Default(), out, err);
        // Allocated with new and not deleted here, because onEvent passes the record on to
        // lumbrixDocumentSetResultDelete. The successful result goes first: once the failed one
        // has set the stop flag, it could no longer be shown that success leaves it clear.
        feeder.onEvent(6, new LumbrixDocumentSetResult{0, nullptr, 1, 10, 1});
        CPPUNIT_ASSERT(!feeder.stopRequested());
        // The text is a heap copy and not a literal, since it is given away together with its
        // record.
        feeder.onEvent(7, new LumbrixDocumentSetResult{6, strdup("refused"), 0, 0, 0});
        CPPUNIT_ASSERT(feeder.stopRequested());
        // Both outcomes go to normal output, even the failure, and the record's own text "refused"
        // is not printed.
        CPPUNIT_ASSERT_EQUAL(std::string("Document set was succefully sent\nFailed to sent document set\n"), out.str());
        CPPUNIT_ASSERT_EQUAL(std::string(), err.str());
    }
};
CPPUNIT_TEST_SUITE_REGISTRATION(EventTest);
