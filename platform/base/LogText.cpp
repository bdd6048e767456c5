/*
 * Turns arbitrary text into text for one log line: logText keeps printable ASCII and well-formed
 * UTF-8 and writes the rest as backslash escapes. Backslash and quote are escaped too, so an
 * escape in the output differs from the same characters in the input. The second logText applies
 * this to each message of an exception record.
 */
#include "Logs.h"

#include <cstdio>

namespace qmutils {

namespace {

// Length of the well-formed UTF-8 sequence at the start of s (no overlongs, no surrogates), 0 when there is none.
size_t utf8Length(std::string_view s) {
    const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(0);
    size_t n = 0;
    // These bound the second byte only: E0 80 would be overlong, so E0 needs A0 or more; ED A0
    // would start a surrogate, so ED stops at 9F.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

// C1 controls (NEL among them) and the Unicode line and paragraph separators break lines in some viewers.
bool lineBreaking(std::string_view sequence) {
    const auto byte = [&sequence](size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
    return sequence.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9);
}

}  // namespace

std::string logText(std::string_view text, size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    // The cut counts input bytes and may split a sequence; a lead byte C3 left alone comes out as
    // \xc3. Escapes can make the result longer than maxBytes.
    if (cut) text = text.substr(0, maxBytes);
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        size_t taken = 1;
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (const size_t n = c >= 0x80 ? utf8Length(text) : 0; n > 0 && !lineBreaking(text.substr(0, n))) {
            out.append(text.substr(0, n));
            taken = n;
        } else {
            // Only one byte is taken here, so NEL, C2 85, becomes \xc2\x85: the lone 85 fails
            // utf8Length on the next turn.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
        text.remove_prefix(taken);
    }
    if (cut) out += "...";
    return out;
}

std::string logText(const ZeltrovaException& record, size_t maxBytes) {
    std::string text;
    for (const ZeltrovaException::Entry& e : record.entries()) {
        // maxBytes limits each message by itself, not the joined text.
        if (!text.empty()) text += '\n';
        text += e.file + "(" + std::to_string(e.line) + "): " + logText(e.message, maxBytes);
    }
    return text;
}

}  // namespace qmutils
