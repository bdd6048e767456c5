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
    // Text that does not parse fails the test here, so a false result of this helper is
    // Users::read refusing the content, never a slip in a test's XML.
    CPPUNIT_ASSERT(document.loadBuffer(xml.data(), xml.size()));
    return users.read(document.getRootElement(), ex);
}

// Gives users the one user "admin".
void addAdmin(Users& users) {
    ZeltrovaException ex;
    // A failed reading ends the test at once, so the session and throttle tests can count on the
    // login "admin" with password "x".
    CPPUNIT_ASSERT(readUsers(users, R"(<Users><User name="admin" password="x"/></Users>)", ex));
}

// Makes a SHA-512 crypt hash ("$6$") of password. With no random bytes passed in, the library
// draws the salt itself, so two calls for one password give different hashes; compare by a login,
// never by the text.
std::string hashOf(const std::string& password) {
    // crypt_r wants its work area zeroed before the first use. The same struct also holds the
    // generated salt, in its setting field, and the resulting hash, which the return copies into a
    // string before data goes out of scope.
    crypt_data data{};
    const char* salt = crypt_gensalt_rn("$6$", 0, nullptr, 0, data.setting, sizeof data.setting);
    CPPUNIT_ASSERT(salt);
    const char* hash = crypt_r(password.c_str(), salt, &data);
    // The library may report a failure with a short text starting with '*' instead of a null
    // pointer, so the first character is checked too.
    CPPUNIT_ASSERT(hash && hash[0] == '$');
    return hash;
}

// An environment without a random source.
class NoRandomEnv : public qmdisk::EnvWrapper {
public:
    NoRandomEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    // Fails for every path, not just the random device. The tests' users are read from memory, so
    // addAdmin still works on this environment.
    std::unique_ptr<qmdisk::SequentialFile> newSequentialFile(const std::string&) override { return nullptr; }
};

// An environment whose random source gives one byte over and over.
class FixedRandomEnv : public qmdisk::EnvWrapper {
public:
    explicit FixedRandomEnv(char byte) : EnvWrapper(qmdisk::Env::Default()), byte_(byte) {}
    std::unique_ptr<qmdisk::SequentialFile> newSequentialFile(const std::string& path) override {
        // Only the random device is replaced; any other file is opened by the real environment.
        if (path != "/dev/urandom") return target()->newSequentialFile(path);
        return std::make_unique<Source>(byte_);
    }

private:
    // Never runs dry and never fails: a read of n bytes gives exactly n copies of the byte,
    // however often it is asked.
    class Source : public qmdisk::SequentialFile {
    public:
        explicit Source(char byte) : byte_(byte) {}
        bool read(size_t n, std::string& out) override {
            out.assign(n, byte_);
            return true;
        }

    private:
        char byte_;
    };
    char byte_;
};

// True for an empty text as well, since nothing in it is out of place; the caller checks the
// length beside it.
bool isLowerHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

}  // namespace

// Each test builds its own Users, so nothing carries over from one to the next. Those that depend
// on time pass in a clock that reads a local variable and move it by hand instead of sleeping.
class UsersTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(UsersTest);
    CPPUNIT_TEST(badOrRepeatedUserEndsTheReading);
    CPPUNIT_TEST(loginComparesNamesAndPasswordsExactly);
    CPPUNIT_TEST(overlongPasswordsAreRefused);
    CPPUNIT_TEST(sessionsAreSeparateAndEnd);
    CPPUNIT_TEST(idleSessionsExpire);
    CPPUNIT_TEST(sessionCountIsLimited);
    CPPUNIT_TEST(noRandomSourceNoSession);
    CPPUNIT_TEST(sessionIdsAreRandomBitsAlone);
    CPPUNIT_TEST(constantTimeComparison);
    CPPUNIT_TEST(failedLoginsAreSlowedByTheThrottle);
    CPPUNIT_TEST_SUITE_END();

