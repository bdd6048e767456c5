/*
 * Fills a Config from the XML configuration file and tells loopback addresses from others.
 * Config::load checks the file itself first, then takes the listening address, the limits, the
 * output folder and the logins in that order, and stops at the first part that fails with the
 * reason in ex. Values go straight into the Config as they are read, so after a false result it
 * can hold a mix of defaults and file values and must not be served from. Passwords enter logins
 * last, and the destructor overwrites them there.
 */
#include "Qdx2dConfig.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "ZeltrovaString.h"
#include "qmxml.h"

namespace qdx2d {

namespace {

// A file that others may read leaks its passwords; one that others may write lets them add logins.
bool checkPrivate(const std::string& path, ZeltrovaException& ex) {
    struct stat st {};
    // stat follows symbolic links, so the checks below judge the file that a link leads to, not
    // the link.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        ZEX_ADD(ex, "Cannot read configuration file: " + path);
        return false;
    }
    // 077 covers every group and other bit: 0640 leaves 040 and is refused, 0600 and 0400 leave 0
    // and pass.
    if ((st.st_mode & 077) != 0) {
        ZEX_ADD(ex, "Configuration file " + path + " holds passwords and must be readable by its owner only (chmod 600)");
        return false;
    }
    // The mode only says that the owner alone has access; this makes sure that the owner is the
    // effective user, root included.
    if (st.st_uid != ::geteuid()) {
        ZEX_ADD(ex, "Configuration file " + path + " must belong to the user that runs the server");
        return false;
    }
    return true;
}

// The optional <Listen address port>; false with the reason in ex.
bool readListen(const qmxml::Node& root, Config& config, ZeltrovaException& ex) {
    const qmxml::Node listen = root.getChildElement("Listen");
    if (!listen) return true;
    Zeltrova::u8string value;
    if (listen.getPropertyString("address", value)) config.address = value;
    if (listen.getPropertyString("port", value)) {
        long long port = 0;
        // Checked as a long long, before the cast: 65536 cut to 16 bits would pass for 0. Port 0
        // is accepted and lets the system pick one.
        if (!value.toIntStrict(port) || port < 0 || port > 65535) {
            ZEX_ADD(ex, "Listen: port must be a number from 0 to 65535, found " + value);
            return false;
        }
        config.port = static_cast<uint16_t>(port);
    }
    return true;
}

// The optional <Limits>, each value within its bounds; false with the reason in ex.
bool readLimits(const qmxml::Node& root, Config& config, ZeltrovaException& ex) {
    const qmxml::Node limits = root.getChildElement("Limits");
    if (!limits) return true;
    // Each row refers to the Config field itself, so storing through value changes config. A new
    // limit needs only a row here and a field with its default.
    const struct {
        const char* name;
        int& value;
        long long low, high;
    } numbers[] = {{"connections", config.connections, 1, 10000},
                   {"loginSeconds", config.loginSeconds, 1, 3600},
                   {"idleSeconds", config.idleSeconds, 1, 86400},
                   {"sendSeconds", config.sendSeconds, 1, 3600},
                   {"loginsPerAddress", config.loginsPerAddress, 0, 10000},
                   {"documentPages", config.documentPages, 1, 1000000},
                   {"documentAttributeBytes", config.documentAttributeBytes, 1, 1 << 30}};
    for (const auto& number : numbers) {
        Zeltrova::u8string value;
        // An absent attribute keeps the field's default.
        if (!limits.getPropertyString(number.name, value)) continue;
        long long parsed = 0;
        // Both bounds are inclusive: loginsPerAddress="0" passes, connections="0" does not. No
        // upper bound exceeds 1 << 30, so the cast to int below loses nothing.
        if (!value.toIntStrict(parsed) || parsed < number.low || parsed > number.high) {
            ZEX_ADD(ex, std::string("Limits: ") + number.name + " must be a number from " +
                            std::to_string(number.low) + " to " + std::to_string(number.high) + ", found " + value);
            return false;
        }
        number.value = static_cast<int>(parsed);
    }
    return true;
}

// Every <Login user password>, at least one; false with the reason in ex, which never holds a password. Each
// password read is wiped once it is copied into logins.
bool readLogins(const qmxml::Node& root, std::map<std::string, std::string>& logins, ZeltrovaException& ex) {
    for (qmxml::Node login = root.getChildElement("Login"); login; login = login.getNextElement("Login")) {
        Zeltrova::u8string user, password;
        if (!login.getPropertyString("user", user) || user.empty()) {
            ZEX_ADD(ex, "Login: missing user=...");
            return false;
        }
        if (!login.getPropertyString("password", password) || password.empty()) {
            ZEX_ADD(ex, "Login \"" + user + "\": missing password=...");
            return false;
        }
        // A user named twice keeps the password of the later Login.
        logins[user] = password;
        // A plain overwrite of a string about to be destroyed may be optimized away;
        // OPENSSL_cleanse is not.
        OPENSSL_cleanse(password.data(), password.size());
    }
    if (logins.empty()) {
        ZEX_ADD(ex, "No Login: the server would refuse everyone");
        return false;
    }
    return true;
}

}  // namespace

Config::~Config() {
    for (auto& [user, password] : logins) {
        if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    }
}

bool Config::load(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex) {
    if (!checkPrivate(path, ex)) return false;
    qmxml::XMLDocPtr xml(qmxml::loadFile(env, path, ex));
    if (!xml || !xml.getRootElement().isName("Qdx2d")) {
        ZEX_ADD(ex, "Not a qdx2d configuration file: " + path);
        return false;
    }
    const qmxml::Node root = xml.getRootElement();
    if (!readListen(root, *this, ex) || !readLimits(root, *this, ex)) return false;
    Zeltrova::u8string folder;
    // The folder has no default, unlike the address, port and limits, so a file without it is
    // refused.
    if (!root.getChildElement("Output").getPropertyString("folder", folder) || folder.empty()) {
        ZEX_ADD(ex, "Output: missing folder=...");
        return false;
    }
    outputFolder = folder;
    return readLogins(root, logins, ex);
}

bool isLoopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace qdx2d
