// The configured web users and the web sessions that their logins open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Env.h"
#include "LoginThrottle.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"
#include "qmxml.h"

namespace ZeltrovaServer {

// One configured web user: a name with a clear password or a crypt(3) password hash.
class User {
public:
    // Reads a User element (name, then passwordHash or password). False, with an entry in ex, when the name or
    // every password is absent or empty.
    bool read(const qmxml::Node& element, ZeltrovaException& ex);

    const Zeltrova::u8string& name() const { return name_; }
    // True when the user's password is given only in the clear.
    bool hasClearPassword() const { return passwordHash_.empty(); }
    // True when password is the user's: checked against the hash, or compared in constant time with the clear one.
    // A password that holds a NUL byte is never the user's.
    bool checkPassword(std::string_view password) const;

private:
    Zeltrova::u8string name_;
    Zeltrova::u8string password_;
    Zeltrova::u8string passwordHash_;
};

struct SessionLimits {
    int64_t idleTimeoutSeconds = 30 * 60;  // a session unused this long is gone
    size_t maxSessions = 1000;             // beyond this the least recently used session is dropped
};

enum class LoginResult { kOk, kWrong, kTooSoon };

// Longer passwords are refused unchecked, as any wrong one: hashing them would cost more than any honest login.
inline constexpr size_t kMaxPasswordBytes = 1024;

class Users {
public:
    // Monotonic milliseconds; the sessions' idle times and the waits after failed logins are measured on it.
    using Clock = std::function<int64_t()>;

    // env gives the random source; clock defaults to the steady clock; loginLimits set the login throttle.
    explicit Users(qmdisk::Env* env, SessionLimits limits = SessionLimits(), Clock clock = Clock(),
                   const qmbase::LoginLimits& loginLimits = qmbase::LoginLimits());
    virtual ~Users();
    Users(const Users&) = delete;
    Users& operator=(const Users&) = delete;

    // Reads the User children of a Users element, appending them in order. A user that cannot be read or whose
    // name is known already ends the reading with false and an entry in ex; the users read before it stay.
    bool read(const qmxml::Node& usersElement, ZeltrovaException& ex);
    size_t size() const { return users_.size(); }

    // The first user of that name (byte-equal), or null.
    const User* findUser(std::string_view name) const;
    // An unknown name costs the same hashing as a known one, so the time taken does not tell which names exist. A
    // password longer than kMaxPasswordBytes is refused before any hashing, whatever the name.
    bool checkLogin(std::string_view name, std::string_view password) const;
    // A login attempt from a client address, through the login throttle. kTooSoon, with nothing checked and the
    // seconds to wait in retryAfter, while attempts at that name from that address must wait after failures (or one
    // is being checked). kWrong when the login fails: attempts at that name from that address wait the longer.
    // kOk forgets that name's failures there. Refusals go to the system log (level 2) in summary.
    LoginResult checkLoginFrom(std::string_view address, std::string_view name, std::string_view password,
                               int64_t& retryAfter);

    // Opens a session for the user of that name; false when there is no such user or no random source. The session
    // id is 128 bits of the random source as 32 hex digits, and nothing else.
    bool createSession(std::string_view name, std::string& sessionId);
    // The user of a live session, or null; a live session's idle time starts again.
    const User* isValidSession(std::string_view sessionId);
    // The form token of a live session (it proves that a posted form came from a page of this session); empty when
    // the session is not live.
    std::string sessionToken(std::string_view sessionId);
    // Forgets a session; an unknown id is ignored.
    void endSession(std::string_view sessionId);
    size_t sessionCount() const;

private:
    struct Session {
        const User* user = nullptr;
        std::string token;
        int64_t lastUsed = 0;
    };

    // The session of id when it is live (under the lock); expired sessions are dropped on the way.
    Session* liveSession(std::string_view sessionId);
    void dropExpired(int64_t now);
    bool randomBytes(size_t count, std::string& out);

    std::vector<std::unique_ptr<User>> users_;
    SessionLimits limits_;
    Clock clock_;
    qmdisk::Env* env_;
    qmbase::LoginThrottle throttle_;
    mutable std::mutex sessionsMutex_;
    std::map<std::string, Session, std::less<>> sessions_;
};

// Compares two texts in a time that depends only on their lengths.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace ZeltrovaServer
