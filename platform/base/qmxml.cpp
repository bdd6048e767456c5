#include "qmxml.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "Env.h"

namespace qmxml {

namespace {

// libxml2 fills global tables (character encodings among them) at its first use, which two threads whose first XML
// work comes at once would race on. Every way into libxml2 here that builds, reads or writes a document passes
// through this first, so that the set-up is done once, before any of them goes on.
void initialiseOnce() {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

// No network access, no external entities or DTDs, no error output on the console.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// What one parse found out: whether the document declares a type, and the first reason it was not read.
struct ParseState {
    bool declaresType = false;
    std::string reason;
};

constexpr char kDocumentTypeRefused[] = "it declares a document type (DTD); entities are not accepted";

// Stops the parser at a document type declaration, before any entity in it is declared: entities let a small
// document expand into a huge one when its values are read, and no format of ours needs a DTD.
void refuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    static_cast<ParseState*>(parser->_private)->declaresType = true;
    xmlStopParser(parser);
}

// Keeps the parser's first error: later ones only follow from it (a tag left open also ends the data too early).
void keepFirstError(void* context, xmlErrorPtr error) {
    auto* state = static_cast<ParseState*>(static_cast<xmlParserCtxtPtr>(context)->_private);
    if (!state->reason.empty() || !error) return;
    std::string message = error->message ? error->message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    state->reason = error->line > 0 ? "line " + std::to_string(error->line) + ": " + message : message;
}

// Parses text; null when it is not well-formed or declares a document type, with state telling which.
xmlDocPtr parse(const char* data, size_t length, ParseState& state) {
    initialiseOnce();
    if (!data || length > static_cast<size_t>(INT32_MAX)) {
        state.reason = "too large";
        return nullptr;
    }
    const std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(xmlNewParserCtxt(), xmlFreeParserCtxt);
    if (!parser) {
        state.reason = "out of memory";
        return nullptr;
    }
    parser->_private = &state;
    parser->sax->internalSubset = refuseDocumentType;
    parser->sax->serror = keepFirstError;
    xmlDocPtr doc = xmlCtxtReadMemory(parser.get(), data, static_cast<int>(length), nullptr, nullptr, kParseOptions);
    if (state.declaresType) {
        // A stopped parse may still hand back the part it had built.
        if (doc) xmlFreeDoc(doc);
        state.reason = kDocumentTypeRefused;
        return nullptr;
    }
    if (doc) {
        state.reason.clear();
    } else if (state.reason.empty()) {
        state.reason = "not well-formed";
    }
    return doc;
}

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool matches(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && (!name || xmlStrcmp(node->name, x(name)) == 0);
}

// The mark that a document carries in its application field once a text or name was refused while it was built.
constexpr char kRefusedMark = 0;

void markRefused(xmlNodePtr node) {
    if (node && node->doc) node->doc->_private = const_cast<char*>(&kRefusedMark);
}

const char* text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

bool checkName(const char* name) { return name && checkText(name) && xmlValidateName(x(name), 0) == 0; }

// Why what cannot be written, or empty when it can.
std::string refusal(const std::string& what, const xmlChar* value) {
    std::string reason;
    return checkText(text(value), &reason) ? std::string() : what + " holds " + reason + ", which XML 1.0 cannot hold";
}

std::string nameRefusal(const std::string& what, const xmlChar* name) {
    std::string reason = refusal(what, name);
    if (reason.empty() && !checkName(text(name))) reason = what + " is not an XML 1.0 name";
    return reason;
}

// The first thing in the tree below node that XML 1.0 cannot hold; empty when there is none. Element names are
// quoted only once they have passed.
std::string findRefusal(xmlNodePtr node, const std::string& parent) {
    for (; node; node = node->next) {
        std::string problem;
        switch (node->type) {
            case XML_ELEMENT_NODE: {
                problem = nameRefusal("an element name in " + parent, node->name);
                if (!problem.empty()) return problem;
                const std::string element = std::string("element <") + text(node->name) + ">";
                for (xmlAttrPtr a = node->properties; a; a = a->next) {
                    problem = nameRefusal("an attribute name of " + element, a->name);
                    if (!problem.empty()) return problem;
                    xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
                    problem = refusal("the value of attribute \"" + std::string(text(a->name)) + "\" of " + element,
                                      value);
                    xmlFree(value);
                    if (!problem.empty()) return problem;
                }
                problem = findRefusal(node->children, element);
                break;
            }
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                problem = refusal("the text of " + parent, node->content);
                break;
            case XML_COMMENT_NODE:
                problem = refusal("a comment in " + parent, node->content);
                break;
            case XML_PI_NODE:
                problem = refusal("a processing instruction in " + parent, node->content);
                break;
            default:
                break;
        }
        if (!problem.empty()) return problem;
    }
    return {};
}

// Why doc cannot be written as XML 1.0 that reads back; empty when it can.
std::string writeRefusal(xmlDocPtr doc) {
    if (doc->_private == &kRefusedMark) return "a text or name that XML 1.0 cannot hold was refused while it was built";
    return findRefusal(doc->children, "the document");
}

bool dump(xmlDocPtr doc, bool format, std::string& out) {
    initialiseOnce();
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", format ? 1 : 0);
    if (!mem) return false;
    out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return true;
}

}  // namespace

bool checkText(std::string_view text, std::string* reason) {
    const auto fail = [reason](const char* what, unsigned value, size_t at) {
        if (reason) {
            char buffer[96];
            std::snprintf(buffer, sizeof buffer, what, value);
            *reason = std::string(buffer) + " at byte " + std::to_string(at);
        }
        return false;
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r')
                return fail("control character 0x%02X", lead, i);
            ++i;
            continue;
        }
        // Lead bytes C0, C1 and F5 to FF begin only overlong or out-of-range sequences.
        size_t length = 0;
        uint32_t code = 0, least = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            return fail("invalid UTF-8", 0, i);
        }
        if (text.size() - i < length) return fail("invalid UTF-8", 0, i);
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return fail("invalid UTF-8", 0, i);
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return fail("invalid UTF-8", 0, i);
        if (code == 0xFFFE || code == 0xFFFF) return fail("U+%04X", code, i);
        i += length;
    }
    return true;
}

