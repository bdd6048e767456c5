// The export's own socket among the process's others: it alone gets the send limit and the cancel's shutdown,
// also when its descriptor number was another socket's a moment before or another connection to the same service
// opens while it connects; when it cannot be told apart, the connection says so and touches no socket.
// Answers that never end, in size or in time, end the request with a reason that names the service.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <future>
#include <mutex>

#include "HostileScanService.h"
#include "ScanTestSupport.h"
#include "ScanWSConnection.h"
#include "TempDir.h"

using scan_test::FakeScanService;
using scan_test::HostileScanService;
using ZeltrovaSockets::SocketId;

namespace {

// The process's sockets as the connection sees them. Between its first look (as the session starts connecting)
// and its second (once connected) the test's action changes them; limits and shutdowns are recorded.
class HookedSockets : public ZeltrovaSockets::TableWrapper {
public:
    HookedSockets() : TableWrapper(ZeltrovaSockets::Table::Default()) {}

    bool connectedTo(const std::string& rawAddress, int port, std::vector<SocketId>& found) override {
        if (unreadable) return false;
        const bool ok = TableWrapper::connectedTo(rawAddress, port, found);
        if (++looks == 1 && betweenLooks) betweenLooks();
        return ok;
    }
    bool limitSends(const SocketId& id, std::chrono::milliseconds limit) override {
        record(limited, id);
        return TableWrapper::limitSends(id, limit);
    }
    bool shutdownBoth(const SocketId& id) override {
        record(shut, id);
        return TableWrapper::shutdownBoth(id);
    }

    std::function<void()> betweenLooks;
    bool unreadable = false;
    int looks = 0;
    std::mutex mutex;  // guards limited and shut: a cancel comes from another thread
    std::vector<SocketId> limited, shut;

private:
    void record(std::vector<SocketId>& calls, const SocketId& id) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(id);
    }
};

SocketId idOf(int fd, int port) {
    std::vector<SocketId> all;
    SocketId id;
    id.fd = fd;
    CPPUNIT_ASSERT(ZeltrovaSockets::Table::Default()->connectedTo(std::string("\x7f\0\0\x01", 4), port, all));
    for (const SocketId& s : all) {
        if (s.fd == fd) return s;
    }
    CPPUNIT_FAIL("the test's own connection is not in the socket table");
    return id;
}

bool touched(const std::vector<SocketId>& calls, const SocketId& other) {
    for (const SocketId& id : calls) {
        if (id.sameSocket(other)) return true;
    }
    return false;
}

}  // namespace

class ScanWSConnectionTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ScanWSConnectionTest);
    CPPUNIT_TEST(onlyItsOwnSocketIsLimitedAndShutDown);
    CPPUNIT_TEST(hostileAnswersEndWithinTheirBounds);
    CPPUNIT_TEST_SUITE_END();

