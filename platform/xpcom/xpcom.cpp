/*
 * Turns ids from text into fields and back, supplies the ids of two interfaces, and converts
 * strings between UTF-8 and UTF-16. Parse checks the length and the dashes before readHex reads a
 * digit, so the fixed offsets stay inside the text. The string conversions go through a wide
 * string that holds one code point per wchar_t; surrogate pairs are split and joined here, while
 * the UTF-8 side is left to the Zeltrova helpers.
 */
#include <cstdio>

#include "ZeltrovaString.h"
#include "nsIInterfaceRequestor.h"
#include "nsISupports.h"
#include "nsString.h"

bool nsID::Equals(const nsID& o) const {
    if (m0 != o.m0 || m1 != o.m1 || m2 != o.m2) return false;
    for (int i = 0; i < 8; ++i) {
        if (m3[i] != o.m3[i]) return false;
    }
    return true;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 2*bytes hex digits at pos into value; false on a non-hex character.
bool readHex(std::string_view text, size_t pos, int bytes, uint32_t& value) {
    value = 0;
    for (int i = 0; i < bytes * 2; ++i) {
        const int d = hexDigit(text[pos + i]);
        if (d < 0) return false;
        // The first digit ends up highest: "a0" gives 10, then 10 << 4 | 0 = 160. Eight digits,
        // from bytes = 4, are the most that value can hold.
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return true;
}

}  // namespace

bool nsID::Parse(std::string_view text) {
    // Braces are optional but count only as a pair; once they are cut off, both forms have the
    // same offsets.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    // Filled apart from *this, so that a bad digit late in the text leaves the old id whole.
    nsID id;
    uint32_t v = 0;
    if (!readHex(text, 0, 4, id.m0)) return false;
    if (!readHex(text, 9, 2, v)) return false;
    id.m1 = static_cast<uint16_t>(v);
    if (!readHex(text, 14, 2, v)) return false;
    id.m2 = static_cast<uint16_t>(v);
    // Offsets of the last eight bytes; the step from 21 to 24 passes the dash at 23.
    static constexpr size_t kTail[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, kTail[i], 1, v)) return false;
        id.m3[i] = static_cast<uint8_t>(v);
    }
    *this = id;
    return true;
}

std::string nsID::ToString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", m0, m1, m2, m3[0], m3[1],
                  m3[2], m3[3], m3[4], m3[5], m3[6], m3[7]);
    return buf;
}

// The outcome of Parse is not passed on: malformed text gives a default-constructed nsID.
nsID nsID::FromString(std::string_view text) {
    nsID id;
    id.Parse(text);
    return id;
}

const nsIID& nsISupports::GetIID() {
    static const nsIID iid = nsID::FromString("{00000000-0000-0000-c000-000000000046}");
    return iid;
}

const nsIID& nsIInterfaceRequestor::GetIID() {
    static const nsIID iid = nsID::FromString("{033a1470-8b2a-11d3-af88-00a024ffc08c}");
    return iid;
}

nsString NS_ConvertUTF8toUTF16(std::string_view utf8) {
    const std::wstring wide = Zeltrova::utf8ToWide(utf8);
    nsString out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        auto cp = static_cast<uint32_t>(wc);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

nsCString NS_ConvertUTF16toUTF8(std::u16string_view utf16) {
    std::wstring wide;
    wide.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        const uint32_t u = utf16[i];
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls through to U+FFFD.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            // The ++i also consumes the low half: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            wide += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (utf16[++i] - 0xDC00));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            wide += static_cast<wchar_t>(0xFFFD);
        } else {
            wide += static_cast<wchar_t>(u);
        }
    }
    return Zeltrova::wideToUtf8(wide);
}
