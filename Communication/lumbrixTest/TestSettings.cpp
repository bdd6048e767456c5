/*
 * Supplies the tests with logins, a password, a port and a server setup that agree with each
 * other. Values come from environment variables or from defaults, and the password is random when
 * none is set. createServer remembers the port it got, and connectionString uses that port, so a
 * server must be created before strings meant for it are built.
 */
#include "TestSettings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "ZeltrovaString.h"

namespace lumbrix_test {

namespace {

// A variable that is set but empty counts as unset.
std::string setting(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string randomPassword() {
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device random;
    // The array size includes the terminator and the bounds are inclusive, hence minus 2: 57
    // characters give a size of 58 and indexes 0 to 56.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string text;
    for (int i = 0; i < 24; ++i) text.push_back(kAlphabet[pick(random)]);
    return text;
}

}  // namespace

uint16_t testPort() {
    long long port = 0;
    const Zeltrova::u8string text(setting("LUMBRIX_TEST_PORT", "7723"));
    // 0 is valid and lets the system choose; text such as "abc" or 70000 falls back to 7723.
    return text.toIntStrict(port) && port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : 7723;
}

namespace {

// 0 until a server has started. It keeps the port after that server is deleted.
std::atomic<uint16_t> lastServerPort{0};

// A loopback port that the system hands out as free; nothing listens on it once this returns. 0 when none.
uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    // The port in the address is still 0, so bind picks a free one and getsockname reads it back.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

int32_t createServer(const LumbrixServerConfig& config, LumbrixServer** server) {
    const int32_t code = lumbrixServerCreate(config, server);
    if (code == 0) lastServerPort = lumbrixServerGetPort(*server);
    return code;
}

uint16_t serverPort() {
    if (lastServerPort != 0) return lastServerPort;
    if (testPort() != 0) return testPort();
    // Looked up once, so repeated calls name the same port.
    static const uint16_t unused = unusedPort();
    return unused;
}

const std::string& firstLogin() {
    static const std::string login = setting("LUMBRIX_TEST_USER1", "qdxtest1");
    return login;
}

const std::string& secondLogin() {
    static const std::string login = setting("LUMBRIX_TEST_USER2", "qdxtest2");
    return login;
}

const std::string& password() {
    // Fixed on first use: the server's check and the connection strings must see one password,
    // even a random one.
    static const std::string secret = setting("LUMBRIX_TEST_PASSWORD", randomPassword());
    return secret;
}

std::string connectionString(const std::string& user, const std::string& extra) {
    std::string text = "server=127.0.0.1;port=" + std::to_string(serverPort()) + ";user=" + user +
                       ";password=" + password();
    if (!extra.empty()) text += ";" + extra;
    return text;
}

LumbrixServerConfig serverConfig(std::function<bool(const std::string& user)> accept) {
    LumbrixServerConfig config;
    config.address = "127.0.0.1";
    config.env = qmdisk::Env::Default();
    config.port = testPort();
    config.authorize = [accept = std::move(accept)](LumbrixAuthorizationRequest* request) {
        const char* user = lumbrixAuthorizationRequestGetUser(request);
        const char* given = lumbrixAuthorizationRequestGetPassword(request);
        // The login passes only if no error is set, so the name must be accepted and the password
        // must match.
        if (!user || !accept(user) || !lumbrixPasswordEquals(given, password().c_str()))
            lumbrixAuthorizationRequestSetError(request, 1, "login refused");
    };
    return config;
}

bool waitFor(const std::function<bool()>& done, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look after the final sleep; with 0 tries this is the only one.
    return done();
}

}  // namespace lumbrix_test
