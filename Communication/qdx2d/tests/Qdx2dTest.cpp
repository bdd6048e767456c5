// qdx2d as a program: documents travel from a folder through the program into its output folder, logins are
// checked without their passwords reaching any output, unsafe configurations are refused, SIGTERM stops it.
#include <cppunit/extensions/HelperMacros.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <cctype>

#include "ChildProcess.h"
#include "Crowd.h"
#include "FaultInjectionEnv.h"
#include "Protocol.h"
#include "net/Frame.h"
#include "Env.h"
#include "Lumbrix.h"
#include "LumbrixLocalDocument.h"
#include "Qdx2dDaemon.h"
#include "PowerLossEnv.h"
#include "Process.h"
#include "Qdx2dStore.h"
#include "StepStride.h"
#include "SyncHookFile.h"
#include "TempDir.h"
#include "WireBytes.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using lumbrix_test::ChildProcess;
using zeltrova_test::TempDir;
using zeltrova_test::readFile;
using zeltrova_test::writeFile;

namespace {

const std::string kPassword = "Wz8-secret-Qp";

const qdx2d::Logins kLogins = {{"scanner", kPassword}, {"other", "other-" + kPassword}};

std::string configText(const std::string& output, const std::string& port = "0", const std::string& extra = "") {
    return qdx2d::loopbackConfig(output, kLogins, port, extra);
}

void writeConfig(const std::string& path, const std::string& text, unsigned mode = 0600) {
    writeFile(path, text);
    CPPUNIT_ASSERT(qmdisk::Env::Default()->setPermissions(path, mode));
}

// qdx2d in a scratch folder of its own (a base, so that the folder is there first and goes last).
struct Scratch {
    TempDir dir;
};
class Daemon : private Scratch, public qdx2d::Daemon {
public:
    explicit Daemon(const std::string& port = "0", const std::string& extra = "")
        : qdx2d::Daemon(qmdisk::Env::Default(), QDX2D_PROGRAM, dir.path(), kLogins, port, extra) {}
    std::string connection(const std::string& user = "scanner", const std::string& password = kPassword) const {
        return qdx2d::Daemon::connection(user, password);
    }
};

using Handle = std::unique_ptr<LumbrixConnection, int32_t (*)(LumbrixHandle)>;

Handle connect(const std::string& connection) {
    LumbrixHandle handle = nullptr;
    CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(connection.c_str(), nullptr, nullptr, nullptr, &handle));
    CPPUNIT_ASSERT_EQUAL(0, lumbrixSetState(handle, LUMBRIX_STATE_ACTIVE));
    return Handle(handle, lumbrixClose);
}

// Records the renames and directory syncs a store makes, in order, and what a test adds between them.
class RecordingEnv : public qmdisk::EnvWrapper {
public:
    RecordingEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    bool renameFile(const std::string& from, const std::string& to) override {
        record("rename " + to);
        return EnvWrapper::renameFile(from, to);
    }
    bool syncDir(const std::string& path) override {
        record("sync " + path);
        return EnvWrapper::syncDir(path);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// An Env whose written files' syncs wait (a minute at most) until a folder sync begins after the file was made,
// and note whether one did: a store that runs the two side by side passes at once.
class SideBySideEnv : public qmdisk::EnvWrapper {
public:
    SideBySideEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& path, unsigned mode) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            folderSyncing_ = false;
        }
        return zeltrova_test::SyncHookFile::wrap(EnvWrapper::newWritableFile(path, mode),
                                                 [this] { awaitFolderSync(); });
    }
    bool syncDir(const std::string& path) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            folderSyncing_ = true;
            changed_.notify_all();
        }
        return EnvWrapper::syncDir(path);
    }
    bool sawBoth() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sawBoth_;
    }

