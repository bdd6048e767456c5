// The QDX2 module against the local test server: connecting, logins, configurations, functions, routed objects.
#include <cppunit/extensions/HelperMacros.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Env.h"
#include "Lumbrix.h"
#include "TestSettings.h"
#include "qmdisk.h"

namespace {

// What one connection's event callback saw.
struct Events {
    // Guards the plain fields. The counters are atomic so that a test can poll them in waitFor
    // without the lock; it takes the lock before it reads the other fields.
    std::mutex mutex;
    std::atomic<int> functionResponses{0};
    int32_t functionError = 0;
    std::atomic<int> objects{0};
    std::string objectId, objectType, objectSender, objectRecipient, objectBody;
    std::atomic<int> authorizationResponses{0};
    uint32_t lastAuthorization = 0;

    // The context must be the Events object itself, which is what connect and testWrongPassword
    // hand to init beside this function. It has to outlive the calls made with it.
    static int32_t callback(LumbrixHandle, int32_t type, void* data, void* context) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (type == LUMBRIX_EVENT_FUNCTION_RESPONSE) {
            self->functionError = static_cast<LumbrixFunctionResponse*>(data)->errorCode;
            // The counter goes up after the error code is stored. A test that sees the new count
            // and then takes the mutex finds the matching code.
            ++self->functionResponses;
        } else if (type == LUMBRIX_EVENT_OBJECT_RECEIVED) {
            const auto* object = static_cast<const LumbrixRoutedObject*>(data);
            self->objectId = lumbrixRoutedObjectGetMessageId(object);
            self->objectType = lumbrixRoutedObjectGetType(object);
            self->objectSender = lumbrixRoutedObjectGetSender(object);
            self->objectRecipient = lumbrixRoutedObjectGetRecipient(object);
            uint32_t size = 0;
            const void* body = lumbrixRoutedObjectGetBody(object, &size);
            // Copied by size, not up to a terminator, so a body may hold zero bytes.
            self->objectBody.assign(static_cast<const char*>(body), size);
            ++self->objects;
        } else if (type == LUMBRIX_EVENT_AUTHORIZATION_RESPONSE) {
            self->lastAuthorization = static_cast<LumbrixAuthorizationResponse*>(data)->response;
            ++self->authorizationResponses;
        } else if (type == LUMBRIX_EVENT_DOCUMENT_SET_SENT || type == LUMBRIX_EVENT_DOCUMENT_SET_FAILED) {
            // Of the event data handled here, only the document set result is deleted by the
            // callback; the rest is just read.
            lumbrixDocumentSetResultDelete(static_cast<LumbrixDocumentSetResult*>(data));
        }
        return 0;
    }
};

}  // namespace

// Each test runs real connections over loopback. setUp supplies the module and the hello data,
// startServer and connect add a server and logged-in handles, and tearDown takes them down in
// reverse. Assertions throw and leave a test midway, so whatever must be released belongs in a
// member that tearDown knows.
class TestQdx2 : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestQdx2);
    CPPUNIT_TEST(testInit);
    CPPUNIT_TEST(testInitServer);
    CPPUNIT_TEST(testConnect);
    CPPUNIT_TEST(testConnect2);
    CPPUNIT_TEST(testConnect3);
    CPPUNIT_TEST(testWrongPassword);
    CPPUNIT_TEST(testRequestConfig);
    CPPUNIT_TEST(testRequestConfig2);
    CPPUNIT_TEST(testFunctionCall);
    CPPUNIT_TEST(testRouteObject);
    CPPUNIT_TEST_SUITE_END();

