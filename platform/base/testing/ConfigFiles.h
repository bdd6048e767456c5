// Configuration-store files for test fixtures.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace zeltrova_test {

// The text of a configuration-store file holding these items, written as given (values are not escaped).
inline std::string configFile(std::initializer_list<std::pair<const char*, const char*>> items) {
    std::string text = "<?xml version=\"1.0\"?>\n<Config>\n";
    for (const auto& [name, value] : items) {
        text += std::string(" <Item name=\"") + name + "\" value=\"" + value + "\" />\n";
    }
    return text + "</Config>";
}

}  // namespace zeltrova_test
