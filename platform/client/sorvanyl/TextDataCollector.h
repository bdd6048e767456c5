// The text collector: queries that find pieces of text (by regular expression) in recognised text.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

struct TextDataMatch {
    size_t offset = 0;  // bytes from the start of the text
    Zeltrova::u8string text;
};

class TextDataQuery {
public:
    virtual ~TextDataQuery() = default;
    // Appends every match in text, left to right, without overlaps; the number appended.
    virtual size_t find(const Zeltrova::u8string& text, std::vector<TextDataMatch>& matches) const = 0;
};

class TextDataCollectorFactory {
public:
    // A query for an ECMAScript regular expression; null with an entry in ex when the expression is malformed.
    static std::unique_ptr<TextDataQuery> createRegexQuery(const Zeltrova::u8string& expression, ZeltrovaException& ex);
};
