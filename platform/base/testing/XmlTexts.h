// Texts for tests of XML writers: ones that XML 1.0 can hold and must read back byte for byte, and ones that it
// cannot hold, which a writer must refuse rather than write a file that no parser reads back.
#pragma once

#include <string>
#include <vector>

namespace zeltrova_test {

struct XmlText {
    enum Kind {
        kFine,         // XML 1.0 holds it: written, read back exactly
        kControl,      // a control character other than tab, line feed and carriage return (NUL included)
        kBadUtf8,      // bytes that are not well-formed UTF-8
        kNonCharacter  // well-formed UTF-8 of a code point that XML 1.0 excludes
    };
    const char* label;
    std::string text;
    Kind kind;
};

inline const std::vector<XmlText>& xmlTexts() {
    using namespace std::string_literals;
    static const std::vector<XmlText> texts = {
        {"GS1 value with a group separator", "(01)09506000134352\x1D(10)ABC", XmlText::kControl},
        {"NUL inside", "left\0right"s, XmlText::kControl},
        {"start of heading", "\x01", XmlText::kControl},
        {"escape sequence", "\x1B[31mred", XmlText::kControl},
        {"vertical tab and form feed", "a\x0B" "b\x0C", XmlText::kControl},
        {"Latin-1 byte", "caf\xE9", XmlText::kBadUtf8},
        {"truncated sequence at the end", "euro \xE2\x82", XmlText::kBadUtf8},
        {"overlong slash", "\xC0\xAF", XmlText::kBadUtf8},
        {"encoded surrogate", "\xED\xA0\x80", XmlText::kBadUtf8},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", XmlText::kBadUtf8},
        {"U+FFFE", "x\xEF\xBF\xBE", XmlText::kNonCharacter},
        {"tab, line feed, carriage return", "a\tb\nc\rd", XmlText::kFine},
        {"CR LF line ends", "line 1\r\nline 2\r\n", XmlText::kFine},
        {"non-ASCII UTF-8", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         XmlText::kFine},
        {"markup characters", "<a href=\"x\">&amp; 'q' ]]> </a>", XmlText::kFine},
        {"DEL and a C1 control", "\x7F\xC2\x85", XmlText::kFine},
        {"blanks around", "  x  ", XmlText::kFine},
        {"empty", "", XmlText::kFine},
    };
    return texts;
}

// xml with a document type declaration before its root element: an internal subset that declares an entity.
// Every reader refuses such a document, whatever else it holds, and names what it read.
inline std::string withDocumentType(const std::string& xml) {
    const size_t root = xml.find('<', xml.starts_with("<?xml") ? xml.find("?>") : 0);
    return xml.substr(0, root) + "<!DOCTYPE x [<!ENTITY e \"entity text\">]>" + xml.substr(root);
}

// The words of the refusal of a document that declares a document type.
constexpr const char* kDocumentTypeRefused = "declares a document type";

}  // namespace zeltrova_test
