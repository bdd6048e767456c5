// Web users from the configuration, login checks and web sessions.
#include <cppunit/extensions/HelperMacros.h>
#include <crypt.h>

#include <memory>
#include <set>

#include "Users.h"
#include "qmxml.h"

using ZeltrovaServer::SessionLimits;
using ZeltrovaServer::Users;

namespace {

// Reads "<Users>...</Users>" text; the reading's result.
bool readUsers(Users& users, const std::string& xml, ZeltrovaException& ex) {
    qmxml::XMLDocPtr document;
    CPPUNIT_ASSERT(document.loadBuffer(xml.data(), xml.size()));
    return users.read(document.getRootElement(), ex);
}

// Gives users the one user "admin".
void addAdmin(Users& users) {
    ZeltrovaException ex;
    CPPUNIT_ASSERT(readUsers(users, R"(<Users><User name="admin" password="x"/></Users>)", ex));
}

std::string hashOf(const std::string& password) {
    crypt_data data{};
    const char* salt = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
    CPPUNIT_ASSERT(salt);
    const char* hash = crypt_r(password.c_str(), salt, &data);
    CPPUNIT_ASSERT(hash && hash[0] == '$');
    return hash;
}

// An environment without a random source.
class NoRandomEnv : public qmdisk::EnvWrapper {
public:
    NoRandomEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    std::unique_ptr<qmdisk::SequentialFile> newSequentialFile(const std::string&) override { return nullptr; }
};

}  // namespace

class UsersTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(UsersTest);
    CPPUNIT_TEST(badOrRepeatedUserEndsTheReading);
    CPPUNIT_TEST(loginComparesNamesAndPasswordsExactly);
    CPPUNIT_TEST(sessionsAreSeparateAndEnd);
    CPPUNIT_TEST(idleSessionsExpire);
    CPPUNIT_TEST(sessionCountIsLimited);
    CPPUNIT_TEST(noRandomSourceNoSession);
    CPPUNIT_TEST(constantTimeComparison);
    CPPUNIT_TEST(failedLoginsAreSlowedByTheThrottle);
    CPPUNIT_TEST_SUITE_END();