public:
    void badOrRepeatedUserEndsTheReading() {
        struct Case {
            const char* xml;
            bool result;
            // Exactly the users left after the reading, including those accepted before it failed.
            std::set<std::string> known;
            // The exception's whole list of messages in order, the cause before its context.
            std::vector<std::string> messages;
        };
        // The reading stops at the first bad user and keeps those before it: in the first row "a"
        // stays, "b" has no password, and "c" is never reached although it is well formed. An
        // empty password counts as a missing one. In the last row an element that is not a User is
        // passed over, and a hash is taken as it stands, without a check that it could match
        // anything.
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
            Users users(qmdisk::Env::Default());
            ZeltrovaException ex;
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.xml, c.result, readUsers(users, c.xml, ex));
            // The count together with the lookups below makes this an exact comparison: a user too
            // many fails here, a wrong name there.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.xml, c.known.size(), users.size());
            for (const std::string& name : c.known) CPPUNIT_ASSERT_MESSAGE(c.xml, users.findUser(name));
            CPPUNIT_ASSERT_MESSAGE(c.xml, c.messages == ex.messages());
        }
        // Several Users elements add up; a name of an earlier element is still a repeat.
        Users users(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(readUsers(users, R"(<Users><User name="a" password="1"/></Users>)", ex));
        CPPUNIT_ASSERT(readUsers(users, R"(<Users><User name="b" password="2"/></Users>)", ex));
        CPPUNIT_ASSERT(!readUsers(users, R"(<Users><User name="a" password="3"/></Users>)", ex));
        CPPUNIT_ASSERT_EQUAL(size_t(2), users.size());
        // The refused repeat with password "3" has not replaced the password read first.
        CPPUNIT_ASSERT(users.checkLogin("a", "1"));
    }

    void loginComparesNamesAndPasswordsExactly() {
        Users users(qmdisk::Env::Default());
        ZeltrovaException ex;
        // The second user has both a hash and a clear password. The hash takes precedence: the
        // rows below refuse "ignored" and accept only the hashed text.
        const std::string xml = R"(<Users><User name="admin" password="Secret"/><User name="hashed" passwordHash=")" +
                                hashOf("p4ss word") + R"(" password="ignored"/></Users>)";
        CPPUNIT_ASSERT(readUsers(users, xml, ex));
        using namespace std::string_view_literals;
        // Views rather than C strings, since some rows hold NUL bytes that a const char* would cut
        // off, turning a wrong password into the right one.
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
        // The clear password given beside a hash does not count as one.
        CPPUNIT_ASSERT(!users.findUser("hashed")->hasClearPassword());
    }

    // A password longer than 1 KiB is refused unchecked, with the answer of any wrong one, even when it is the
    // user's own.
    void overlongPasswordsAreRefused() {
        using ZeltrovaServer::LoginResult;
        // 1024 bytes is the longest password that is still checked. A longer one may stand in the
        // configuration, as for "b" here, and the reading succeeds, but no login with it does.
        const std::string atLimit(1024, 'p'), overLimit(1025, 'q');
        Users users(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(readUsers(users,
                                 R"(<Users><User name="a" password=")" + atLimit + R"("/><User name="b" password=")" +
                                     overLimit + R"("/></Users>)",
                                 ex));
        // In the third row the first 1024 bytes are the right password, so cutting the input at
        // the limit instead of refusing it would let that login in.
        const struct {
            const char* name;
            std::string password;
            LoginResult result;
        } cases[] = {
            {"a", atLimit, LoginResult::kOk},
            {"b", overLimit, LoginResult::kWrong},
            {"a", atLimit + "p", LoginResult::kWrong},
            {"nobody", std::string(60000, 'x'), LoginResult::kWrong},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(c.name) + " with " + std::to_string(c.password.size()) + " bytes";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, c.result == LoginResult::kOk, users.checkLogin(c.name, c.password));
            // Starts at a value that no answer has, so the 0 expected below must have been written
            // by the call.
            int64_t retryAfter = -1;
            // Each from an address of its own, so that no failure makes another wait.
            const std::string address = std::string("10.0.0.") + c.name;
            CPPUNIT_ASSERT_MESSAGE(what, c.result == users.checkLoginFrom(address, c.name, c.password, retryAfter));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, int64_t{0}, retryAfter);
        }
    }

    void failedLoginsAreSlowedByTheThrottle() {
        using ZeltrovaServer::LoginResult;
        int64_t now = 1000;
        qmbase::LoginLimits limits;
        // The first failure costs 1.5 s and the second 3 s; the limit of 4 s is not reached in
        // these steps.
        limits.firstDelayMs = 1500;
        limits.maxDelayMs = 4000;
        // The clock refers to the local now, which is declared before users and so outlives it.
        Users users(qmdisk::Env::Default(), SessionLimits(), [&] { return now; }, limits);
        addAdmin(users);
        // The clock adds up over the steps. The failure at 1000 blocks its address until 2500: at
        // 1000 that leaves 1.5 s, told as 2, at 2000 it leaves 0.5 s, told as 1, and at 2500 the
        // login is checked again. An attempt made too soon is not counted as a failure: after step
        // 7, step 8 is checked once 1500 ms have passed, and the wait that follows is 3 s, not the
        // 4 s of the limit.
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
            // Reset for each step, so a 0 left from the step before cannot pass for an answer.
            int64_t retryAfter = -1;
            const std::string what = "step " + std::to_string(++step);
            CPPUNIT_ASSERT_MESSAGE(what, s.result == users.checkLoginFrom(s.address, "admin", s.password, retryAfter));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(what, s.retryAfter, retryAfter);
        }
    }

    void sessionsAreSeparateAndEnd() {
        Users users(qmdisk::Env::Default());
        addAdmin(users);
        std::string first, second;
        CPPUNIT_ASSERT(!users.createSession("nobody", first));
        CPPUNIT_ASSERT(users.createSession("admin", first));
        CPPUNIT_ASSERT(users.createSession("admin", second));
        CPPUNIT_ASSERT(first != second);
        // 128 bits as 32 hex digits, and nothing else.
        for (const std::string& id : {first, second}) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(id, size_t(32), id.size());
            CPPUNIT_ASSERT_MESSAGE(id, isLowerHex(id));
        }

        // isValidSession gives the session's user, not just a yes or no; the comparison shows that
        // the session belongs to admin.
        CPPUNIT_ASSERT(users.isValidSession(first) == users.findUser("admin"));
        CPPUNIT_ASSERT(users.isValidSession(second) == users.findUser("admin"));
        CPPUNIT_ASSERT(!users.isValidSession(""));
        CPPUNIT_ASSERT(!users.isValidSession("invalid"));
        // Each session has its own form token; a session that is not live has none.
        CPPUNIT_ASSERT_EQUAL(size_t(32), users.sessionToken(first).size());
        // A token that was the same for two sessions of one user would let a form made in one be
        // sent in the other.
        CPPUNIT_ASSERT(users.sessionToken(first) != users.sessionToken(second));
        CPPUNIT_ASSERT_EQUAL(std::string(), users.sessionToken("invalid"));

        users.endSession(first);
        // Ending a session that does not exist does nothing; the count of 1 below shows that it
        // took no other session with it.
        users.endSession("unknown");
        CPPUNIT_ASSERT(!users.isValidSession(first));
        CPPUNIT_ASSERT(users.isValidSession(second));
        CPPUNIT_ASSERT_EQUAL(size_t(1), users.sessionCount());
    }

    void idleSessionsExpire() {
        int64_t now = 1000;  // ms
        // Limits of 60 idle seconds and 100 sessions; the clock counts in milliseconds.
        Users users(qmdisk::Env::Default(), SessionLimits{60, 100}, [&now] { return now; });
        addAdmin(users);
        std::string used, idle;
        CPPUNIT_ASSERT(users.createSession("admin", used));
        CPPUNIT_ASSERT(users.createSession("admin", idle));
        // One millisecond short of the limit.
        now += 59999;
        CPPUNIT_ASSERT(users.isValidSession(used));  // use restarts its idle time
        now += 59999;
        CPPUNIT_ASSERT(users.isValidSession(used));
        // At 120998 the session "used" has been idle for 59999 ms since its check at 60999, while
        // "idle" has not been used since 1000.
        CPPUNIT_ASSERT(!users.isValidSession(idle));
        CPPUNIT_ASSERT_EQUAL(std::string(), users.sessionToken(idle));
        // Exactly the limit is already too long: a session lives only while its idle time is below
        // 60000 ms.
        now += 60000;
        CPPUNIT_ASSERT(!users.isValidSession(used));
        CPPUNIT_ASSERT_EQUAL(size_t(0), users.sessionCount());
    }

    void sessionCountIsLimited() {
        int64_t now = 0;
        // Room for three sessions, with an idle limit that this test never comes near.
        Users users(qmdisk::Env::Default(), SessionLimits{3600, 3}, [&now] { return now; });
        addAdmin(users);
        std::string ids[4];
        CPPUNIT_ASSERT(users.createSession("admin", ids[0]));
        // The clock moves between the steps because the choice of the session to drop rests on the
        // times of last use; with equal times the order would be undecided.
        now = 1;
        CPPUNIT_ASSERT(users.createSession("admin", ids[1]));
        now = 2;
        CPPUNIT_ASSERT(users.isValidSession(ids[0]));  // used again: now ids[1] is the least recently used
        CPPUNIT_ASSERT(users.createSession("admin", ids[2]));
        now = 3;
        // A login over the limit is not refused but takes the place of the least recently used
        // session. The last uses are 2, 1 and 2, so ids[1] goes; going by creation time would have
        // dropped ids[0].
        CPPUNIT_ASSERT(users.createSession("admin", ids[3]));
        CPPUNIT_ASSERT_EQUAL(size_t(3), users.sessionCount());
        CPPUNIT_ASSERT(users.isValidSession(ids[0]));
        CPPUNIT_ASSERT(!users.isValidSession(ids[1]));
        CPPUNIT_ASSERT(users.isValidSession(ids[2]));
        CPPUNIT_ASSERT(users.isValidSession(ids[3]));
    }

    void noRandomSourceNoSession() {
        NoRandomEnv env;
        Users users(&env);
        addAdmin(users);
        // A preset text shows that a failed createSession leaves the caller's string alone.
        std::string id = "unchanged";
        CPPUNIT_ASSERT(!users.createSession("admin", id));
        CPPUNIT_ASSERT_EQUAL(std::string("unchanged"), id);
        CPPUNIT_ASSERT_EQUAL(size_t(0), users.sessionCount());
    }

    // Every bit of a session id comes from the random source: one that gives only 0xa5 bytes makes ids of nothing but
    // "a5" (no time of the login, no other number in them).
    void sessionIdsAreRandomBitsAlone() {
        // Where char is signed this byte is negative, so a conversion to hex that extended the
        // sign would not give "a5".
        FixedRandomEnv env('\xa5');
        Users users(&env);
        addAdmin(users);
        std::string id;
        CPPUNIT_ASSERT(users.createSession("admin", id));
        std::string expected;
        // 16 bytes of two digits each, the 32 digits of an id.
        for (int i = 0; i < 16; ++i) expected += "a5";
        CPPUNIT_ASSERT_EQUAL(expected, id);
        CPPUNIT_ASSERT(users.isValidSession(id));
    }

    void constantTimeComparison() {
        using ZeltrovaServer::equalInConstantTime;
        CPPUNIT_ASSERT(equalInConstantTime("", ""));
        CPPUNIT_ASSERT(equalInConstantTime("abc", "abc"));
        CPPUNIT_ASSERT(!equalInConstantTime("abc", "abd"));
        CPPUNIT_ASSERT(!equalInConstantTime("abc", "ab"));
        // A text that is only the start of the other is unequal whichever side it is on.
        CPPUNIT_ASSERT(!equalInConstantTime("ab", "abc"));
        CPPUNIT_ASSERT(!equalInConstantTime("", "a"));
        // The two differ only by a NUL at the end, so the length has to count; a comparison that
        // stopped at the NUL would call them equal.
        CPPUNIT_ASSERT(!equalInConstantTime(std::string("a\0", 2), "a"));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(UsersTest);
