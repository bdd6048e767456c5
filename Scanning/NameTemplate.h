// Expands the tokens of a name prefix: date and time of its construction, the user text and caller values.
#pragma once

#include <map>

#include "ZeltrovaString.h"

class NameTemplate {
public:
    using Values = std::map<Zeltrova::u8string, Zeltrova::u8string>;

    // Takes the local date and time once. The user text is made a safe value (safeValue).
    explicit NameTemplate(const Zeltrova::u8string& userText);

    // Adds every pair as a token and its replacement; with wrap the token is "%key%", else the key itself.
    // Replacements are made safe values (safeValue).
    void setValues(const Values& values, bool wrap);
    // Replaces the caller's tokens (in token order), then %y %Y %m %d %H %M %u, each everywhere; a replacement is
    // not searched again for the token it replaced.
    void expand(Zeltrova::u8string& text) const;

    // A value that cannot reach outside the one path component it is put into: "/" and "\\" become "_", and
    // so does each "." of every "..".
    static Zeltrova::u8string safeValue(const Zeltrova::u8string& value);
    // An expanded name as one path component: separators become "_", and a name that is "." or ".." becomes
    // as many "_".
    static Zeltrova::u8string safeComponent(const Zeltrova::u8string& name);

private:
    // Replaces every occurrence of token, resuming behind each inserted replacement.
    static void replaceAll(Zeltrova::u8string& text, const std::string& token, const std::string& replacement);

    Zeltrova::u8string minute, hour, day, month, year2, year4;
    Zeltrova::u8string userText;
    Values tokens;
};
