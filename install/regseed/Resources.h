// The data that regseed carries inside itself, made at build time (MakeTemplates.cmake).
#pragma once

#include <map>
#include <string_view>

namespace regseed {

// Data resource ids and string-table ids.
constexpr int kCompregResource = 100;  // template of compreg.dat
constexpr int kXptiResource = 101;     // template of xpti.dat
constexpr int kBuildPathString = 200;  // the build folder as the build saw it, "/"-separated, no trailing "/"

struct EmbeddedResources {
    std::map<int, std::string_view> data;     // data resources by id
    std::map<int, std::string_view> strings;  // string table by id
};

// The resources built into this program.
const EmbeddedResources& builtInResources();

}  // namespace regseed
