/*
 * Keeps the configured web users, checks logins against them and holds the sessions that logins
 * open. Users are read first; a login then passes the throttle and the password check, and the
 * caller opens the session in a separate call once that has succeeded. Sessions hold plain
 * pointers to the User objects, whose addresses stay put while the list grows because each is
 * allocated on its own. sessionsMutex_ guards the session map only, so the reading of users has to
 * be finished before other threads look them up.
 */
#include "Users.h"

#include <crypt.h>

#include <algorithm>

#include "Logs.h"

namespace ZeltrovaServer {

namespace {

const char kRandomSource[] = "/dev/urandom";

// Only differences between two results mean anything. The steady clock does not jump when the
// system time is set, so such a change neither ends nor prolongs a session.
int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Without the cast to unsigned char, bytes from 0x80 up could index the digits negatively. Byte
// 0xAF gives 10 and 15, so "af"; 16 bytes give 32 digits.
std::string toHex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

bool equalInConstantTime(std::string_view a, std::string_view b) {
    // Unequal lengths are noted here, because the zeros that stand in for missing bytes would make
    // "a" equal to "a" followed by a NUL.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string_view& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        // Differences are gathered instead of returned at once, so the loop runs to its end
        // wherever the texts differ.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

bool User::read(const qmxml::Node& element, ZeltrovaException& ex) {
    if (!element.getPropertyString("name", name_) || name_.empty()) {
        ZEX_ADD(ex, "Missing user name");
        return false;
    }
    element.getPropertyString("passwordHash", passwordHash_);
    // The clear password is read only when there is no hash, so a user given both is checked by
    // the hash alone.
    if (passwordHash_.empty() && (!element.getPropertyString("password", password_) || password_.empty())) {
        ZEX_ADD(ex, "Missing password");
        return false;
    }
    if (!passwordHash_.empty()) password_.clear();
    return true;
}

bool User::checkPassword(std::string_view password) const {
    // crypt(3) would read the password only up to a NUL, so "secret\0anything" would pass as "secret".
    if (password.find('\0') != std::string_view::npos) return false;
    if (passwordHash_.empty()) return equalInConstantTime(password, password_);
    // crypt_r works in this buffer instead of static storage, so several threads can hash at once.
    // It is large, hence the heap, and has to start zeroed, which make_unique does. hashed may
    // point into it, so it must live until the comparison is done.
    auto data = std::make_unique<crypt_data>();
    const std::string clear(password);
    // The stored hash is also the setting: its beginning names the method and salt, so the right
    // password yields the same text again.
    const char* hashed = crypt_r(clear.c_str(), passwordHash_.c_str(), data.get());
    // A failed hash starts with "*", which no stored hash matches.
    return hashed && hashed[0] != '*' && equalInConstantTime(hashed, passwordHash_);
}

// throttle_ is built from clock_, so clock_ must stay declared before it in the class.
Users::Users(qmdisk::Env* env, SessionLimits limits, Clock clock, const qmbase::LoginLimits& loginLimits)
    : limits_(limits),
      clock_(clock ? std::move(clock) : Clock(steadyMilliseconds)),
      env_(env),
      throttle_(loginLimits, clock_, [](const std::string& line) { ZSYSLOG(2, "Web " + line); }) {}

Users::~Users() = default;

bool Users::read(const qmxml::Node& usersElement, ZeltrovaException& ex) {
    for (qmxml::Node child = usersElement.getChildElement("User"); child; child = child.getNextElement("User")) {
        auto user = std::make_unique<User>();
        if (!user->read(child, ex)) {
            ZEX_ADD(ex, "Failed to read user");
            return false;
        }
        // Checked before the user is added, also against users from an earlier call, so names stay
        // unique in the list.
        if (findUser(user->name())) {
            ZEX_ADD(ex, "User already exist");
            return false;
        }
        if (user->hasClearPassword()) {
            ZSYSLOG(2, "Web user " + user->name() +
                           " has a clear password in the configuration; give it a passwordHash instead");
        }
        users_.push_back(std::move(user));
    }
    return true;
}

const User* Users::findUser(std::string_view name) const {
    for (const auto& user : users_) {
        if (user->name() == name) return user.get();
    }
    return nullptr;
}

bool Users::checkLogin(std::string_view name, std::string_view password) const {
    if (password.size() > kMaxPasswordBytes) return false;
    if (const User* user = findUser(name)) return user->checkPassword(password);
    // Hash against a configured user's hash (same method and cost) and drop the answer.
    for (const auto& user : users_) {
        // Users with a clear password are passed over, as checking them hashes nothing. One hash
        // matches the cost of a known name, hence the break.
        if (!user->hasClearPassword()) {
            user->checkPassword(password);
            break;
        }
    }
    return false;
}

LoginResult Users::checkLoginFrom(std::string_view address, std::string_view name, std::string_view password,
                                  int64_t& retryAfter) {
    retryAfter = 0;
    qmbase::LoginThrottle::Attempt attempt = throttle_.attempt(address, name);
    // A paused attempt leaves here before any hashing is spent on it. A wait of 1500 ms gives 2499
    // / 1000 = 2 seconds, and a wait of 0 is raised to 1.
    if (!attempt.admitted()) {
        // Whole seconds for Retry-After, rounded up; a check under way is over within one.
        retryAfter = std::max<int64_t>(1, (attempt.waitMs() + 999) / 1000);
        throttle_.refused(address, name, "logins paused for " + std::to_string(retryAfter) + " s after failures");
        return LoginResult::kTooSoon;
    }
    if (!checkLogin(name, password)) {
        attempt.failed("wrong user or password");
        return LoginResult::kWrong;
    }
    attempt.succeeded();
    return LoginResult::kOk;
}

// A read may give fewer bytes than asked for, so the rest is requested again; an empty read counts
// as failure and keeps the loop from running forever. After false, out may hold a part of the
// bytes.
bool Users::randomBytes(size_t count, std::string& out) {
    out.clear();
    auto source = env_->newSequentialFile(kRandomSource);
    if (!source) return false;
    std::string chunk;
    while (out.size() < count) {
        if (!source->read(count - out.size(), chunk) || chunk.empty()) return false;
        out += chunk;
    }
    return true;
}

bool Users::createSession(std::string_view name, std::string& sessionId) {
    const User* user = findUser(name);
    if (!user) return false;

    // Nothing but random bits: an id that held the login time (or fewer bits) would tell or narrow what to guess.
    std::string idBytes, token;
    // The id and the form token are drawn separately, so neither tells anything about the other.
    // Both are read before the lock is taken, so other requests do not wait for the file.
    if (!randomBytes(16, idBytes) || !randomBytes(16, token)) return false;
    const std::string id = toHex(idBytes);

    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const int64_t now = clock_();
    // Expired sessions go first; a live one is given up only when the map is still full after
    // that.
    if (sessions_.size() >= limits_.maxSessions) dropExpired(now);
    if (sessions_.size() >= limits_.maxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUsed < b.second.lastUsed;
        });
        sessions_.erase(oldest);
    }
    sessions_[id] = Session{user, toHex(token), now};
    sessionId = id;
    return true;
}

// The caller holds sessionsMutex_. With the default limit a session goes once it has been idle for
// 1800 * 1000 = 1,800,000 ms, that exact value included.
void Users::dropExpired(int64_t now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.lastUsed >= limits_.idleTimeoutSeconds * 1000) {
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

// The pointer is good only under the caller's lock, since another thread may erase the entry
// afterwards; the callers copy out the user or the token before they let go.
Users::Session* Users::liveSession(std::string_view sessionId) {
    const auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return nullptr;
    const int64_t now = clock_();
    if (now - it->second.lastUsed >= limits_.idleTimeoutSeconds * 1000) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second.lastUsed = now;
    return &it->second;
}

const User* Users::isValidSession(std::string_view sessionId) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const Session* session = liveSession(sessionId);
    return session ? session->user : nullptr;
}

std::string Users::sessionToken(std::string_view sessionId) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const Session* session = liveSession(sessionId);
    return session ? session->token : std::string();
}

void Users::endSession(std::string_view sessionId) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    const auto it = sessions_.find(sessionId);
    if (it != sessions_.end()) sessions_.erase(it);
}

// Expired sessions count until a lookup or a full map removes them.
size_t Users::sessionCount() const {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    return sessions_.size();
}

}  // namespace ZeltrovaServer