xmlDocPtr loadFile(qmdisk::Env* env, const std::string& path, std::string* reason) {
    std::string bytes;
    if (!qmdisk::readFileToString(env, path, bytes)) {
        if (reason) *reason = qmbase::failedStep("cannot read it");
        return nullptr;
    }
    return loadBuffer(bytes.data(), bytes.size(), reason);
}

xmlDocPtr loadFile(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex) {
    std::string bytes;
    if (!qmdisk::readFileToString(env, path, bytes)) return nullptr;
    return loadBuffer(bytes.data(), bytes.size(), path, ex);
}

xmlDocPtr loadBuffer(const char* data, size_t length, std::string* reason) {
    ParseState state;
    xmlDocPtr doc = parse(data, length, state);
    if (reason) *reason = std::move(state.reason);
    return doc;
}

xmlDocPtr loadBuffer(const char* data, size_t length, const std::string& name, ZeltrovaException& ex) {
    ParseState state;
    xmlDocPtr doc = parse(data, length, state);
    if (state.declaresType) ZEX_ADD(ex, "Refused " + name + ": " + kDocumentTypeRefused);
    return doc;
}

bool saveFile(qmdisk::Env* env, xmlDocPtr doc, const std::string& path, bool format, ZeltrovaException& ex,
              unsigned mode) {
    if (doc) {
        if (const std::string problem = writeRefusal(doc); !problem.empty()) {
            ZEX_ADD(ex, "Cannot write " + path + ": " + problem);
            return false;
        }
    }
    std::string bytes;
    if (!doc || !dump(doc, format, bytes)) {
        ZEX_ADD(ex, "Cannot serialize XML document: " + path);
        return false;
    }
    if (!qmdisk::writeFileAtomically(env, bytes, path, mode)) {
        ZEX_ADD(ex, "Cannot write file: " + path);
        return false;
    }
    return true;
}

xmlNodePtr getChildElement(xmlNodePtr node, const char* name) {
    return node ? getElement(node->children, name) : nullptr;
}

xmlNodePtr getNextElement(xmlNodePtr node, const char* name) {
    return node ? getElement(node->next, name) : nullptr;
}

xmlNodePtr getElement(xmlNodePtr node, const char* name) {
    for (; node; node = node->next) {
        if (matches(node, name)) return node;
    }
    return nullptr;
}