private:
    void awaitFolderSync() {
        std::unique_lock<std::mutex> lock(mutex_);
        sawBoth_ = changed_.wait_for(lock, std::chrono::minutes(1), [this] { return folderSyncing_; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool folderSyncing_ = false;
    bool sawBoth_ = false;
};

unsigned modeOf(const std::string& path) {
    struct stat st {};
    CPPUNIT_ASSERT_EQUAL_MESSAGE(path, 0, ::stat(path.c_str(), &st));
    return st.st_mode & 07777;
}

// What a client of its own can put on the wire (the library's document interfaces hand texts over as C strings).
struct WireDocument {
    std::string type = "invoice";
    std::map<std::string, std::string> attributes = {{"a", "1"}};
    std::string mimeType = "text/plain";
    std::string origName = "p.txt";
    bool withPage = true;  // else a document without pages
};

// Logs in, makes the connection active and sends document in raw frames; the code and message of the server's
// reply to its end, or -1 when none came.
std::pair<int32_t, std::string> sendOnTheWire(uint16_t port, const std::string& password,
                                              const WireDocument& document) {
    using lumbrix::net::FrameBuilder;
    namespace proto = lumbrix::proto;
    std::string error;
    auto socket = lumbrix::net::Socket::connectTo("127.0.0.1", port, 5000, error);
    const bool written =
        lumbrix::net::writeFrame(socket, proto::kLogin,
                                 FrameBuilder().u32(proto::kMagic).u32(proto::kVersion).str("scanner").str(password)
                                     .u8(0).str("").u8(0)) &&
        lumbrix::net::writeFrame(socket, proto::kSetState, FrameBuilder().u32(1).i32(LUMBRIX_STATE_ACTIVE)) &&
        lumbrix::net::writeFrame(socket, proto::kDocBegin,
                                 FrameBuilder().u32(2).str("").str("").str("").str(document.type).i32(1)
                                     .map(document.attributes).u32(document.withPage ? 1 : 0)) &&
        (!document.withPage ||
         (lumbrix::net::writeFrame(socket, proto::kPageBegin,
                                   FrameBuilder().u32(2).str("id").str(document.mimeType).str(document.origName)
                                       .str("").i32(1).i32(3).i32(0).map({})) &&
          lumbrix::net::writeFrame(socket, proto::kPageData, FrameBuilder().u32(2).str("page")) &&
          lumbrix::net::writeFrame(socket, proto::kPageEnd, FrameBuilder().u32(2)))) &&
        lumbrix::net::writeFrame(socket, proto::kDocEnd, FrameBuilder().u32(2));
    if (!written) return {-1, "not sent"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (lumbrix::net::Frame frame; lumbrix::net::readFrame(socket, frame, deadline) == lumbrix::net::ReadStatus::Ok;) {
        lumbrix::net::FrameParser reply(frame.payload);
        if (frame.type != proto::kReply || reply.u32() != 2) continue;
        const int32_t code = reply.i32();
        return {code, reply.str()};
    }
    return {-1, "no reply"};
}

std::map<std::string, std::string> attributesOf(LumbrixDocumentI& document) {
    std::map<std::string, std::string> attributes;
    document.getAttributes(attributes);
    return attributes;
}

// A field of /proc/<pid>/status in KiB (VmRSS: resident now; VmHWM: the most it has been); -1 when unreadable.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// A QDX2 session of raw frames with qdx2d, logged in as scanner and active: what a client of its own may send.
class WireSession {
public:
    // Offers each of options with the value "1" in the hello data.
    WireSession(uint16_t port, const std::vector<std::string>& options = {}) {
        namespace proto = lumbrix::proto;
        std::string error;
        socket_ = lumbrix::net::Socket::connectTo("127.0.0.1", port, 5000, error);
        CPPUNIT_ASSERT_MESSAGE(error, socket_.valid());
        lumbrix::net::FrameBuilder login;
        login.u32(proto::kMagic).u32(proto::kVersion).str("scanner").str(kPassword).u8(0).str("").u8(1);
        login.str("test").str("1.0").u32(static_cast<uint32_t>(options.size()));
        for (const std::string& option : options) login.str(option).str("1");
        CPPUNIT_ASSERT(send(proto::kLogin, login));
        lumbrix::net::Frame frame;
        CPPUNIT_ASSERT(lumbrix::net::readFrame(socket_, frame, deadline()) == lumbrix::net::ReadStatus::Ok);
        lumbrix::net::FrameParser p(frame.payload);
        CPPUNIT_ASSERT_EQUAL(uint32_t{0}, p.u32());
        CPPUNIT_ASSERT(send(proto::kSetState, lumbrix::net::FrameBuilder().u32(1).i32(LUMBRIX_STATE_ACTIVE)));
        CPPUNIT_ASSERT_EQUAL(0, reply(1).first);
    }
    bool send(uint8_t type, const lumbrix::net::FrameBuilder& payload) {
        return lumbrix::net::writeFrame(socket_, type, payload);
    }
    // The code and message of the reply to id; -1 when none came.
    std::pair<int32_t, std::string> reply(uint32_t id) {
        lumbrix::net::Frame frame;
        while (lumbrix::net::readFrame(socket_, frame, deadline()) == lumbrix::net::ReadStatus::Ok) {
            lumbrix::net::FrameParser p(frame.payload);
            if (frame.type != lumbrix::proto::kReply || p.u32() != id) continue;
            const int32_t code = p.i32();
            return {code, p.str()};
        }
        return {-1, "no reply"};
    }

private:
    static std::chrono::steady_clock::time_point deadline() {
        return std::chrono::steady_clock::now() + std::chrono::seconds(60);
    }
    lumbrix::net::Socket socket_;
};

// A server on a loopback port of the system's choosing that takes every login and stores what it receives through
// store, spooling its pages through env.
LumbrixServerConfig storingConfig(qdx2d::Store& store, qmdisk::Env* env) {
    LumbrixServerConfig config;
    config.port = 0;
    config.spoolFolder = store.spoolFolder();
    config.env = env;
    config.pageAttributes = false;
    config.authorize = [](LumbrixAuthorizationRequest*) {};
    config.document = [&store](const LumbrixReceivedDocument& document, std::string& message) {
        std::string folder;
        return store.store(document, message, folder);
    };
    return config;
}

// An Env whose file syncs take a while, as a disk's do, so that work that does not wait for them runs ahead.
class SlowSyncEnv : public qmdisk::EnvWrapper {
public:
    explicit SlowSyncEnv(qmdisk::Env* target) : EnvWrapper(target) {}
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        return zeltrova_test::SyncHookFile::wrap(EnvWrapper::newTempFile(dir, prefix, suffix, path),
                                                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    }
};

// qdx2d's store behind a server, in a copy of this process whose power goes before the n-th file step below output
// (0: never). The copy serves until one connection has come and gone. Received pages take a while to sync.
class ServerWithoutPower {
public:
    ServerWithoutPower(const std::string& output, int n, const TempDir& dir)
        : portFile_(dir.file("port")), stepsFile_(dir.file("steps")) {
        qmdisk::deleteFile(qmdisk::Env::Default(), portFile_);
        ZeltrovaException ex;
        CPPUNIT_ASSERT_MESSAGE(ex.format(), copy_.startCopy([this, output, n] { return serve(output, n); }, ex));
        for (int i = 0; i < 30000 && !qmdisk::fileExists(qmdisk::Env::Default(), portFile_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The port the server listens on; 0 when it reported none.
    uint16_t port() const {
        std::string text;
        qmdisk::readFileToString(qmdisk::Env::Default(), portFile_, text);
        return static_cast<uint16_t>(std::atoi(text.c_str()));
    }
    // Waits for the copy to end: PowerLossEnv::kPowerLost, or 0 with the file steps it counted in steps.
    int wait(int& steps) {
        CPPUNIT_ASSERT(copy_.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
        steps = std::atoi(readFile(stepsFile_).c_str());
        return copy_.exitCode();
    }

private:
    int serve(const std::string& output, int n) {
        // The folders as a started qdx2d finds them, before the power is watched (no sync: the copy's own files
        // need not outlast a power loss, and the disk is not made to wait).
        if (!qmdisk::createDirectories(qmdisk::Env::Default(), qmdisk::joinPath(output, qdx2d::kWorkFolder))) return 1;
        zeltrova_test::PowerLossEnv env(output, {});
        SlowSyncEnv slow(&env);
        qdx2d::Store store(output, &env);
        const LumbrixServerConfig config = storingConfig(store, &slow);
        LumbrixServer* server = nullptr;
        if (lumbrixServerCreate(config, &server) != LUMBRIX_OK) return 1;
        env.cutAt(n);
        qmdisk::Env* plain = qmdisk::Env::Default();
        // Whole when it shows.
        if (!qmdisk::writeStringToFile(plain, std::to_string(lumbrixServerGetPort(server)), portFile_ + ".new") ||
            !plain->renameFile(portFile_ + ".new", portFile_))
            return 1;
        // One connection, until it has come and gone (a minute at most).
        bool came = false;
        for (int i = 0; i < 60000; ++i) {
            const size_t held = lumbrixServerConnectionCount(server);
            if (came && held == 0) break;
            came = came || held > 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int steps = env.steps();
        env.cutAt(0);
        lumbrixServerDelete(server);
        return qmdisk::writeStringToFile(plain, std::to_string(steps), stepsFile_) ? 0 : 1;
    }

    std::string portFile_, stepsFile_;
    qmbase::Process copy_;
};

// qdx2d's store behind a server in this process, their file steps through a FaultInjectionEnv; what the server
// logs is kept. beforeStore runs in the document callback before the store.
class StoreServer {
public:
    explicit StoreServer(const std::string& output, std::function<void()> beforeStore = nullptr)
        : store_(output, &env_), beforeStore_(std::move(beforeStore)) {
        CPPUNIT_ASSERT(store_.prepare());
        LumbrixServerConfig config = storingConfig(store_, &env_);
        config.document = [this, store = config.document](const LumbrixReceivedDocument& document,
                                                           std::string& message) {
            if (beforeStore_) beforeStore_();
            return store(document, message);
        };
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            log_ += line + "\n";
        };
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_OK}, lumbrixServerCreate(config, &server_));
    }
    ~StoreServer() { stop(); }
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    // Closes every connection and waits for what the server's threads still do.
    void stop() {
        if (server_) lumbrixServerDelete(std::exchange(server_, nullptr));
    }
    uint16_t port() const { return lumbrixServerGetPort(server_); }
    zeltrova_test::FaultInjectionEnv& env() { return env_; }
    std::string log() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    zeltrova_test::FaultInjectionEnv env_;
    qdx2d::Store store_;
    std::function<void()> beforeStore_;
    std::mutex mutex_;
    std::string log_;
    LumbrixServer* server_ = nullptr;
};

// A document folder of type "invoice" with one page of text, as docfeeder reads it.
void writeOnePageFolder(const TempDir& source) {
    writeFile(source.file("page.txt"), "the page");
    LumbrixLocalDocument written(qmdisk::Env::Default());
    written.setType("invoice");
    written.addPage("p1", "text/plain")->setFilePath(source.file("page.txt"));
    CPPUNIT_ASSERT(written.save(source.file("document.xml")));
}

// The sanitizer build holds freed memory back before reusing it (256 MiB by default); a small hold keeps what a
// program keeps apart from what it has let go.
void holdLittleFreedMemory(qdx2d::Daemon& daemon) {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string before = options && *options ? std::string(options) + ":" : "";
    daemon.setEnv("ASAN_OPTIONS", before + "quarantine_size_mb=16");
}

}  // namespace

class Qdx2dTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(Qdx2dTest);
    CPPUNIT_TEST(testRoundTrip);
    CPPUNIT_TEST(testLoginsAreCheckedAndPasswordsNeverPrinted);
    CPPUNIT_TEST(testGuessingKeepsNoOtherUserOut);
    CPPUNIT_TEST(testConfigurationsRefused);
    CPPUNIT_TEST(testPortTaken);
    CPPUNIT_TEST(testPageFileNames);
    CPPUNIT_TEST(testStoreSyncsAndKeepsOneMode);
    CPPUNIT_TEST(testStartClearsTheWorkFolder);
    CPPUNIT_TEST(testWorkFolderThatWentIsMadeAgain);
    CPPUNIT_TEST(testRefusalsCarryTheSystemsReason);
    CPPUNIT_TEST(testAcceptedOnlyOnceAnswered);
    CPPUNIT_TEST(testKilledWhileReceiving);
    CPPUNIT_TEST(testTricklingLoginsDoNotLockOutASender);
    CPPUNIT_TEST(testLimitsFromTheConfiguration);
    CPPUNIT_TEST(testFieldsWithANulAreRefusedByName);
    CPPUNIT_TEST(testAgreedFieldsAreStored);
    CPPUNIT_TEST_SUITE_END();

public:
    void testRoundTrip() {
        Daemon daemon;
        CPPUNIT_ASSERT(daemon.start());

        // Written as a folder...
        TempDir source;
        std::string big(300 * 1024, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        const std::vector<std::pair<std::string, std::string>> pages = {
            {"scan 1.TIF", big}, {"empty.pdf", ""}, {"../../etc/name-from-elsewhere", "third"}};
        LumbrixLocalDocument written(qmdisk::Env::Default());
        written.setType("invoice");
        written.setAttributes({{"customer", "M\xC3\xBCller & <Sons>"}, {"empty", ""}, {"z", "last"}});
        for (size_t i = 0; i < pages.size(); ++i) {
            const std::string file = "p" + std::to_string(i);
            writeFile(source.file(file), pages[i].second);
            LumbrixLocalDocumentFile* page = written.addPage("id" + std::to_string(i), "type/sub" + std::to_string(i));
            page->setFilePath(source.file(file));
            page->setOrigName(pages[i].first);
        }
        CPPUNIT_ASSERT(written.save(source.file("document.xml")));

        // ...read...
        std::unique_ptr<LumbrixLocalDocument> original =
                LumbrixLocalDocument::load(qmdisk::Env::Default(), source.path());
        CPPUNIT_ASSERT(original != nullptr);
        // ...sent...
        {
            Handle handle = connect(daemon.connection());
            CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(handle.get(), original.get(), nullptr));
        }
        // ...and received: one folder, equal to the original.
        const std::vector<std::string> folders = daemon.folders();
        CPPUNIT_ASSERT_EQUAL(size_t{1}, folders.size());
        std::unique_ptr<LumbrixLocalDocument> received =
                LumbrixLocalDocument::load(qmdisk::Env::Default(), daemon.output(folders[0]));
        CPPUNIT_ASSERT(received != nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string(original->getType()), std::string(received->getType()));
        CPPUNIT_ASSERT(attributesOf(*original) == attributesOf(*received));
        CPPUNIT_ASSERT_EQUAL(original->getPageCount(), received->getPageCount());
        for (uint32_t i = 0; i < original->getPageCount(); ++i) {
            LumbrixPageI* a = original->getPage(i);
            LumbrixPageI* b = received->getPage(i);
            CPPUNIT_ASSERT_EQUAL(std::string(a->getMimeType()), std::string(b->getMimeType()));
            CPPUNIT_ASSERT_EQUAL(a->getPageNumber(), b->getPageNumber());
            CPPUNIT_ASSERT_EQUAL(std::string(a->getOrigName()), std::string(b->getOrigName()));
            CPPUNIT_ASSERT(readFile(a->getPath()) == readFile(b->getPath()));
            // The stored name is made by the server, whatever the sender called the page.
            CPPUNIT_ASSERT(qmdisk::File(b->getPath()).getLeafName().starts_with("page-"));
        }
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        std::vector<std::string> leftovers;
        CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(daemon.output(".incoming"), leftovers));
        CPPUNIT_ASSERT(leftovers.empty());
        CPPUNIT_ASSERT(daemon.printed().find("stored document in") != std::string::npos);
    }

    void testLoginsAreCheckedAndPasswordsNeverPrinted() {
        Daemon daemon;
        CPPUNIT_ASSERT(daemon.start());
        const std::string wrong = "not-" + kPassword;
        LumbrixHandle handle = nullptr;
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, lumbrixInit(daemon.connection("scanner", wrong).c_str(), nullptr,
                                                                  nullptr, nullptr, &handle));
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, lumbrixInit(daemon.connection("nobody").c_str(), nullptr,
                                                                  nullptr, nullptr, &handle));
        // One user's password does not open another's login.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH},
                             lumbrixInit(daemon.connection("other").c_str(), nullptr, nullptr, nullptr, &handle));
        connect(daemon.connection("other", "other-" + kPassword));
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        const std::string printed = daemon.printed();
        CPPUNIT_ASSERT(printed.find(kPassword) == std::string::npos);
        // The first refusal from the address at once, the two others in the summary written when it stops.
        CPPUNIT_ASSERT(printed.find("login refused: user \"scanner\" from 127.0.0.1: wrong user or password") !=
                       std::string::npos);
        CPPUNIT_ASSERT(printed.find("login refused 2 more times from 127.0.0.1") != std::string::npos);
        CPPUNIT_ASSERT(printed.find("login accepted: user \"other\"") != std::string::npos);
    }

    void testGuessingKeepsNoOtherUserOut() {
        Daemon daemon("0", " <Limits loginSeconds=\"2\"/>\n");
        CPPUNIT_ASSERT(daemon.start());
        // Four threads guess the password of "scanner" from this address until they are stopped.
        struct Guessers {
            std::atomic<bool> stop{false};
            std::atomic<int> guesses{0};
            std::vector<std::thread> threads;
            void end() {
                stop = true;
                for (std::thread& t : threads) t.join();
                threads.clear();
            }
            ~Guessers() { end(); }
        } guessers;
        for (int i = 0; i < 4; ++i) {
            guessers.threads.emplace_back([&, i] {
                for (int n = 0; !guessers.stop; ++n) {
                    LumbrixHandle handle = nullptr;
                    const std::string guess = "guess-" + std::to_string(i) + "-" + std::to_string(n);
                    if (lumbrixInit(daemon.connection("scanner", guess).c_str(), nullptr, nullptr, nullptr, &handle) ==
                        LUMBRIX_OK)
                        lumbrixClose(handle);
                    ++guessers.guesses;
                }
            });
        }
        for (int i = 0; i < 500 && guessers.guesses < 8; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        CPPUNIT_ASSERT(guessers.guesses >= 8);
        // Meanwhile another user logs in from the same address, every time.
        for (int i = 0; i < 10; ++i) connect(daemon.connection("other", "other-" + kPassword));
        guessers.end();
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        // The refused guesses make two lines: the first one, and the count written when the server stopped.
        const std::string printed = daemon.printed();
        size_t lines = 0;
        for (size_t at = 0; (at = printed.find("login refused", at)) != std::string::npos; ++at) ++lines;
        CPPUNIT_ASSERT_EQUAL(size_t{2}, lines);
        CPPUNIT_ASSERT(printed.find("login refused: user \"scanner\" from 127.0.0.1: wrong user or password") !=
                       std::string::npos);
        CPPUNIT_ASSERT(printed.find("login refused " + std::to_string(guessers.guesses - 1) +
                                    " more times from 127.0.0.1") !=
                       std::string::npos);
    }

    void testConfigurationsRefused() {
        struct Case {
            const char* what;
            std::string config;  // empty: no file at all
            unsigned mode;
            std::string message;  // "<file>" stands for the file's path
        };
        TempDir dir;
        const std::string out = dir.file("out");
        std::string noLogins = configText(out);
        noLogins.erase(noLogins.find(" <Login"), noLogins.find("</Qdx2d>") - noLogins.find(" <Login"));
        std::string badPort = configText(out, "77777");
        const std::vector<Case> cases = {
            {"readable by others", configText(out), 0644, "must be readable by its owner only (chmod 600)"},
            {"writable by the group", configText(out), 0620, "chmod 600"},
            {"no logins", noLogins, 0600, "No Login"},
            {"port out of range", badPort, 0600, "port must be a number from 0 to 65535"},
            {"not a configuration", "<Other/>", 0600, "Not a qdx2d configuration file"},
            {"missing file", "", 0600, "Cannot read configuration file"},
            {"document type declared", zeltrova_test::withDocumentType(configText(out)), 0600,
             "Refused <file>: it " + std::string(zeltrova_test::kDocumentTypeRefused)},
        };
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const std::string config = dir.file("config" + std::to_string(i));
            if (!c.config.empty()) writeConfig(config, c.config, c.mode);
            ChildProcess process;
            CPPUNIT_ASSERT(process.start({QDX2D_PROGRAM, config}, dir.file("stdout"), dir.file("stderr")));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 1, process.wait(10000));
            const std::string printed = readFile(dir.file("stdout")) + readFile(dir.file("stderr"));
            std::string message = c.message;
            if (const size_t at = message.find("<file>"); at != std::string::npos) message.replace(at, 6, config);
            CPPUNIT_ASSERT_MESSAGE(c.what + std::string(": ") + printed, printed.find(message) != std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(c.what, printed.find(kPassword) == std::string::npos);
        }
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), out));
        ChildProcess usage;
        CPPUNIT_ASSERT(usage.start({QDX2D_PROGRAM}, dir.file("stdout"), dir.file("stderr")));
        CPPUNIT_ASSERT_EQUAL(1, usage.wait(10000));
        CPPUNIT_ASSERT(readFile(dir.file("stderr")).find("Usage: qdx2d <configFile>") != std::string::npos);
    }

    void testPortTaken() {
        Daemon first;
        CPPUNIT_ASSERT(first.start());
        Daemon second(std::to_string(first.port()));
        CPPUNIT_ASSERT(!second.start());
        CPPUNIT_ASSERT_EQUAL(2, second.wait());
        CPPUNIT_ASSERT(second.printed().find("cannot listen") != std::string::npos);
        CPPUNIT_ASSERT_EQUAL(0, first.stop());
    }

    void testPageFileNames() {
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"scan.TIF", "page-0001.TIF"}, {"", "page-0001.bin"},        {"a.tar.gz", "page-0001.gz"},
            {"noext", "page-0001.bin"},   {"x.p/df", "page-0001.bin"},  {"x.toolongextension", "page-0001.bin"},
            {"x.", "page-0001.bin"},      {"x.d\xC3\xA9", "page-0001.bin"}};
        for (const auto& [origName, expected] : cases)
            CPPUNIT_ASSERT_EQUAL_MESSAGE(origName, expected, qdx2d::pageFileName(0, origName));
        CPPUNIT_ASSERT_EQUAL(std::string("page-0012.pdf"), qdx2d::pageFileName(11, "a.pdf"));
    }

    void testStoreSyncsAndKeepsOneMode() {
        TempDir dir;
        RecordingEnv env;
        const std::string output = dir.file("out");
        qdx2d::Store store(output, &env);
        // A work folder left as an earlier version made it.
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), store.spoolFolder()));
        CPPUNIT_ASSERT(env.setPermissions(store.spoolFolder(), 0755));
        CPPUNIT_ASSERT(store.prepare());
        LumbrixReceivedDocument received;
        received.type = "invoice";
        for (int i = 0; i < 2; ++i) {
            LumbrixReceivedPage page;
            page.origName = "p.txt";
            auto file = env.newTempFile(store.spoolFolder(), "lumbrix-page-", ".part", page.path);
            CPPUNIT_ASSERT(file && file->append("content") && file->close());
            received.pages.push_back(page);
        }
        // The pages may still be on their way to disk when the store begins; it waits for them before the rename.
        received.pagesOnDisk = [&env] {
            env.record("pages on disk");
            return true;
        };
        std::string message, folder;
        CPPUNIT_ASSERT_EQUAL(0, store.store(received, message, folder));
        // The folder's entries are on disk before it is renamed into place, and the rename itself after it.
        const std::vector<std::string> calls = env.calls();
        // Where call comes first at or after from; calls.size() when it does not.
        const auto at = [&calls](const std::string& call, long from = 0) {
            return std::find(calls.begin() + from, calls.end(), call) - calls.begin();
        };
        const std::string work = qmdisk::joinPath(store.spoolFolder(), qmdisk::File(folder).getLeafName());
        const auto intoPlace = at("rename " + folder);
        CPPUNIT_ASSERT(intoPlace < static_cast<long>(calls.size()));
        CPPUNIT_ASSERT(at("sync " + work) < intoPlace);
        CPPUNIT_ASSERT(at("pages on disk") < intoPlace);
        CPPUNIT_ASSERT(at("sync " + output, intoPlace) < static_cast<long>(calls.size()));
        // document.xml is as private as the pages beside it, and so are the folders that hold them.
        const unsigned pageMode = modeOf(qmdisk::joinPath(folder, "page-0001.txt"));
        CPPUNIT_ASSERT_EQUAL(0600u, pageMode);
        CPPUNIT_ASSERT_EQUAL(pageMode, modeOf(qmdisk::joinPath(folder, "page-0002.txt")));
        CPPUNIT_ASSERT_EQUAL(pageMode, modeOf(qmdisk::joinPath(folder, "document.xml")));
        CPPUNIT_ASSERT_EQUAL(0700u, modeOf(folder));
        CPPUNIT_ASSERT_EQUAL(0700u, modeOf(store.spoolFolder()));

        // document.xml and the folder's names are synced side by side.
        SideBySideEnv sideBySide;
        qdx2d::Store second(dir.file("second"), &sideBySide);
        CPPUNIT_ASSERT(second.prepare());
        LumbrixReceivedDocument plain;
        plain.type = "invoice";
        CPPUNIT_ASSERT_EQUAL(0, second.store(plain, message, folder));
        CPPUNIT_ASSERT(sideBySide.sawBoth());

        // A page that did not reach the disk: nothing shows, and the half-built folder is gone.
        LumbrixReceivedPage lost;
        auto file = env.newTempFile(store.spoolFolder(), "lumbrix-page-", ".part", lost.path);
        CPPUNIT_ASSERT(file && file->append("content") && file->close());
        received.pages = {lost};
        received.pagesOnDisk = [] { return false; };
        CPPUNIT_ASSERT(store.store(received, message, folder) != 0);
        CPPUNIT_ASSERT_EQUAL(std::string("cannot store the page"), message);
        std::vector<std::string> shown, building;
        CPPUNIT_ASSERT(env.getChildren(output, shown) && env.getChildren(store.spoolFolder(), building));
        CPPUNIT_ASSERT_EQUAL(size_t{2}, shown.size());  // the first document's folder and the work folder
        CPPUNIT_ASSERT(building.empty());
    }

    void testStartClearsTheWorkFolder() {
        TempDir dir;
        const std::string output = dir.file("out");
        qdx2d::Store store(output, qmdisk::Env::Default());
        CPPUNIT_ASSERT(store.prepare());
        // What a killed server leaves: spool files and a half-built folder.
        writeFile(qmdisk::joinPath(store.spoolFolder(), "lumbrix-page-abc.part"), "half a page");
        const std::string half = qmdisk::joinPath(store.spoolFolder(), "doc-20260101-000000-000001");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), half));
        writeFile(qmdisk::joinPath(half, "page-0001.bin"), "x");
        writeFile(dir.file("outside"), "kept");
        CPPUNIT_ASSERT(::symlink(dir.file("outside").c_str(), qmdisk::joinPath(store.spoolFolder(), "link").c_str()) ==
                       0);
        qdx2d::Store restarted(output, qmdisk::Env::Default());
        CPPUNIT_ASSERT(restarted.prepare());
        std::vector<std::string> left;
        CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(store.spoolFolder(), left));
        CPPUNIT_ASSERT(left.empty());
        CPPUNIT_ASSERT_EQUAL(std::string("kept"), readFile(dir.file("outside")));
    }

    void testWorkFolderThatWentIsMadeAgain() {
        // An operator's clean-up removes the work folder (or the whole output folder) while qdx2d runs: the next
        // documents are stored as after a start, with or without pages. A file in the work folder's place is named
        // in the refusal, with the system's reason.
        const struct {
            const char* what;
            bool wholeOutput;  // the output folder removed, else the work folder
            bool withPage;
        } cases[] = {{"work folder removed", false, true},
                     {"work folder removed, a document without pages", false, false},
                     {"output folder removed", true, true}};
        for (const auto& c : cases) {
            Daemon daemon;
            CPPUNIT_ASSERT(daemon.start());
            CPPUNIT_ASSERT_EQUAL(0, sendOnTheWire(daemon.port(), kPassword, WireDocument()).first);
            CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(),
                                                   c.wholeOutput ? daemon.output() : daemon.output(qdx2d::kWorkFolder)));
            WireDocument document;
            document.withPage = c.withPage;
            const auto [code, message] = sendOnTheWire(daemon.port(), kPassword, document);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what + (": " + message), 0, code);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0700u, modeOf(daemon.output(qdx2d::kWorkFolder)));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, size_t{c.wholeOutput ? 1u : 2u}, daemon.folders().size());
            CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
            CPPUNIT_ASSERT_MESSAGE(c.what + daemon.printed(),
                                   daemon.printed().find("made the work folder " + daemon.output(qdx2d::kWorkFolder) +
                                                         " again") != std::string::npos);
        }
        Daemon daemon;
        CPPUNIT_ASSERT(daemon.start());
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), daemon.output(qdx2d::kWorkFolder)));
        writeFile(daemon.output(qdx2d::kWorkFolder), "in the way");
        const auto [code, message] = sendOnTheWire(daemon.port(), kPassword, WireDocument());
        CPPUNIT_ASSERT(code != 0);
        CPPUNIT_ASSERT_MESSAGE(message, message.find(qdx2d::kWorkFolder) != std::string::npos &&
                                            message.ends_with(": Not a directory"));
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        CPPUNIT_ASSERT_MESSAGE(daemon.printed(), daemon.printed().find(message) != std::string::npos);
    }

    void testRefusalsCarryTheSystemsReason() {
        // A step of storing a document fails: the client's answer and the log line name the step and carry the
        // system's reason.
        const struct {
            const char* what;
            std::function<void(zeltrova_test::FaultInjectionEnv&, const std::string& output)> arm;
            bool withPage;
            std::string step, reason;
        } cases[] = {
            {"a full disk", [](auto& env, const auto& out) { env.failChanges(ENOSPC, out); }, true,
             "cannot store the page", "No space left on device"},
            {"a read-only disk", [](auto& env, const auto& out) { env.failChanges(EROFS, out); }, true,
             "cannot store the page", "Read-only file system"},
            {"a full disk, no pages", [](auto& env, const auto& out) { env.failChanges(ENOSPC, out); }, false,
             "cannot create a document folder", "No space left on device"},
            {"a read-only disk, no pages", [](auto& env, const auto& out) { env.failChanges(EROFS, out); }, false,
             "cannot create a document folder", "Read-only file system"},
            {"a page's write", [](auto& env, const auto&) { env.failAppendAt(1); }, true, "cannot store the page",
             "No space left on device"},
            {"document.xml", [](auto& env, const auto&) { env.failCreateAt(2); }, true, "cannot write document.xml",
             "No space left on device"},
            {"the move into place", [](auto& env, const auto&) { env.failRenameAt(2); }, true,
             "cannot move the document folder into place", "Input/output error"},
            {"the output folder's sync", [](auto& env, const auto&) { env.failSyncDirAt(2); }, true,
             "cannot sync the output folder", "Input/output error"},
        };
        for (const auto& c : cases) {
            TempDir dir;
            StoreServer server(dir.file("out"));
            c.arm(server.env(), dir.file("out"));
            WireDocument document;
            document.withPage = c.withPage;
            const auto [code, message] = sendOnTheWire(server.port(), kPassword, document);
            server.stop();
            CPPUNIT_ASSERT_MESSAGE(c.what, code > 0);
            CPPUNIT_ASSERT_MESSAGE(c.what + (": " + message),
                                   message.starts_with(c.step) && message.ends_with(": " + c.reason));
            CPPUNIT_ASSERT_MESSAGE(c.what + (": " + server.log()),
                                   server.log().find("refused document") != std::string::npos &&
                                       server.log().find(message) != std::string::npos);
        }
    }

    void testAcceptedOnlyOnceAnswered() {
        // The server stops (as on SIGTERM) while a document is being stored: it is stored, but its answer cannot
        // reach the client any more, and the log says so instead of "accepted".
        TempDir dir;
        std::mutex mutex;
        std::condition_variable changed;
        bool storing = false, released = false;
        StoreServer server(dir.file("out"), [&] {
            std::unique_lock<std::mutex> lock(mutex);
            storing = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
        std::pair<int32_t, std::string> answer;
        std::thread client([&] { answer = sendOnTheWire(server.port(), kPassword, WireDocument()); });
        {
            std::unique_lock<std::mutex> lock(mutex);
            CPPUNIT_ASSERT(changed.wait_for(lock, std::chrono::seconds(60), [&] { return storing; }));
        }
        std::thread stopping([&] { server.stop(); });
        // The client sees its connection closed before the store ends.
        client.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        }
        stopping.join();
        CPPUNIT_ASSERT_EQUAL(-1, answer.first);
        const std::string log = server.log();
        CPPUNIT_ASSERT_MESSAGE(log, log.find("accepted document") == std::string::npos);
        CPPUNIT_ASSERT_MESSAGE(log, log.find("stored document of type \"invoice\" with 1 page from user \"scanner\", "
                                             "receipt 1, but its answer did not reach the client") !=
                                        std::string::npos);
        std::vector<std::string> names;
        CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(dir.file("out"), names));
        CPPUNIT_ASSERT_EQUAL(size_t{2}, names.size());  // the document's folder and the work folder
    }

    void testTricklingLoginsDoNotLockOutASender() {
        // The peers and the sender all come from this machine's one address: without the limit per address, which
        // would turn the sender away as one more of theirs, the server must make room for it among them.
        Daemon daemon("0", " <Limits loginsPerAddress=\"0\"/>\n");
        CPPUNIT_ASSERT(daemon.start());
        TempDir source;
        writeOnePageFolder(source);

        // 64 peers, as many as the server holds, each trickling a login a byte at a time and coming back at
        // once when the server closes it.
        using lumbrix::net::Socket;
        const std::string login = lumbrix::net::FrameBuilder()
                                      .u32(60)
                                      .u8(lumbrix::proto::kLogin)
                                      .u32(lumbrix::proto::kMagic)
                                      .u32(lumbrix::proto::kVersion)
                                      .str("scanner")
                                      .payload();
        std::vector<Socket> peers(64);
        std::vector<size_t> sent(peers.size(), 0);
        std::atomic<bool> done{false};
        std::atomic<int> reconnects{0};
        const auto reconnect = [&](size_t i) {
            std::string error;
            peers[i] = Socket::connectTo("127.0.0.1", daemon.port(), 5000, error);
            sent[i] = 0;
        };
        for (size_t i = 0; i < peers.size(); ++i) reconnect(i);
        std::thread trickling([&] {
            for (int round = 0; round < 300 && !done; ++round) {
                for (size_t i = 0; i < peers.size(); ++i) {
                    const bool closed = !peers[i].valid() || peers[i].waitReadable(0) != 0 ||
                                        !peers[i].writeAll(login.substr(sent[i] % login.size(), 1));
                    if (closed) {
                        reconnect(i);
                        ++reconnects;
                    } else {
                        ++sent[i];
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        ChildProcess feeder;
        TempDir out;
        CPPUNIT_ASSERT(feeder.start({DOCFEEDER_PROGRAM, daemon.connection(), source.path()}, out.file("stdout"),
                                    out.file("stderr")));
        const int exit = feeder.wait(60000);
        done = true;
        trickling.join();
        const std::string printed = readFile(out.file("stdout")) + readFile(out.file("stderr"));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(printed, 0, exit);
        CPPUNIT_ASSERT_MESSAGE(printed, printed.find("Document set was succefully sent") != std::string::npos);
        CPPUNIT_ASSERT_EQUAL(size_t{1}, daemon.folders().size());
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
    }

    void testLimitsFromTheConfiguration() {
        // A server that lets a silent logged-in connection go after one second.
        Daemon daemon("0", " <Limits connections=\"8\" loginSeconds=\"1\" idleSeconds=\"1\" sendSeconds=\"5\"/>\n");
        CPPUNIT_ASSERT(daemon.start());
        using lumbrix::net::FrameBuilder;
        std::string error;
        auto silent = lumbrix::net::Socket::connectTo("127.0.0.1", daemon.port(), 5000, error);
        auto idle = lumbrix::net::Socket::connectTo("127.0.0.1", daemon.port(), 5000, error);
        CPPUNIT_ASSERT(lumbrix::net::writeFrame(idle, lumbrix::proto::kLogin,
                                                FrameBuilder()
                                                    .u32(lumbrix::proto::kMagic)
                                                    .u32(lumbrix::proto::kVersion)
                                                    .str("scanner")
                                                    .str(kPassword)
                                                    .u8(0)
                                                    .str("")
                                                    .u8(0)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        lumbrix::net::Frame frame;
        CPPUNIT_ASSERT(lumbrix::net::readFrame(idle, frame, deadline) == lumbrix::net::ReadStatus::Ok);
        CPPUNIT_ASSERT_EQUAL(uint32_t{0}, lumbrix::net::FrameParser(frame.payload).u32());
        // Both are let go: the one that never logged in, and the one that logged in and fell silent.
        CPPUNIT_ASSERT(lumbrix::net::readFrame(silent, frame, deadline) == lumbrix::net::ReadStatus::Closed);
        CPPUNIT_ASSERT(lumbrix::net::readFrame(idle, frame, deadline) == lumbrix::net::ReadStatus::Closed);
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        const std::string printed = daemon.printed();
        CPPUNIT_ASSERT_MESSAGE(printed, printed.find("did not log in within 1 s") != std::string::npos);
        CPPUNIT_ASSERT_MESSAGE(printed, printed.find("idle for 1 s") != std::string::npos);
        // One connection from an address that has not logged in yet: a second one from there is closed at once.
        {
            Daemon one("0", " <Limits loginSeconds=\"60\" loginsPerAddress=\"1\"/>\n");
            CPPUNIT_ASSERT(one.start());
            auto first = lumbrix::net::Socket::connectTo("127.0.0.1", one.port(), 5000, error);
            auto second = lumbrix::net::Socket::connectTo("127.0.0.1", one.port(), 5000, error);
            CPPUNIT_ASSERT(lumbrix::net::readFrame(second, frame, deadline) == lumbrix::net::ReadStatus::Closed);
            CPPUNIT_ASSERT_EQUAL(0, first.waitReadable(0));  // still open, and nothing sent
            CPPUNIT_ASSERT_EQUAL(0, one.stop());
            CPPUNIT_ASSERT_MESSAGE(one.printed(), one.printed().find("too many connections that have not logged in "
                                                                     "from 127.0.0.1 (at most 1 at once)") !=
                                                      std::string::npos);
        }
        // Values out of range are refused.
        for (const char* bad : {"connections=\"0\"", "loginSeconds=\"x\"", "idleSeconds=\"-1\"",
                                "sendSeconds=\"99999999\"", "loginsPerAddress=\"-1\"", "loginsPerAddress=\"10001\"",
                                "documentPages=\"0\"", "documentAttributeBytes=\"4G\""}) {
            Daemon refused("0", std::string(" <Limits ") + bad + "/>\n");
            CPPUNIT_ASSERT_MESSAGE(bad, !refused.start());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(bad, 1, refused.wait());
            CPPUNIT_ASSERT_MESSAGE(bad, refused.printed().find("Limits:") != std::string::npos);
        }
    }

    // A NUL in any text that the description file holds is refused with code 9, naming the field, and nothing is
    // stored: the type as well, which was once cut at the NUL and stored as what came before it.
    void testFieldsWithANulAreRefusedByName() {
        using namespace std::string_literals;
        Daemon daemon;
        CPPUNIT_ASSERT(daemon.start());
        const struct {
            const char* what;
            std::function<void(WireDocument&)> change;
            const char* field;
        } cases[] = {
            {"type", [](WireDocument& d) { d.type = "invoice\0-VOID"s; }, "the document type"},
            {"attribute name", [](WireDocument& d) { d.attributes["b\0c"s] = "2"; }, "the name of an attribute"},
            {"attribute value", [](WireDocument& d) { d.attributes["a"] = "1\0two"s; }, "the value of attribute \"a\""},
            {"MIME type", [](WireDocument& d) { d.mimeType = "text/plain\0html"s; }, "the MIME type of page 1"},
            {"original name", [](WireDocument& d) { d.origName = "p.txt\0.exe"s; }, "the original name of page 1"},
        };
        for (const auto& c : cases) {
            WireDocument document;
            c.change(document);
            const auto [code, message] = sendOnTheWire(daemon.port(), kPassword, document);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what + (": " + message), int32_t{LUMBRIX_E_FILE}, code);
            CPPUNIT_ASSERT_MESSAGE(
                c.what + (": " + message),
                message.find(std::string(c.field) + " holds control character 0x00") != std::string::npos);
        }
        CPPUNIT_ASSERT(daemon.folders().empty());
        // The same document without a NUL is stored.
        CPPUNIT_ASSERT_EQUAL(int32_t{0}, sendOnTheWire(daemon.port(), kPassword, WireDocument()).first);
        CPPUNIT_ASSERT_EQUAL(size_t{1}, daemon.folders().size());
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
    }

    // One peer cannot make qdx2d hold a document without bound: beyond its page count, or the bytes of its
    // attributes and texts, the document is refused with the reason, and what qdx2d holds meanwhile stays near
    // those bounds (200 pages carry 200 MiB here).
    void testDocumentLimitsBoundMemory() {
        namespace proto = lumbrix::proto;
        using lumbrix::net::FrameBuilder;
        Daemon daemon("0", " <Limits documentPages=\"200\" documentAttributeBytes=\"4194304\"/>\n");
        holdLittleFreedMemory(daemon);
        CPPUNIT_ASSERT(daemon.start());
        const long base = statusKb(daemon.pid(), "VmRSS");
        CPPUNIT_ASSERT(base > 0);
        const std::string mib(1 << 20, 'm');
        const struct {
            const char* what;
            uint32_t pages;
            std::string identificator;
            std::map<std::string, std::string> attributes;  // of each page
            int32_t code;
            std::string reason;  // in the refusal
        } cases[] = {
            {"5000 pages of 60 bytes", 5000, "p", {}, LUMBRIX_E_REFUSED,
             "the document has 5000 pages; this server takes at most 200"},
            {"1 MiB identifier on each page", 200, mib, {}, LUMBRIX_E_REFUSED,
             "this server takes at most 4194304 bytes of them per document"},
            // Offered but not agreed (a document folder cannot hold page attributes): dropped as they arrive.
            {"1 MiB attributes on each page", 200, "p", {{"big", mib}}, 0, ""},
        };
        // KiB: far below what the pages carry, far above what the limits let through.
        const long bound = 100 * 1024;
        size_t stored = 0;
        for (const auto& c : cases) {
            WireSession session(daemon.port(), {"FILEATTRIBUTES"});
            const uint32_t id = 2;
            CPPUNIT_ASSERT(session.send(proto::kDocBegin, FrameBuilder().u32(id).str("").str("").str("").str("invoice")
                                                              .i32(1).map({{"a", "1"}}).u32(c.pages)));
            for (uint32_t i = 0; i < c.pages; ++i) {
                CPPUNIT_ASSERT(session.send(proto::kPageBegin, FrameBuilder().u32(id).str(c.identificator)
                                                                   .str("text/plain").str("p.txt").str("")
                                                                   .i32(static_cast<int32_t>(i + 1)).i32(3).i32(0)
                                                                   .map(c.attributes)));
                CPPUNIT_ASSERT(session.send(proto::kPageData, FrameBuilder().u32(id).str(std::string(60, 'd'))));
                CPPUNIT_ASSERT(session.send(proto::kPageEnd, FrameBuilder().u32(id)));
            }
            // Frames are handled in order: once the ping is answered, every page has been taken in.
            CPPUNIT_ASSERT(session.send(proto::kPing, FrameBuilder().u32(3)));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, session.reply(3).first);
            const long held = statusKb(daemon.pid(), "VmRSS") - base;
            CPPUNIT_ASSERT(session.send(proto::kDocEnd, FrameBuilder().u32(id)));
            const auto [code, message] = session.reply(id);
            const std::string what = c.what + (": " + message);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.code, code);
            CPPUNIT_ASSERT_MESSAGE(what, message.find(c.reason) != std::string::npos);
            CPPUNIT_ASSERT_MESSAGE(what + ", holding " + std::to_string(held) + " KiB more", held < bound);
            stored += code == 0 ? 1 : 0;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, stored, daemon.folders().size());
            CPPUNIT_ASSERT_MESSAGE(what, daemon.leftInWork().empty());
        }
        const long peak = statusKb(daemon.pid(), "VmHWM") - base;
        CPPUNIT_ASSERT_MESSAGE("peak " + std::to_string(peak) + " KiB above the start", peak < bound);
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
    }

    // What qdx2d agrees to carry it stores: the document's id, version and server version and each page's
    // identifier read back from the folder it wrote. Page attributes, which a document folder cannot hold, it
    // does not agree to. An attribute named as one of the folder's own entries is refused, so that it can never
    // change the stored type, id or version.
    void testAgreedFieldsAreStored() {
        Daemon daemon;
        CPPUNIT_ASSERT(daemon.start());
        TempDir source;
        writeFile(source.file("front.tif"), "front");
        writeFile(source.file("back.tif"), "back");
        writeFile(source.file("document.xml"),
                  "<?xml version=\"1.0\"?>\n<Document><Attributes>"
                  "<Attribute name=\"Document.type\" value=\"invoice\"/>"
                  "<Attribute name=\"Document.id\" value=\"D-2024-0042\"/>"
                  "<Attribute name=\"Document.version\" value=\"3\"/>"
                  "<Attribute name=\"Document.serverVersion\" value=\"17\"/>"
                  "<Attribute name=\"customer\" value=\"ACME\"/></Attributes><Files>"
                  "<File name=\"front.tif\" mimeType=\"image/tiff\" pageNumber=\"1\" identificator=\"scan-front\"/>"
                  "<File name=\"back.tif\" mimeType=\"image/tiff\" pageNumber=\"2\" identificator=\"scan &amp; back\" "
                  "origName=\"b.tif\"/></Files></Document>\n");
        std::unique_ptr<LumbrixLocalDocument> sent = LumbrixLocalDocument::load(qmdisk::Env::Default(), source.path());
        CPPUNIT_ASSERT(sent != nullptr);
        sent->getPage(0)->setAttribute("side", "front");

        std::unique_ptr<LumbrixHelloData, void (*)(LumbrixHelloData*)> hello(lumbrixHelloDataCreate("test", "1.0"),
                                                                             lumbrixHelloDataDelete);
        lumbrixHelloDataAddOption(hello.get(), "STOREDOCUMENT", "1");
        lumbrixHelloDataAddOption(hello.get(), "FILEATTRIBUTES", "1");
        LumbrixHandle raw = nullptr;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixInit(daemon.connection().c_str(), hello.get(), nullptr, nullptr, &raw));
        Handle handle(raw, lumbrixClose);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSetState(raw, LUMBRIX_STATE_ACTIVE));
        CPPUNIT_ASSERT_EQUAL(0, lumbrixSend(raw, sent.get(), nullptr));
        const std::vector<std::string> folders = daemon.folders();
        CPPUNIT_ASSERT_EQUAL(size_t{1}, folders.size());
        std::unique_ptr<LumbrixLocalDocument> stored =
                LumbrixLocalDocument::load(qmdisk::Env::Default(), daemon.output(folders[0]));
        CPPUNIT_ASSERT(stored != nullptr);
        const struct {
            const char* field;
            std::function<std::string(LumbrixLocalDocument&)> get;
        } fields[] = {
            {"type", [](LumbrixLocalDocument& d) { return std::string(d.getType()); }},
            {"id", [](LumbrixLocalDocument& d) { return std::string(d.getId()); }},
            {"version", [](LumbrixLocalDocument& d) { return std::string(d.getVersion()); }},
            {"server version", [](LumbrixLocalDocument& d) { return std::string(d.getServerVersion()); }},
            {"page count", [](LumbrixLocalDocument& d) { return std::to_string(d.getPageCount()); }},
        };
        for (const auto& f : fields) CPPUNIT_ASSERT_EQUAL_MESSAGE(f.field, f.get(*sent), f.get(*stored));
        CPPUNIT_ASSERT(attributesOf(*sent) == attributesOf(*stored));
        for (uint32_t i = 0; i < sent->getPageCount(); ++i) {
            LumbrixPageI* a = sent->getPage(i);
            LumbrixPageI* b = stored->getPage(i);
            CPPUNIT_ASSERT_EQUAL(std::string(a->getIdentificator()), std::string(b->getIdentificator()));
            CPPUNIT_ASSERT_EQUAL(std::string(a->getMimeType()), std::string(b->getMimeType()));
            CPPUNIT_ASSERT_EQUAL(a->getPageNumber(), b->getPageNumber());
            CPPUNIT_ASSERT_EQUAL(std::string(a->getOrigName()), std::string(b->getOrigName()));
        }
        const LumbrixHelloData* answer = lumbrixGetServerHello(raw);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), std::string(lumbrixHelloDataFindOption(answer, "STOREDOCUMENT")));
        CPPUNIT_ASSERT(lumbrixHelloDataFindOption(answer, "FILEATTRIBUTES") == nullptr);

        for (const char* name : {"Document.type", "Document.id", "Document.version", "Document.serverVersion"}) {
            LumbrixLocalDocument document(qmdisk::Env::Default());
            document.setType("invoice");
            document.setAttributes({{"customer", "ACME"}, {name, "evil"}});
            document.addPage("p1", "image/tiff")->setFilePath(source.file("front.tif"));
            LumbrixDocumentSendStatus* status = lumbrixDocumentSendStatusCreate(&document);
            const int32_t result = lumbrixSend(raw, &document, status);
            const char* detail = lumbrixDocumentSendStatusGetDetail(status);
            const std::string reason = detail ? detail : "";
            lumbrixDocumentSendStatusDelete(status);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, int32_t{LUMBRIX_E_REFUSED}, result);
            CPPUNIT_ASSERT_MESSAGE(name + (": " + reason),
                                   reason.find(std::string("\"") + name + "\"") != std::string::npos);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, size_t{1}, daemon.folders().size());
        }
        handle.reset();
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        const std::string printed = daemon.printed();
        size_t accepted = 0;
        for (size_t at = 0; (at = printed.find("accepted document", at)) != std::string::npos; ++at) ++accepted;
        CPPUNIT_ASSERT_EQUAL_MESSAGE(printed, size_t{1}, accepted);
        CPPUNIT_ASSERT_MESSAGE(printed, printed.find("type \"evil\"") == std::string::npos);
    }

    void testKilledWhileReceiving() {
        Daemon daemon;
        CPPUNIT_ASSERT(daemon.start());
        TempDir source;
        // Pages large enough that a kill lands in the middle of one.
        std::string page(4 << 20, '\0');
        for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>((i * 13 + i / 4093) & 0xFF);
        writeFile(source.file("page.bin"), page);
        std::atomic<int> acknowledged{0};
        std::atomic<bool> stopSending{false};
        std::thread sender([&] {
            LumbrixHandle handle = nullptr;
            if (lumbrixInit(daemon.connection().c_str(), nullptr, nullptr, nullptr, &handle) != LUMBRIX_OK) return;
            if (lumbrixSetState(handle, LUMBRIX_STATE_ACTIVE) == LUMBRIX_OK) {
                for (int n = 1; n <= 200 && !stopSending; ++n) {
                    LumbrixLocalDocument document(qmdisk::Env::Default());
                    document.setType("invoice");
                    document.setAttributes({{"n", std::to_string(n)}});
                    for (int p = 0; p < 3; ++p)
                        document.addPage("p" + std::to_string(p), "application/octet-stream")
                            ->setFilePath(source.file("page.bin"));
                    if (lumbrixSend(handle, &document, nullptr) != LUMBRIX_OK) break;
                    acknowledged = n;
                }
            }
            lumbrixClose(handle);
        });
        for (int i = 0; i < 3000 && acknowledged < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Once the spool holds part of the next document, the server dies.
        const std::string incoming = daemon.output(".incoming");
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::string> names;
            qmdisk::Env::Default()->getChildren(incoming, names);
            if (!names.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        daemon.kill();
        stopSending = true;
        sender.join();
        const int acked = acknowledged;
        CPPUNIT_ASSERT(acked >= 3);
        std::vector<std::string> leftovers;
        CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(incoming, leftovers));
        CPPUNIT_ASSERT_MESSAGE("the kill left nothing to clear", !leftovers.empty());

        CPPUNIT_ASSERT(daemon.start());
        CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(incoming, leftovers));
        CPPUNIT_ASSERT_MESSAGE("the restart left spool files", leftovers.empty());
        // Every acknowledged document is there whole; anything else visible is whole too.
        std::set<std::string> numbers;
        for (const std::string& name : daemon.folders()) {
            std::unique_ptr<LumbrixLocalDocument> stored =
                    LumbrixLocalDocument::load(qmdisk::Env::Default(), daemon.output(name));
            CPPUNIT_ASSERT_MESSAGE(name, stored != nullptr);
            CPPUNIT_ASSERT_EQUAL(uint32_t{3}, stored->getPageCount());
            for (uint32_t p = 0; p < 3; ++p)
                CPPUNIT_ASSERT_MESSAGE(name, readFile(stored->getPage(p)->getPath()) == page);
            numbers.insert(attributesOf(*stored)["n"]);
        }
        for (int n = 1; n <= acked; ++n)
            CPPUNIT_ASSERT_MESSAGE(std::to_string(n), numbers.count(std::to_string(n)) == 1);
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(Qdx2dTest);

// The document limits' memory case, a CTest test of its own: it pushes some 400 MB through qdx2d, which under
// ThreadSanitizer beside busy cores takes minutes, so that build gives it a wider limit (tests/CMakeLists.txt).
class Qdx2dDocumentLimitsTest : public Qdx2dTest {
    CPPUNIT_TEST_SUITE(Qdx2dDocumentLimitsTest);
    CPPUNIT_TEST(testDocumentLimitsBoundMemory);
    CPPUNIT_TEST_SUITE_END();
};

CPPUNIT_TEST_SUITE_REGISTRATION(Qdx2dDocumentLimitsTest);

// The power-loss table: a CTest test of its own, its output folders in memory so that a busy disk does not stretch
// its dozens of runs.
class Qdx2dPowerLossTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(Qdx2dPowerLossTest);
    CPPUNIT_TEST(testPowerLossKeepsEveryAcknowledgedDocument);
    CPPUNIT_TEST_SUITE_END();

public:
    void testPowerLossKeepsEveryAcknowledgedDocument() {
        // Three documents go out one after another, each one's pages while the one before is stored. Whenever the
        // power goes, every document that was acknowledged is in the output folder whole; whatever else shows
        // there is whole too, and no document shows twice.
        TempDir source, dir{TempDir::InMemory{}};
        std::vector<std::vector<std::string>> contents;
        for (int d = 0; d < 3; ++d) {
            std::string big(70 * 1024, '\0');
            for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + d * 13 + i / 509) & 0xFF);
            contents.push_back({big, "page two of " + std::to_string(d)});
            for (size_t p = 0; p < 2; ++p)
                writeFile(source.file(std::to_string(d) + "-" + std::to_string(p)), contents[d][p]);
        }
        // Sends the three until one fails; the numbers of those acknowledged.
        const auto send = [&](uint16_t port) {
            std::vector<int> acknowledged;
            LumbrixHandle handle = nullptr;
            const std::string connection = "server=127.0.0.1;port=" + std::to_string(port) + ";user=scanner;password=x";
            if (lumbrixInit(connection.c_str(), nullptr, nullptr, nullptr, &handle) != LUMBRIX_OK) return acknowledged;
            std::vector<std::unique_ptr<LumbrixLocalDocument>> documents;
            bool going = lumbrixSetState(handle, LUMBRIX_STATE_ACTIVE) == LUMBRIX_OK;
            for (int d = 0; d < 3 && going; ++d) {
                auto document = std::make_unique<LumbrixLocalDocument>(qmdisk::Env::Default());
                document->setType("invoice");
                document->setAttributes({{"n", std::to_string(d)}});
                for (int p = 0; p < 2; ++p)
                    document->addPage("p", "application/octet-stream")
                        ->setFilePath(source.file(std::to_string(d) + "-" + std::to_string(p)));
                lumbrixSendStart(handle, document.get(), nullptr);
                documents.push_back(std::move(document));
                if (d > 0) going = lumbrixSendFinish(handle, documents[d - 1].get()) == LUMBRIX_OK;
                if (going && d > 0) acknowledged.push_back(d - 1);
            }
            if (going && lumbrixSendFinish(handle, documents.back().get()) == LUMBRIX_OK) acknowledged.push_back(2);
            lumbrixClose(handle);
            return acknowledged;
        };
        const auto check = [&contents](const std::string& output, const std::vector<int>& acknowledged,
                                       const std::string& what) {
            std::vector<std::string> names;
            CPPUNIT_ASSERT(qmdisk::Env::Default()->getChildren(output, names));
            std::set<int> stored;
            for (const std::string& name : names) {
                if (name == qdx2d::kWorkFolder) continue;
                std::unique_ptr<LumbrixLocalDocument> document =
                    LumbrixLocalDocument::load(qmdisk::Env::Default(), qmdisk::joinPath(output, name));
                CPPUNIT_ASSERT_MESSAGE(what + ": " + name, document != nullptr);
                const int n = std::atoi(attributesOf(*document)["n"].c_str());
                CPPUNIT_ASSERT_MESSAGE(what + ": twice " + name, n >= 0 && n < 3 && stored.insert(n).second);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(what, uint32_t{2}, document->getPageCount());
                for (uint32_t p = 0; p < 2; ++p)
                    CPPUNIT_ASSERT_MESSAGE(what + ": " + name,
                                           readFile(document->getPage(p)->getPath()) == contents[n][p]);
            }
            for (const int n : acknowledged)
                CPPUNIT_ASSERT_MESSAGE(what + ": lost " + std::to_string(n), stored.count(n) == 1);
        };
        // A whole run counts the file steps; then the power goes before each one in turn.
        int steps = 0;
        {
            const std::string output = dir.file("whole");
            ServerWithoutPower server(output, 0, dir);
            const std::vector<int> acknowledged = send(server.port());
            CPPUNIT_ASSERT_EQUAL(0, server.wait(steps));
            CPPUNIT_ASSERT_EQUAL(size_t{3}, acknowledged.size());
            check(output, acknowledged, "with power");
        }
        CPPUNIT_ASSERT(steps > 20);
        for (int n = 1; n <= steps; n += zeltrova_test::kStepStride) {
            const std::string output = dir.file("run");
            const std::string what = "power lost before step " + std::to_string(n);
            ServerWithoutPower server(output, n, dir);
            const std::vector<int> acknowledged = send(server.port());
            int counted = 0;
            const int code = server.wait(counted);
            // The threads take their steps in an order of their own, so a late step may not come in every run.
            CPPUNIT_ASSERT_MESSAGE(what, code == zeltrova_test::PowerLossEnv::kPowerLost || code == 0);
            check(output, acknowledged, what);
            CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), output));
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(Qdx2dPowerLossTest);

