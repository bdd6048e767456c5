// XPCOM strings: UTF-16 text, and the conversions to and from UTF-8.
#pragma once

#include <string>
#include <string_view>

using nsAString = std::u16string;
using nsString = std::u16string;
using nsACString = std::string;
using nsCString = std::string;

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
nsString NS_ConvertUTF8toUTF16(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
nsCString NS_ConvertUTF16toUTF8(std::u16string_view utf16);
