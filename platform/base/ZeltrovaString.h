// Text types of the base layer: UTF-8 strings and path strings.
#pragma once

#include <string>
#include <string_view>

namespace Zeltrova {

class pstring;

// UTF-8 text; compares and orders by its bytes (std::string's unsigned byte order).
class u8string : public std::string {
public:
    using std::string::string;
    u8string() = default;
    u8string(const std::string& s) : std::string(s) {}
    u8string(std::string&& s) noexcept : std::string(std::move(s)) {}
    explicit u8string(std::string_view s) : std::string(s) {}
    // From wide text (UTF-32 code points on Linux); invalid code points become U+FFFD.
    explicit u8string(const std::wstring& wide);
    explicit u8string(const wchar_t* wide);
    u8string(const pstring& path);

    // The "ANSI code page" is UTF-8 on Linux: these copy bytes.
    static u8string fromAcp(std::string_view acp) { return u8string(acp); }
    void setAcp(std::string_view acp) { assign(acp.data(), acp.size()); }
    std::string toAcp() const { return *this; }

    // Wide text (code points); malformed UTF-8 bytes become U+FFFD.
    std::wstring toWide() const;

    // Leading decimal integer like atoi: optional blanks and sign, then digits up to the first non-digit
    // ("12abc" gives 12, "abc" and "" give 0); out-of-range values saturate at INT_MIN / INT_MAX.
    int toInt() const;
    // Whole text must be an optional sign and decimal digits that fit in a 64-bit integer; else false.
    bool toIntStrict(long long& value) const;

    // Upper-cases in place (Unicode simple case mapping) and returns *this.
    u8string& toUpper();
};

// Path text. Linux paths are bytes, so this holds UTF-8 like u8string; the type marks "this is a path".
class pstring : public std::string {
public:
    using std::string::string;
    pstring() = default;
    pstring(const std::string& s) : std::string(s) {}
    pstring(std::string&& s) noexcept : std::string(std::move(s)) {}
    explicit pstring(std::string_view s) : std::string(s) {}
    explicit pstring(const std::wstring& wide);
    explicit pstring(const wchar_t* wide);

    std::wstring toWide() const;
    u8string toU8() const { return u8string(static_cast<const std::string&>(*this)); }
};

// UTF-8 <-> wide (UTF-32) conversions used by both string types.
std::wstring utf8ToWide(std::string_view text);
std::string wideToUtf8(std::wstring_view text);
// UTF-16LE bytes (no BOM) to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16leToUtf8(std::string_view bytes);

}  // namespace Zeltrova