namespace {

// The lines of text that name address as a peer (followed by its port, a blank, a bracket or the end).
size_t linesNaming(const std::string& text, const std::string& address) {
    size_t count = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        for (size_t at = text.find(address, begin); at != std::string::npos && at < end;
             at = text.find(address, at + 1)) {
            const size_t after = at + address.size();
            if (after >= end || !std::isdigit(static_cast<unsigned char>(text[after]))) {
                ++count;
                break;
            }
        }
        begin = end + 1;
    }
    return count;
}

// Polls until done is true; false when it is not within limitSeconds.
bool eventually(const std::function<bool()>& done, int limitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// qdx2d while many addresses hold every connection they may before a login.
class Qdx2dAdmissionTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(Qdx2dAdmissionTest);
    CPPUNIT_TEST(testManyAddressesDoNotLockOutALogin);
    CPPUNIT_TEST_SUITE_END();

public:
    // 40 addresses each hold as many connections that have not logged in as one address may (16), and open them
    // again as they are closed; a quarter of them send a wrong password, the rest stay silent. A client that
    // connected before all of them and sends its login only after many hundreds of theirs were closed is answered,
    // and so is docfeeder among them; the log sums their closes and refusals up per address instead of a line each.
    void testManyAddressesDoNotLockOutALogin() {
        Daemon daemon("0", " <Limits loginSeconds=\"60\"/>\n");
        CPPUNIT_ASSERT(daemon.start());
        TempDir source;
        writeOnePageFolder(source);

        std::string error;
        auto honest = lumbrix::net::Socket::connectTo("127.0.0.1", daemon.port(), 5000, error);
        CPPUNIT_ASSERT_MESSAGE(error, honest.valid());
        const size_t slots = 64;
        const std::string wrong = lumbrix_test::loginBytes("scanner", "wrong-" + kPassword);
        std::vector<std::string> addresses;
        std::vector<std::unique_ptr<zeltrova_test::Crowd>> silent, guessing;
        for (int i = 2; i <= 41; ++i) {
            addresses.push_back("127.0.0." + std::to_string(i));
            const bool guesses = i % 4 == 0;
            auto crowd = std::make_unique<zeltrova_test::Crowd>(addresses.back(), daemon.port(), guesses ? wrong : "");
            CPPUNIT_ASSERT_EQUAL(size_t{16}, crowd->hold(16));
            (guesses ? guessing : silent).push_back(std::move(crowd));
        }
        const auto closedSilent = [&] {
            size_t closed = 0;
            for (const auto& crowd : silent) closed += crowd->closedByServer();
            return closed;
        };
        // The server had to make room many times over: the honest client was the oldest of them all long since.
        CPPUNIT_ASSERT_MESSAGE(std::to_string(closedSilent()),
                               eventually([&] { return closedSilent() > 8 * slots; }, 120));
        CPPUNIT_ASSERT(honest.writeAll(lumbrix_test::loginBytes("scanner", kPassword)));
        lumbrix::net::Frame reply;
        const auto status =
            lumbrix::net::readFrame(honest, reply, std::chrono::steady_clock::now() + std::chrono::seconds(60));
        CPPUNIT_ASSERT_MESSAGE("the waiting client was closed", status == lumbrix::net::ReadStatus::Ok);
        CPPUNIT_ASSERT_EQUAL(uint32_t{0}, lumbrix::net::FrameParser(reply.payload).u32());
        // docfeeder logs in the moment it is connected.
        ChildProcess feeder;
        TempDir out;
        CPPUNIT_ASSERT(feeder.start({DOCFEEDER_PROGRAM, daemon.connection(), source.path()}, out.file("stdout"),
                                    out.file("stderr")));
        const int exit = feeder.wait(120000);
        const size_t closed = closedSilent();
        silent.clear();
        guessing.clear();
        const std::string printed = readFile(out.file("stdout")) + readFile(out.file("stderr"));
        CPPUNIT_ASSERT_EQUAL_MESSAGE(printed, 0, exit);
        CPPUNIT_ASSERT_EQUAL(size_t{1}, daemon.folders().size());
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
        // Per address: the first close, refusal and failed login at once, their summaries at the end of the minute
        // or at the stop, whatever the crowd did.
        const std::string log = daemon.printed();
        for (const std::string& address : addresses) {
            const size_t lines = linesNaming(log, address);
            CPPUNIT_ASSERT_MESSAGE(address + " named in " + std::to_string(lines) + " lines after " +
                                       std::to_string(closed) + " closes of the silent crowd",
                                   lines <= 8);
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(Qdx2dAdmissionTest);

namespace {

// count attributes with distinct 3-byte names in ascending order and empty values: the bookkeeping of each entry
// costs far more than its name and value.
std::map<std::string, std::string> tinyAttributes(size_t count) {
    std::map<std::string, std::string> attributes;
    for (size_t i = 0; i < count; ++i) {
        const std::string name = {static_cast<char>('0' + i / 4096 % 64), static_cast<char>('0' + i / 64 % 64),
                                  static_cast<char>('0' + i % 64)};
        attributes.emplace_hint(attributes.end(), name, "");
    }
    return attributes;
}

}  // namespace

// What qdx2d holds of the documents it receives, seen in its resident memory.
class Qdx2dMemoryTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(Qdx2dMemoryTest);
    CPPUNIT_TEST(testDocumentsAreChargedWhatTheyHold);
    CPPUNIT_TEST_SUITE_END();

public:
    // Documents in flight are charged what they make qdx2d hold, so that sessions that each send one stay near
    // the limit per document (256 KiB here) whatever the documents are made of: tens of thousands of tiny
    // attributes, page attributes that qdx2d does not keep, or empty pages by the hundred. An ordinary document is
    // still stored. Resident memory is watched while ten sessions hold their documents, and once they have ended.
    void testDocumentsAreChargedWhatTheyHold() {
        namespace proto = lumbrix::proto;
        using lumbrix::net::FrameBuilder;
        Daemon daemon("0", " <Limits documentAttributeBytes=\"262144\"/>\n");
        holdLittleFreedMemory(daemon);
        CPPUNIT_ASSERT(daemon.start());
        const long base = statusKb(daemon.pid(), "VmRSS");
        CPPUNIT_ASSERT(base > 0);
        const struct {
            const char* what;
            size_t sessions;
            size_t attributes;      // of the document
            uint32_t pages;
            size_t pageAttributes;  // offered on each page
            int32_t code;
            const char* reason;     // in the refusal
        } cases[] = {
            {"60000 tiny attributes", 10, 60000, 0, 0, LUMBRIX_E_REFUSED, "the document's attributes and texts"},
            {"60000 tiny page attributes on each of 2 pages", 10, 1, 2, 60000, 0, ""},
            {"1000 empty pages", 2, 1, 1000, 0, LUMBRIX_E_REFUSED, "the document's attributes and texts"},
            {"an ordinary document", 2, 200, 20, 0, 0, ""},
        };
        // KiB: far below what the documents would cost if they were held (ten sessions of 60000 attributes take
        // 67 MB in a plain build, 146 MiB under AddressSanitizer), far above the limits of ten sessions and what the
        // sanitizers keep besides: AddressSanitizer's 16 MiB of freed memory, ThreadSanitizer's shadow of every byte
        // received and of each thread (70 MiB for the page attributes here).
#ifdef __SANITIZE_THREAD__
        const long bound = 160 * 1024;
#else
        const long bound = 48 * 1024;
#endif
        size_t stored = 0;
        for (const auto& c : cases) {
            const std::map<std::string, std::string> attributes = tinyAttributes(c.attributes);
            const std::map<std::string, std::string> pageAttributes = tinyAttributes(c.pageAttributes);
            std::vector<std::unique_ptr<WireSession>> sessions;
            const uint32_t id = 2;
            for (size_t s = 0; s < c.sessions; ++s) {
                sessions.push_back(
                    std::make_unique<WireSession>(daemon.port(), std::vector<std::string>{"FILEATTRIBUTES"}));
                WireSession& session = *sessions.back();
                CPPUNIT_ASSERT(session.send(proto::kDocBegin, FrameBuilder().u32(id).str("").str("").str("")
                                                                  .str("invoice").i32(1).map(attributes).u32(c.pages)));
                for (uint32_t i = 0; i < c.pages; ++i) {
                    CPPUNIT_ASSERT(session.send(proto::kPageBegin, FrameBuilder().u32(id).str("p").str("text/plain")
                                                                       .str("p.txt").str("")
                                                                       .i32(static_cast<int32_t>(i + 1)).i32(3).i32(0)
                                                                       .map(pageAttributes)));
                    CPPUNIT_ASSERT(session.send(proto::kPageData, FrameBuilder().u32(id).str("page")));
                    CPPUNIT_ASSERT(session.send(proto::kPageEnd, FrameBuilder().u32(id)));
                }
            }
            // Frames are handled in order: once a session's ping is answered, all its document has been taken in.
            for (auto& session : sessions) {
                CPPUNIT_ASSERT(session->send(proto::kPing, FrameBuilder().u32(3)));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 0, session->reply(3).first);
            }
            const long held = statusKb(daemon.pid(), "VmRSS") - base;
            CPPUNIT_ASSERT_MESSAGE(std::string(c.what) + ": " + std::to_string(held) + " KiB more while in flight",
                                   held < bound);
            for (auto& session : sessions) {
                CPPUNIT_ASSERT(session->send(proto::kDocEnd, FrameBuilder().u32(id)));
                const auto [code, message] = session->reply(id);
                const std::string what = c.what + (": " + message);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.code, code);
                CPPUNIT_ASSERT_MESSAGE(what, message.find(c.reason) != std::string::npos);
                stored += code == 0 ? 1 : 0;
            }
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, stored, daemon.folders().size());
        }
        // Once every session has ended, what the documents took is given back (the threads end on their own).
        long after = 0;
        const bool givenBack = eventually([&] { return (after = statusKb(daemon.pid(), "VmRSS") - base) < bound; }, 60);
        CPPUNIT_ASSERT_MESSAGE(std::to_string(after) + " KiB more after the sessions", givenBack);
        CPPUNIT_ASSERT_EQUAL(0, daemon.stop());
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(Qdx2dMemoryTest);
