/*
 * Compiles a regular expression once into a query that can search many texts. A malformed
 * expression ends as null plus an error entry, and a search keeps no state of its own: results
 * gather in the caller's vector.
 */
#include "TextDataCollector.h"

namespace {

class RegexQuery : public TextDataQuery {
public:
    explicit RegexQuery(std::regex expression) : expression_(std::move(expression)) {}

    size_t find(const Zeltrova::u8string& text, std::vector<TextDataMatch>& matches) const override {
        size_t found = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), expression_); it != std::sregex_iterator(); ++it) {
            if (it->length() == 0) continue;  // an empty match says nothing
            // Earlier entries in matches stay. Searching "a12b3" for [0-9]+ appends offsets 1 and
            // 4 and returns 2.
            matches.push_back({static_cast<size_t>(it->position()), Zeltrova::u8string(it->str())});
            ++found;
        }
        return found;
    }

private:
    std::regex expression_;
};

}  // namespace

std::unique_ptr<TextDataQuery> TextDataCollectorFactory::createRegexQuery(const Zeltrova::u8string& expression,
                                                                          ZeltrovaException& ex) {
    try {
        return std::make_unique<RegexQuery>(std::regex(expression, std::regex::ECMAScript));
    } catch (const std::regex_error& e) {
        ZEX_ADD(ex, "Bad regular expression: " + expression + " (" + e.what() + ")");
        return nullptr;
    }
}