bool getPropertyString(xmlNodePtr node, const char* name, Zeltrova::u8string& value) {
    if (!node || node->type != XML_ELEMENT_NODE) return false;
    xmlChar* prop = xmlGetProp(node, x(name));
    if (!prop) return false;
    value.assign(reinterpret_cast<const char*>(prop));
    xmlFree(prop);
    return true;
}

Zeltrova::u8string getElementText(xmlNodePtr node) {
    Zeltrova::u8string text;
    if (!node) return text;
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
            text += reinterpret_cast<const char*>(child->content);
        }
    }
    return text;
}

Node Node::addChild(const char* name) {
    if (!node_) return nullptr;
    if (!checkName(name)) {
        markRefused(node_);
        return nullptr;
    }
    return xmlNewChild(node_, nullptr, x(name), nullptr);
}

Zeltrova::u8string Node::getName() const {
    return node_ && node_->name ? Zeltrova::u8string(reinterpret_cast<const char*>(node_->name))
                                : Zeltrova::u8string();
}

bool Node::isName(const char* name) const { return node_ && name && xmlStrcmp(node_->name, x(name)) == 0; }

bool Node::setPropertyString(const char* name, const std::string& value) {
    if (!node_) return false;
    // checkText also refuses a NUL, which would otherwise cut the value short without a word.
    if (!checkName(name) || !checkText(value)) {
        markRefused(node_);
        return false;
    }
    return xmlSetProp(node_, x(name), x(value.c_str())) != nullptr;
}

bool Node::setPropertyNumber(const char* name, long long value) {
    return setPropertyString(name, std::to_string(value));
}

bool Node::getPropertyString(const char* name, Zeltrova::u8string& value) const {
    return qmxml::getPropertyString(node_, name, value);
}

bool Node::setElementText(const std::string& text) {
    if (!node_) return false;
    if (!checkText(text)) {
        markRefused(node_);
        return false;
    }
    xmlChar* escaped = xmlEncodeSpecialChars(node_->doc, x(text.c_str()));
    if (!escaped) return false;
    xmlNodeSetContent(node_, escaped);
    xmlFree(escaped);
    return true;
}

XMLDocPtr& XMLDocPtr::operator=(XMLDocPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.doc_, nullptr));
    return *this;
}

bool XMLDocPtr::create(const char* rootName) {
    initialiseOnce();
    xmlDocPtr doc = xmlNewDoc(x("1.0"));
    if (!doc) return false;
    xmlNodePtr root = xmlNewDocNode(doc, nullptr, x(rootName), nullptr);
    if (!root) {
        xmlFreeDoc(doc);
        return false;
    }
    xmlDocSetRootElement(doc, root);
    reset(doc);
    return true;
}

bool XMLDocPtr::loadFile(qmdisk::Env* env, const std::string& path, std::string* reason) {
    reset(qmxml::loadFile(env, path, reason));
    return doc_ != nullptr;
}

bool XMLDocPtr::loadFile(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex) {
    reset(qmxml::loadFile(env, path, ex));
    return doc_ != nullptr;
}

bool XMLDocPtr::loadBuffer(const char* data, size_t length, std::string* reason) {
    reset(qmxml::loadBuffer(data, length, reason));
    return doc_ != nullptr;
}

bool XMLDocPtr::loadBuffer(const char* data, size_t length, const std::string& name, ZeltrovaException& ex) {
    reset(qmxml::loadBuffer(data, length, name, ex));
    return doc_ != nullptr;
}

bool XMLDocPtr::saveBuffer(Zeltrova::u8string& text, bool format) const {
    text.clear();
    return doc_ && writeRefusal(doc_).empty() && dump(doc_, format, text);
}

bool XMLDocPtr::saveFile(qmdisk::Env* env, const std::string& path, bool format, ZeltrovaException& ex,
                         unsigned mode) const {
    return qmxml::saveFile(env, doc_, path, format, ex, mode);
}

void XMLDocPtr::reset(xmlDocPtr doc) {
    if (doc_ && doc_ != doc) xmlFreeDoc(doc_);
    doc_ = doc;
}

xmlDocPtr XMLDocPtr::release() { return std::exchange(doc_, nullptr); }

}  // namespace qmxml