public:
    // No server is started here, because testInit needs a port without a listener and the other
    // tests choose their own login rules.
    void setUp() override {
        CPPUNIT_ASSERT_EQUAL(0, lumbrixModulesInit(nullptr));
        module_ = lumbrixModulesGet(LUMBRIX_MODULE_QDX2);
        CPPUNIT_ASSERT(module_ != nullptr);
        hello_ = lumbrixHelloDataCreate("test", "1.0");
        lumbrixHelloDataAddOption(hello_, "STOREDOCUMENT", "1");
    }

    // Handles are closed through module_ while the registry is still loaded, and before the server
    // they are connected to is deleted. The hello data and the registry go after both.
    void tearDown() override {
        for (LumbrixHandle handle : handles_) module_->close(handle);
        handles_.clear();
        if (server_) CPPUNIT_ASSERT_EQUAL(0, lumbrixServerDelete(server_));
        server_ = nullptr;
        lumbrixHelloDataDelete(hello_);
        lumbrixModulesDestroy();
        configFile_.clear();
    }

    // Covers a null string, a string without keys, a port that is not a number and a port without
    // a listener. Each must give a positive code, and the handle must still be null after all
    // four.
    void testInit() {
        LumbrixHandle handle = nullptr;
        CPPUNIT_ASSERT(module_->init(nullptr, hello_, nullptr, nullptr, &handle) > 0);
        CPPUNIT_ASSERT(module_->init("no keys here", hello_, nullptr, nullptr, &handle) > 0);
        CPPUNIT_ASSERT(module_->init("server=127.0.0.1;port=not-a-port;user=x", hello_, nullptr, nullptr, &handle) > 0);
        // Nothing listens on the test port yet.
        CPPUNIT_ASSERT(module_->init(lumbrix_test::connectionString(lumbrix_test::firstLogin()).c_str(), hello_,
                                     nullptr, nullptr, &handle) > 0);
        CPPUNIT_ASSERT(handle == nullptr);
    }

    // The server is held in a local, so the test deletes it itself; tearDown only sees server_,
    // which stays null here.
    void testInitServer() {
        LumbrixServer* server = nullptr;
        CPPUNIT_ASSERT_EQUAL(0, lumbrix_test::createServer(lumbrix_test::serverConfig(acceptAll), &server));
        // The configured port, or one that the system picked.
        const uint16_t port = lumbrixServerGetPort(server);
        // With LUMBRIX_TEST_PORT set to 0 any nonzero port passes; with 7723 the server must
        // report exactly 7723.
        CPPUNIT_ASSERT(lumbrix_test::testPort() == 0 ? port != 0 : port == lumbrix_test::testPort());
        CPPUNIT_ASSERT_EQUAL(0, lumbrixServerDelete(server));
    }

    // The hello data is optional: the first login sends it, the second passes null. Both
    // connections stay open together until tearDown.
    void testConnect() {
        startServer();
        CPPUNIT_ASSERT(connect(lumbrix_test::firstLogin(), hello_) != nullptr);
        CPPUNIT_ASSERT(connect(lumbrix_test::secondLogin(), nullptr) != nullptr);
    }

    void testConnect2() {
        startServer();
        LumbrixHandle handle = connect(lumbrix_test::firstLogin(), nullptr);
        CPPUNIT_ASSERT(handle != nullptr);
        CPPUNIT_ASSERT_EQUAL(0, module_->setState(handle, LUMBRIX_STATE_ACTIVE));
        CPPUNIT_ASSERT_EQUAL(0, module_->setState(handle, LUMBRIX_STATE_INACTIVE));
    }

    void testConnect3() {
        startServer();
        // The option has to be in the hello data before connect, since that call passes it to
        // init. The server's answer must then carry the same option with the value 1.
        lumbrixHelloDataAddOption(hello_, "FILEATTRIBUTES", "1");
        LumbrixHandle handle = connect(lumbrix_test::firstLogin(), hello_);
        CPPUNIT_ASSERT(handle != nullptr);
        const LumbrixHelloData* answer = lumbrixGetServerHello(handle);
        CPPUNIT_ASSERT(std::string(lumbrixHelloDataGetSystem(answer)) != "");
        CPPUNIT_ASSERT(std::string(lumbrixHelloDataGetVersion(answer)) != "");
        const char* option = lumbrixHelloDataFindOption(answer, "FILEATTRIBUTES");
        CPPUNIT_ASSERT(option != nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("1"), std::string(option));
    }

    void testWrongPassword() {
        // The server refuses the first login whatever its password; the second only with a wrong password.
        startServer([](const std::string& user) { return user != lumbrix_test::firstLogin(); });
        Events events;
        LumbrixHandle handle = nullptr;
        const std::string refused = lumbrix_test::connectionString(lumbrix_test::firstLogin());
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH},
                             module_->init(refused.c_str(), hello_, &Events::callback, &events, &handle));
        CPPUNIT_ASSERT(handle == nullptr);
        // Checked without waiting: the response event must have reached the callback by the time
        // init returns.
        CPPUNIT_ASSERT_EQUAL(1, events.authorizationResponses.load());
        CPPUNIT_ASSERT(events.lastAuthorization != 0);

        // Built by hand because connectionString puts in the right password. The login itself is
        // one the server accepts, so only the added x can cause the refusal.
        const std::string wrong = "server=127.0.0.1;port=" + std::to_string(lumbrix_test::serverPort()) + ";user=" +
                                  lumbrix_test::secondLogin() + ";password=" + lumbrix_test::password() + "x";
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_E_AUTH}, module_->init(wrong.c_str(), hello_, nullptr, nullptr, &handle));
        // The same login with the right password must still get in after two refusals.
        CPPUNIT_ASSERT(connect(lumbrix_test::secondLogin(), hello_) != nullptr);
    }

    // The name asked for is the one startServer registers, so the file must end up with exactly
    // that text. Two failures follow: a target that cannot be written and a name the server does
    // not have.
    void testRequestConfig() {
        startServer();
        LumbrixHandle handle = connect(lumbrix_test::firstLogin(), hello_);
        CPPUNIT_ASSERT(qmdisk::createTempFile(qmdisk::Env::Default(), "reqconfig", ".cfg", configFile_));
        CPPUNIT_ASSERT_EQUAL(0, module_->requestConfig(handle, "config", configFile_.getPath().c_str()));
        CPPUNIT_ASSERT_EQUAL(std::string("ContentOfConfig"), readFile(configFile_.getPath()));

        // Puts the target in a directory that does not exist: for a temporary file a.cfg the path
        // becomes a.cfg.missing/config.cfg.
        const std::string unusable = configFile_.getPath() + ".missing/config.cfg";
        CPPUNIT_ASSERT(module_->requestConfig(handle, "config", unusable.c_str()) != 0);
        // The path is the one that worked before, so the failure comes from the name alone.
        CPPUNIT_ASSERT(module_->requestConfig(handle, "no such config", configFile_.getPath().c_str()) != 0);
    }

    void testRequestConfig2() {
        startServer();
        LumbrixHandle handle = connect(lumbrix_test::firstLogin(), hello_);
        CPPUNIT_ASSERT(qmdisk::createTempFile(qmdisk::Env::Default(), "reqconfig", ".cfg", configFile_));
        // Asked twice: the second answer comes from the cache and must be just as whole.
        for (int round = 0; round < 2; ++round) {
            char hash[LUMBRIX_HASH_TEXT_SIZE] = {};
            // Empties the file before each round. Otherwise the text left by round 0 would satisfy
            // round 1 even if the cached answer wrote nothing.
            qmdisk::writeStringToFile(qmdisk::Env::Default(), "", configFile_.getPath());
            CPPUNIT_ASSERT_EQUAL(0, module_->requestConfig2(handle, "config", configFile_.getPath().c_str(), "md5",
                                                            hash, sizeof(hash)));
            CPPUNIT_ASSERT_EQUAL(std::string("ContentOfConfig"), readFile(configFile_.getPath()));
            // The digest comes back as text, 32 lowercase hex digits for md5, and must be the same
            // whether or not the answer was cached.
            CPPUNIT_ASSERT_EQUAL(std::string("4c773321b7b20421460b7838a50874c4"), std::string(hash));
        }
        char hash[LUMBRIX_HASH_TEXT_SIZE] = {};
        // An unknown hash name has to be reported as an error, even though the configuration
        // exists and was just delivered.
        CPPUNIT_ASSERT(module_->requestConfig2(handle, "config", configFile_.getPath().c_str(), "sha0", hash,
                                               sizeof(hash)) != 0);
        CPPUNIT_ASSERT_EQUAL(0, module_->cleanCache(handle));
    }

    // The call itself returns 0 because it was sent; the failure arrives later as an event.
    // startServer registers a configuration but no function, so the response must carry a nonzero
    // error.
    void testFunctionCall() {
        startServer();
        Events events;
        LumbrixHandle handle = connect(lumbrix_test::firstLogin(), hello_, &events);
        uint32_t callId = 0;
        CPPUNIT_ASSERT_EQUAL(0, lumbrixCallFunction(handle, "myFunction", "data", 4, &callId));
        CPPUNIT_ASSERT(lumbrix_test::waitFor([&] { return events.functionResponses > 0; }));
        // The callback raises the counter while it holds this mutex, so taking it here waits until
        // the callback is through.
        std::lock_guard<std::mutex> lock(events.mutex);
        CPPUNIT_ASSERT(events.functionError != 0);
    }

    // Sends one object from the first login to the second and compares what the recipient's
    // callback recorded with what was sent. The sender is never named when the object is built,
    // yet it must arrive as the login of the sending connection.
    void testRouteObject() {
        startServer();
        Events sender, recipient;
        LumbrixHandle from = connect(lumbrix_test::firstLogin(), hello_, &sender);
        CPPUNIT_ASSERT(connect(lumbrix_test::secondLogin(), hello_, &recipient) != nullptr);
        LumbrixReader* body = lumbrixMemoryReaderCreate("\x01\x02\x03\x04", 4, LUMBRIX_READER_DELETE_ON_CLOSE);
        LumbrixRoutedObject* object =
            lumbrixRoutedObjectCreate("msg_1", "type_1", lumbrix_test::secondLogin().c_str(), body);
        // The test closes its reader before the object is pushed, so the object must be able to
        // deliver the body without it.
        lumbrixReaderClose(body);
        CPPUNIT_ASSERT(object != nullptr);
        // The result is kept and asserted only after the object is deleted; an assertion on this
        // line would throw past the delete.
        const int32_t code = module_->pushObject(from, object);
        lumbrixRoutedObjectDelete(object);
        CPPUNIT_ASSERT_EQUAL(0, code);
        CPPUNIT_ASSERT(lumbrix_test::waitFor([&] { return recipient.objects > 0; }));
        std::lock_guard<std::mutex> lock(recipient.mutex);
        CPPUNIT_ASSERT_EQUAL(std::string("msg_1"), recipient.objectId);
        CPPUNIT_ASSERT_EQUAL(std::string("type_1"), recipient.objectType);
        // Compared without printing them: the test logins appear in no output.
        CPPUNIT_ASSERT(lumbrix_test::firstLogin() == recipient.objectSender);
        CPPUNIT_ASSERT(lumbrix_test::secondLogin() == recipient.objectRecipient);
        CPPUNIT_ASSERT_EQUAL(std::string("\x01\x02\x03\x04"), recipient.objectBody);
        // Routing must not echo the object back to the connection that pushed it.
        CPPUNIT_ASSERT_EQUAL(0, sender.objects.load());
    }

