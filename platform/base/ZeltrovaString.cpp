/*
 * Converts text between UTF-8, wide characters and UTF-16LE, and gives the string types their
 * number parsing and upper-casing. Code points are the common form: decodeUtf8 reads one from
 * bytes, appendUtf8 writes one, and the conversions and toUpper loop around one or both. Malformed
 * input does not stop a conversion but turns into U+FFFD, while toUpper copies such bytes
 * unchanged.
 */
#include "ZeltrovaString.h"

#include <cctype>
#include <climits>
#include <cwctype>
#include <locale.h>

namespace Zeltrova {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool validCodePoint(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(std::string& out, char32_t c) {
    // Replaced before the length is chosen, so that surrogates and values past U+10FFFF never
    // reach the output as invalid UTF-8.
    if (!validCodePoint(c)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC becomes E2 82 AC: its top four bits, then two groups of six.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one code point at text[i], advancing i; rejects overlong forms and surrogates.
char32_t decodeUtf8(std::string_view text, size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i++]);
    if (b0 < 0x80) return b0;
    int extra;
    char32_t c;
    char32_t minimum;
    if ((b0 & 0xE0) == 0xC0) {
        extra = 1, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        extra = 2, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        extra = 3, c = b0 & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte or F8 to FF: only this byte is consumed, and decoding resumes
        // at the next.
        return kReplacement;
    }
    for (int k = 0; k < extra; ++k) {
        // The byte that breaks the sequence is not consumed, so it starts the next character: E2
        // 41 gives U+FFFD, then "A".
        if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return kReplacement;
        c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80 for two bytes, and so gives U+FFFD instead of a
    // NUL.
    return (c < minimum || !validCodePoint(c)) ? kReplacement : c;
}

// The C.UTF-8 locale knows Unicode case mappings; the plain "C" locale only ASCII.
locale_t utf8Locale() {
    // Created once and kept for the life of the process; null when the system lacks this locale,
    // which toUpper checks.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

std::wstring utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) out += static_cast<wchar_t>(decodeUtf8(text, i));
    return out;
}

std::string wideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) appendUtf8(out, static_cast<char32_t>(c));
    return out;
}

std::string utf16leToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    // An odd byte at the end is ignored, as it makes no full unit.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A surrogate without its
                // partner skips this and is replaced in appendUtf8.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

u8string::u8string(const std::wstring& wide) : std::string(wideToUtf8(wide)) {}
u8string::u8string(const wchar_t* wide) : std::string(wide ? wideToUtf8(wide) : std::string()) {}
u8string::u8string(const pstring& path) : std::string(static_cast<const std::string&>(path)) {}

std::wstring u8string::toWide() const { return utf8ToWide(*this); }

int u8string::toInt() const {
    size_t i = 0;
    while (i < size() && std::isspace(static_cast<unsigned char>((*this)[i]))) ++i;
    bool negative = false;
    if (i < size() && ((*this)[i] == '+' || (*this)[i] == '-')) negative = (*this)[i++] == '-';
    long long value = 0;
    for (; i < size() && std::isdigit(static_cast<unsigned char>((*this)[i])); ++i) {
        value = value * 10 + ((*this)[i] - '0');
        // Stopping here keeps value from overflowing however many digits follow. INT_MAX + 1
        // itself must pass, as it is the magnitude of INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1) break;  // saturated either way
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool u8string::toIntStrict(long long& value) const {
    size_t i = 0;
    bool negative = false;
    if (i < size() && ((*this)[i] == '+' || (*this)[i] == '-')) negative = (*this)[i++] == '-';
    if (i == size()) return false;
    unsigned long long magnitude = 0;
    // The negative range reaches one further, so "-9223372036854775808" is accepted and the same
    // digits without the sign are not.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
    for (; i < size(); ++i) {
        const char c = (*this)[i];
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests magnitude * 10 + digit > limit without computing it, since the product could wrap.
        // After 922337203685477580, a positive number may still take a 7 but not an 8. On failure
        // value keeps what it had.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    // Negated while unsigned, because the magnitude of LLONG_MIN does not fit in a long long.
    value = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}

u8string& u8string::toUpper() {
    std::string out;
    out.reserve(size());
    const locale_t loc = utf8Locale();
    for (size_t i = 0; i < size();) {
        const auto b = static_cast<unsigned char>((*this)[i]);
        if (b < 0x80) {
            out += static_cast<char>(std::toupper(b));
            ++i;
            continue;
        }
        const size_t start = i;
        const char32_t c = decodeUtf8(*this, i);
        // A genuine U+FFFD in the text also lands here, and its own bytes are copied.
        if (c == kReplacement || !loc) {
            out.append(*this, start, i - start);  // keep bytes we cannot map
        } else {
            // The upper-case form may need a different number of bytes, so the result is built
            // apart from the text being read.
            appendUtf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc)));
        }
    }
    assign(std::move(out));
    return *this;
}

pstring::pstring(const std::wstring& wide) : std::string(wideToUtf8(wide)) {}
pstring::pstring(const wchar_t* wide) : std::string(wide ? wideToUtf8(wide) : std::string()) {}
std::wstring pstring::toWide() const { return utf8ToWide(*this); }

}  // namespace Zeltrova
