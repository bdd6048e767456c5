// The web pages' resources, carried in the program: the icon, the login page and the style sheet.
#pragma once

#include <cstddef>
#include <string_view>

namespace ZeltrovaServer {

struct PageResource {
    const unsigned char* data;
    size_t size;
    std::string_view bytes() const { return std::string_view(reinterpret_cast<const char*>(data), size); }
};

PageResource faviconResource();     // image/vnd.microsoft.icon
PageResource loginPageResource();   // text/html
PageResource styleSheetResource();  // text/css

}  // namespace ZeltrovaServer