public:
    void badOrRepeatedUserEndsTheReading() {
        struct Case {
            const char* xml;
            bool result;
            std::set<std::string> known;
            std::vector<std::string> messages;
        };
        const Case cases[] = {
            {R"(<Users><User name="a" password="1"/><User name="b"/><User name="c" password="3"/></Users>)",
             false,
             {"a"},
             {"Missing password", "Failed to read user"}},
            {R"(<Users><User name="a" password="1"/><User name="a" password="2"/><User name="c" password="3"/></Users>)",
             false,
             {"a"},
             {"User already exist"}},
            {R"(<Users><User password="1"/><User name="b" password="2"/></Users>)",
             false,
             {},
             {"Missing user name", "Failed to read user"}},
            {R"(<Users><User name="a" password=""/></Users>)", false, {}, {"Missing password", "Failed to read user"}},
            {R"(<Users><Other name="x" password="1"/><User name="a" passwordHash="$6$x$y"/></Users>)", true, {"a"}, {}},
        };
        for (const Case& c : cases) {
            Users users;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.xml, c.result, readUsers(users, c.xml, ex));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.xml, c.known.size(), users.size());
            for (const std::string& name : c.known) CPPUNIT_ASSERT_MESSAGE(c.xml, users.findUser(name));
            CPPUNIT_ASSERT_MESSAGE(c.xml, c.messages == ex.messages());
        }
        // Several Users elements add up; a name of an earlier element is still a repeat.
        Users users;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(readUsers(users, R"(<Users><User name="a" password="1"/></Users>)", ex));
        CPPUNIT_ASSERT(readUsers(users, R"(<Users><User name="b" password="2"/></Users>)", ex));
        CPPUNIT_ASSERT(!readUsers(users, R"(<Users><User name="a" password="3"/></Users>)", ex));
        CPPUNIT_ASSERT_EQUAL(size_t(2), users.size());
        CPPUNIT_ASSERT(users.checkLogin("a", "1"));
    }

    void loginComparesNamesAndPasswordsExactly() {
        Users users;
        ZeltrovaException ex;
        const std::string xml = R"(<Users><User name="admin" password="Secret"/><User name="hashed" passwordHash=")" +
                                hashOf("p4ss word") + R"(" password="ignored"/></Users>)";
        CPPUNIT_ASSERT(readUsers(users, xml, ex));
        using namespace std::string_view_literals;
        struct Case {
            std::string_view name;
            std::string_view password;
            bool ok;
        };
        const Case cases[] = {
            {"admin", "Secret", true},     {"Admin", "Secret", false},   {"admin", "secret", false},
            {"admin", "Secret ", false},   {"admin", "", false},         {"nobody", "Secret", false},
            {"hashed", "p4ss word", true}, {"hashed", "ignored", false}, {"hashed", "p4ss", false},
            // A NUL ends neither the name nor the password early, hashed or not.
            {"hashed", "p4ss word\0anything"sv, false}, {"admin", "Secret\0"sv, false},
            {"admin\0x"sv, "Secret", false},
        };
        for (const Case& c : cases) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(std::string(c.name) + "/" + std::string(c.password), c.ok,
                                         users.checkLogin(c.name, c.password));
        }
        CPPUNIT_ASSERT(users.findUser("admin")->hasClearPassword());
        CPPUNIT_ASSERT(!users.findUser("hashed")->hasClearPassword());
    }

    void failedLoginsAreSlowedByTheThrottle() {
        using ZeltrovaServer::LoginResult;
        int64_t now = 1000;
        qmbase::LoginLimits limits;
        limits.firstDelayMs = 1500;
        limits.maxDelayMs = 4000;
        Users users(SessionLimits(), [&] { return now; }, qmdisk::Env::Default(), limits);
        addAdmin(users);
        const struct {
            int64_t advance;  // ms before the attempt
            const char* address;
            const char* password;
            LoginResult result;
            int64_t retryAfter;  // seconds
        } steps[] = {
            {0, "10.0.0.1", "bad", LoginResult::kWrong, 0},
            {0, "10.0.0.1", "x", LoginResult::kTooSoon, 2},  // 1.5 s, in whole seconds rounded up
            {0, "10.0.0.2", "x", LoginResult::kOk, 0},       // the same user from another address
            {1000, "10.0.0.1", "x", LoginResult::kTooSoon, 1},
            {500, "10.0.0.1", "x", LoginResult::kOk, 0},
            {0, "10.0.0.1", "bad", LoginResult::kWrong, 0},  // after a success the first wait again
            {0, "10.0.0.1", "bad", LoginResult::kTooSoon, 2},
            {1500, "10.0.0.1", "bad", LoginResult::kWrong, 0},
            {0, "10.0.0.1", "x", LoginResult::kTooSoon, 3},  // 3 s after the second failure
        };
        int step = 0;
        for (const auto& s : steps) {
            now += s.advance;
            int64_t retryAfter = -1;
            const std::string what = "step " + std::to_string(++step);
            CPPUNIT_ASSERT_MESSAGE(what, s.result == users.checkLoginFrom(s.address, "admin", s.password, retryAfter));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.retryAfter, retryAfter);
        }
    }

    void sessionsAreSeparateAndEnd() {
        Users users;
        addAdmin(users);
        std::string first, second;
        CPPUNIT_ASSERT(!users.createSession("nobody", first));
        CPPUNIT_ASSERT(users.createSession("admin", first));
        CPPUNIT_ASSERT(users.createSession("admin", second));
        CPPUNIT_ASSERT(first != second);
        // "<seconds since 1970>-<16 digits>"
        const size_t dash = first.find('-');
        CPPUNIT_ASSERT(dash != std::string::npos && dash > 0);
        CPPUNIT_ASSERT_EQUAL(size_t(16), first.size() - dash - 1);
        CPPUNIT_ASSERT_EQUAL(std::string::npos, first.find_first_not_of("0123456789-"));

        CPPUNIT_ASSERT(users.isValidSession(first) == users.findUser("admin"));
        CPPUNIT_ASSERT(users.isValidSession(second) == users.findUser("admin"));
        CPPUNIT_ASSERT(!users.isValidSession(""));
        CPPUNIT_ASSERT(!users.isValidSession("invalid"));
        // Each session has its own form token; a session that is not live has none.
        CPPUNIT_ASSERT_EQUAL(size_t(32), users.sessionToken(first).size());
        CPPUNIT_ASSERT(users.sessionToken(first) != users.sessionToken(second));
        CPPUNIT_ASSERT_EQUAL(std::string(), users.sessionToken("invalid"));

        users.endSession(first);
        users.endSession("unknown");
        CPPUNIT_ASSERT(!users.isValidSession(first));
        CPPUNIT_ASSERT(users.isValidSession(second));
        CPPUNIT_ASSERT_EQUAL(size_t(1), users.sessionCount());
    }

    void idleSessionsExpire() {
        int64_t now = 1000;  // ms
        Users users(SessionLimits{60, 100}, [&now] { return now; });
        addAdmin(users);
        std::string used, idle;
        CPPUNIT_ASSERT(users.createSession("admin", used));
        CPPUNIT_ASSERT(users.createSession("admin", idle));
        now += 59999;
        CPPUNIT_ASSERT(users.isValidSession(used));  // use restarts its idle time
        now += 59999;
        CPPUNIT_ASSERT(users.isValidSession(used));
        CPPUNIT_ASSERT(!users.isValidSession(idle));
        CPPUNIT_ASSERT_EQUAL(std::string(), users.sessionToken(idle));
        now += 60000;
        CPPUNIT_ASSERT(!users.isValidSession(used));
        CPPUNIT_ASSERT_EQUAL(size_t(0), users.sessionCount());
    }

    void sessionCountIsLimited() {
        int64_t now = 0;
        Users users(SessionLimits{3600, 3}, [&now] { return now; });
        addAdmin(users);
        std::string ids[4];
        CPPUNIT_ASSERT(users.createSession("admin", ids[0]));
        now = 1;
        CPPUNIT_ASSERT(users.createSession("admin", ids[1]));
        now = 2;
        CPPUNIT_ASSERT(users.isValidSession(ids[0]));  // used again: now ids[1] is the least recently used
        CPPUNIT_ASSERT(users.createSession("admin", ids[2]));
        now = 3;
        CPPUNIT_ASSERT(users.createSession("admin", ids[3]));
        CPPUNIT_ASSERT_EQUAL(size_t(3), users.sessionCount());
        CPPUNIT_ASSERT(users.isValidSession(ids[0]));
        CPPUNIT_ASSERT(!users.isValidSession(ids[1]));
        CPPUNIT_ASSERT(users.isValidSession(ids[2]));
        CPPUNIT_ASSERT(users.isValidSession(ids[3]));
    }

    void noRandomSourceNoSession() {
        NoRandomEnv env;
        Users users(SessionLimits(), Users::Clock(), &env);
        addAdmin(users);
        std::string id = "unchanged";
        CPPUNIT_ASSERT(!users.createSession("admin", id));
        CPPUNIT_ASSERT_EQUAL(std::string("unchanged"), id);
        CPPUNIT_ASSERT_EQUAL(size_t(0), users.sessionCount());
    }

    void constantTimeComparison() {
        using ZeltrovaServer::equalInConstantTime;
        CPPUNIT_ASSERT(equalInConstantTime("", ""));
        CPPUNIT_ASSERT(equalInConstantTime("abc", "abc"));
        CPPUNIT_ASSERT(!equalInConstantTime("abc", "abd"));
        CPPUNIT_ASSERT(!equalInConstantTime("abc", "ab"));
        CPPUNIT_ASSERT(!equalInConstantTime("ab", "abc"));
        CPPUNIT_ASSERT(!equalInConstantTime("", "a"));
        CPPUNIT_ASSERT(!equalInConstantTime(std::string("a\0", 2), "a"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(UsersTest);
