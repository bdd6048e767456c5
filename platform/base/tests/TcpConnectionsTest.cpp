// One of this process's TCP connections found by its local port and its peer: what waits on it, and its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cppunit/extensions/HelperMacros.h>

#include <optional>
#include <string>

#include "TcpConnections.h"

namespace {

// A socket descriptor closed when it goes.
struct Fd {
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int fd;
};

uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    CPPUNIT_ASSERT(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    return ntohs(address.sin_port);
}

// Reads until the end of the stream.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

}  // namespace

class TcpConnectionsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TcpConnectionsTest);
    CPPUNIT_TEST(findsAndEndsTheNamedConnectionOnly);
    CPPUNIT_TEST_SUITE_END();

public:
    void findsAndEndsTheNamedConnectionOnly() {
        Fd listener(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        CPPUNIT_ASSERT(bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        CPPUNIT_ASSERT(listen(listener.fd, 4) == 0);
        const uint16_t port = localPort(listener.fd);
        address.sin_port = htons(port);
        Fd firstClient(socket(AF_INET, SOCK_STREAM, 0)), secondClient(socket(AF_INET, SOCK_STREAM, 0));
        for (int fd : {firstClient.fd, secondClient.fd}) {
            CPPUNIT_ASSERT(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        }
        Fd first(accept(listener.fd, nullptr, nullptr)), second(accept(listener.fd, nullptr, nullptr));
        CPPUNIT_ASSERT(send(firstClient.fd, "unread", 6, 0) == 6);

        // Neither the wrong peer port, nor the wrong local port, nor another address names a connection.
        const uint16_t firstPort = localPort(firstClient.fd);
        qmdisk::Env* env = qmdisk::Env::Default();
        CPPUNIT_ASSERT(qmbase::TcpConnection::canFind(env));
        CPPUNIT_ASSERT(!qmbase::TcpConnection::find(env, port, "127.0.0.1", 1));
        CPPUNIT_ASSERT(!qmbase::TcpConnection::find(env, static_cast<uint16_t>(port + 1), "127.0.0.1", firstPort));
        CPPUNIT_ASSERT(!qmbase::TcpConnection::find(env, port, "127.0.0.2", firstPort));
        CPPUNIT_ASSERT(!qmbase::TcpConnection::find(env, port, "not an address", firstPort));

        const std::optional<qmbase::TcpConnection> found =
            qmbase::TcpConnection::find(env, port, "127.0.0.1", firstPort);
        CPPUNIT_ASSERT(found);
        // What the client sent waits there, unread.
        CPPUNIT_ASSERT_EQUAL(size_t(6), found->bytesWaiting());
        found->end("goodbye");
        // The client gets the farewell and then the end; the server's side reads its end at once.
        CPPUNIT_ASSERT_EQUAL(std::string("goodbye"), readToEnd(firstClient.fd));
        char c;
        CPPUNIT_ASSERT_EQUAL(ssize_t{0}, recv(first.fd, &c, 1, 0));
        // The other connection goes on.
        CPPUNIT_ASSERT(send(second.fd, "x", 1, 0) == 1);
        CPPUNIT_ASSERT_EQUAL(ssize_t{1}, recv(secondClient.fd, &c, 1, 0));
        CPPUNIT_ASSERT_EQUAL('x', c);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TcpConnectionsTest);