public:
    void onlyItsOwnSocketIsLimitedAndShutDown() {
        enum Other { kNone, kOpenBefore, kOpensMeanwhile };
        const struct {
            const char* name;
            bool reuseClosedNumber;  // a socket to the service closes while the session connects; its number is free
            Other other;             // another connection to the service that stays open
            bool unreadable;         // the socket table cannot be read
            bool toldApart;          // the session's socket is known: limited, and the cancel cuts the request
        } cases[] = {
            {"its number was another socket's", true, kNone, false, true},
            {"another connection was open before", false, kOpenBefore, false, true},
            {"another connection opens meanwhile, on a reused number", true, kOpensMeanwhile, false, false},
            {"socket table unreadable", false, kNone, true, false},
        };
        for (const auto& c : cases) {
            FakeScanService& service = FakeScanService::shared();
            HookedSockets sockets;
            sockets.unreadable = c.unreadable;
            int closing = c.reuseClosedNumber ? scan_test::openConnection(service.port()) : -1;
            const int closedNumber = closing;
            int other = c.other == kOpenBefore ? scan_test::openConnection(service.port()) : -1;
            std::vector<int> fillers;
            sockets.betweenLooks = [&] {
                if (c.other == kOpensMeanwhile) other = scan_test::openConnection(service.port());
                if (closing >= 0) fillers = scan_test::closeAsLowestFree(closing);
                closing = -1;
            };
            zeltrova_test::TempDir dir;
            qmutils::DailyLogger logFile(qmdisk::Env::Default());
            CPPUNIT_ASSERT(logFile.init_logger(2, dir.file("log-"), ".log"));
            qmutils::LogFormater log(&logFile);

            ScanWSServiceConfig config("Test", "127.0.0.1", service.port(), "/", false);
            ScanWSConnection connection(config, std::chrono::seconds(30), std::chrono::seconds(0), &sockets, &log);
            ZeltrovaException ex;
            CPPUNIT_ASSERT(connection.open(ex));
            service.hold();
            auto request = std::async(std::launch::async, [&] {
                DovrastSendSendStatus status("H-1");
                ZeltrovaException requestEx;
                return connection.sendXmlCommand(status, requestEx);
            });
            CPPUNIT_ASSERT_MESSAGE(c.name, service.waitUntilHeld());
            connection.cancel();
            const bool otherShutDown = other >= 0 && scan_test::isShutDown(other);
            const bool otherLimited = other >= 0 && scan_test::hasSendLimit(other);
            const SocketId otherId = other >= 0 ? idOf(other, service.port()) : SocketId();
            service.release();
            const bool answered = request.get();
            for (int fd : fillers) scan_test::closeConnection(fd);
            if (other >= 0) scan_test::closeConnection(other);
            std::string logText;  // stays empty when nothing was logged
            qmdisk::readFileToString(qmdisk::Env::Default(), logFile.currentPath(), logText);

            std::lock_guard<std::mutex> lock(sockets.mutex);
            CPPUNIT_ASSERT_MESSAGE(c.name, !otherShutDown);
            CPPUNIT_ASSERT_MESSAGE(c.name, !otherLimited);
            if (other >= 0) {
                CPPUNIT_ASSERT_MESSAGE(c.name, !touched(sockets.limited, otherId));
                CPPUNIT_ASSERT_MESSAGE(c.name, !touched(sockets.shut, otherId));
            }
            if (c.toldApart) {
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, size_t(1), sockets.limited.size());
                if (c.reuseClosedNumber) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, closedNumber, sockets.limited[0].fd);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, size_t(1), sockets.shut.size());
                CPPUNIT_ASSERT_MESSAGE(c.name, sockets.shut[0].sameSocket(sockets.limited[0]));
                CPPUNIT_ASSERT_MESSAGE(c.name, !answered);  // the cancel ended the request in flight
                CPPUNIT_ASSERT_MESSAGE(c.name + logText, logText.find("cannot tell") == std::string::npos);
            } else {
                CPPUNIT_ASSERT_MESSAGE(c.name, sockets.limited.empty());
                CPPUNIT_ASSERT_MESSAGE(c.name, sockets.shut.empty());
                CPPUNIT_ASSERT_MESSAGE(c.name + logText,
                                       logText.find("cannot tell its socket apart") != std::string::npos);
            }
        }
    }

    // Each hostile answer, to an XML command and to a multipart one, ends the request at its bound: a size cap
    // (1 MiB for a success, 64 KiB for any other status) or the answer's deadline, made 1 s here. The read limit
    // is long, so that only those bounds can end it; the service ends an answer itself only after 20 s.
    void hostileAnswersEndWithinTheirBounds() {
        using Answer = HostileScanService::Answer;
        const struct {
            const char* name;
            Answer answer;
            bool timed;          // ended by the deadline, not by a size cap
            const char* reason;  // after the service's name
        } cases[] = {
            {"error status with an endless body", Answer::EndlessErrorBody, false,
             " answered with status 500 and more than 65536 bytes"},
            {"error status with a huge Content-Length", Answer::HugeErrorLength, false,
             " answered with status 503 and more than 65536 bytes"},
            {"success over the cap", Answer::OversizedSuccess, false,
             " answered with status 200 and more than 1048576 bytes"},
            {"success dripped", Answer::DrippedSuccess, true, " did not answer within 1 s of the request"},
            {"headers dripped", Answer::DrippedHeaders, true, " did not answer within 1 s of the request"},
        };
        zeltrova_test::TempDir dir;
        zeltrova_test::writeFile(dir.file("upload.zip"), std::string(3000, 'z'));
        for (const auto& c : cases) {
            for (const bool multipart : {false, true}) {
                const std::string name = std::string(c.name) + (multipart ? ", multipart" : ", XML");
                HostileScanService service(c.answer);
                ScanWSServiceConfig config("Hostile", "127.0.0.1", service.port(), "/", false);
                ScanWSConnection connection(config, std::chrono::seconds(30),
                                            std::chrono::seconds(c.timed ? 1 : 60));
                ZeltrovaException ex;
                CPPUNIT_ASSERT(connection.open(ex));
                bool ok;
                if (multipart) {
                    DovrastSendSendAllBatch command("u", "", "", qmdisk::Env::Default(), dir.file("upload.zip"), 3000,
                                                    nullptr);
                    ok = connection.sendMultipart(command, nullptr, ex);
                } else {
                    DovrastSendSendStatus command("H-1");
                    ok = connection.sendXmlCommand(command, ex);
                }
                CPPUNIT_ASSERT_MESSAGE(name, !ok);
                CPPUNIT_ASSERT_MESSAGE(name, !service.outlasted());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, size_t(1), service.requests());
                const std::vector<std::string> messages = ex.messages();
                CPPUNIT_ASSERT_MESSAGE(ex.format(), messages.size() >= 2);
                const std::string serviceName =
                    "The scan web service \"Hostile\" at 127.0.0.1:" + std::to_string(service.port());
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name, serviceName + c.reason, messages[messages.size() - 2]);
                CPPUNIT_ASSERT_EQUAL_MESSAGE(name,
                                             std::string(multipart ? "Cannot dispatch request, check network "
                                                                     "connection or if server is running."
                                                                   : "Cannot dispatch request"),
                                             messages.back());
            }
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ScanWSConnectionTest);