private:
    static bool acceptAll(const std::string&) { return true; }

    // The accept function judges the user name only; serverConfig adds the password check. Call
    // this before connect, which takes its port from the server created here.
    void startServer(std::function<bool(const std::string&)> accept = acceptAll) {
        CPPUNIT_ASSERT_EQUAL(0, lumbrix_test::createServer(lumbrix_test::serverConfig(std::move(accept)), &server_));
        // 15 is the length of ContentOfConfig without a terminator, and must change along with the
        // text.
        lumbrixServerAddContent(server_, LumbrixContentKind::Config, "config", "ContentOfConfig", 15);
    }

    // Logs in with the right password and fails the test on any error, so callers get a handle
    // from a successful init. The handle is recorded for tearDown to close; a test that closed it
    // too would close it twice. Without events, both callback and context are null.
    LumbrixHandle connect(const std::string& user, const LumbrixHelloData* hello, Events* events = nullptr) {
        LumbrixHandle handle = nullptr;
        const std::string connection = lumbrix_test::connectionString(user);
        const int32_t code = module_->init(connection.c_str(), hello, events ? &Events::callback : nullptr, events,
                                           &handle);
        CPPUNIT_ASSERT_EQUAL(0, code);
        handles_.push_back(handle);
        return handle;
    }

    static std::string readFile(const std::string& path) {
        std::string content;
        // An unreadable file fails the test here instead of passing for an empty one.
        CPPUNIT_ASSERT(qmdisk::readFileToString(qmdisk::Env::Default(), path, content));
        return content;
    }

    const LumbrixModule* module_ = nullptr;
    LumbrixHelloData* hello_ = nullptr;
    // Null unless startServer ran, which is how tearDown knows whether there is a server to
    // delete.
    LumbrixServer* server_ = nullptr;
    std::vector<LumbrixHandle> handles_;
    qmdisk::AutoDeleteFile configFile_;
};

CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestQdx2, "All Tests");
