/*
 * Fills the connection settings from an option string. Each key found is checked and overwrites
 * its default, and the first bad value ends the parse with false, leaving the keys read before it
 * in settings. A user is required; the other keys may be absent.
 */
#include "ConnectionString.h"

#include "RecordsImpl.h"
#include "ZeltrovaString.h"
#include "qmparse.h"

namespace lumbrix {

namespace {

// A whole decimal number within [low, high].
bool parseNumber(const Zeltrova::u8string& text, long long low, long long high, long long& value) {
    return text.toIntStrict(value) && value >= low && value <= high;
}

}  // namespace

// Every copy of the settings wipes its own password when it goes.
ConnectionSettings::~ConnectionSettings() { wipe(password); }

bool parseConnectionString(const char* text, ConnectionSettings& settings) {
    qmparse::SemicolonSeparatedOptions options;
    if (!text || !options.parse(text)) return false;
    // Starts again from the defaults, so a reused object keeps nothing of an earlier string. Text
    // that does not parse leaves it untouched.
    settings = ConnectionSettings();
    bool known = false;
    Zeltrova::u8string value;
    long long number = 0;
    if (options.get("server", value)) {
        if (value.empty()) return false;
        settings.server = value;
        known = true;
    }
    if (options.get("port", value)) {
        if (!parseNumber(value, 1, 65535, number)) return false;
        settings.port = static_cast<uint16_t>(number);
        known = true;
    }
    if (options.get("user", value)) {
        settings.user = value;
        known = true;
    }
    if (options.get("password", value)) {
        settings.password = value;
        // value is reused for the keys below, so the password is wiped from it first.
        wipe(value);
        known = true;
    }
    if (options.get("method", value)) {
        settings.method = value;
        known = true;
    }
    if (options.get("pingInterval", value)) {
        // 0 is allowed here and turns the client's keep-alive pings off, while a time-out must be
        // at least 1.
        if (!parseNumber(value, 0, 3600, number)) return false;
        settings.pingIntervalSeconds = static_cast<int>(number);
        known = true;
    }
    if (options.get("timeout", value)) {
        if (!parseNumber(value, 1, 3600, number)) return false;
        settings.timeoutSeconds = static_cast<int>(number);
        known = true;
    }
    return known && !settings.user.empty();
}

}  // namespace lumbrix
