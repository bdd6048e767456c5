#include "qmxml.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <utility>

#include "Env.h"

namespace qmxml {

namespace {

// No network access, no external entities or DTDs, no error output on the console.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

bool matches(xmlNodePtr node, const char* name) {
    return node->type == XML_ELEMENT_NODE && (!name || xmlStrcmp(node->name, x(name)) == 0);
}

bool dump(xmlDocPtr doc, bool format, std::string& out) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", format ? 1 : 0);
    if (!mem) return false;
    out.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return true;
}

}  // namespace

xmlDocPtr loadFile(const std::string& path) {
    std::string bytes;
    if (!qmdisk::readFileToString(qmdisk::Env::Default(), path, bytes)) return nullptr;
    return loadBuffer(bytes.data(), bytes.size());
}

xmlDocPtr loadBuffer(const char* data, size_t length) {
    if (!data || length > static_cast<size_t>(INT32_MAX)) return nullptr;
    return xmlReadMemory(data, static_cast<int>(length), nullptr, nullptr, kParseOptions);
}

bool saveFile(xmlDocPtr doc, const std::string& path, bool format, ZeltrovaException& ex, unsigned mode) {
    std::string text;
    if (!doc || !dump(doc, format, text)) {
        ZEX_ADD(ex, "Cannot serialize XML document: " + path);
        return false;
    }
    if (!qmdisk::writeFileAtomically(qmdisk::Env::Default(), text, path, mode)) {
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
    return xmlNewChild(node_, nullptr, x(name), nullptr);
}

Zeltrova::u8string Node::getName() const {
    return node_ && node_->name ? Zeltrova::u8string(reinterpret_cast<const char*>(node_->name))
                                : Zeltrova::u8string();
}

bool Node::isName(const char* name) const { return node_ && name && xmlStrcmp(node_->name, x(name)) == 0; }

bool Node::setPropertyString(const char* name, const std::string& value) {
    return node_ && xmlSetProp(node_, x(name), x(value.c_str())) != nullptr;
}

bool Node::setPropertyNumber(const char* name, long long value) {
    return setPropertyString(name, std::to_string(value));
}

bool Node::getPropertyString(const char* name, Zeltrova::u8string& value) const {
    return qmxml::getPropertyString(node_, name, value);
}

bool Node::setElementText(const std::string& text) {
    if (!node_) return false;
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

bool XMLDocPtr::loadFile(const std::string& path) {
    reset(qmxml::loadFile(path));
    return doc_ != nullptr;
}

bool XMLDocPtr::loadBuffer(const char* data, size_t length) {
    reset(qmxml::loadBuffer(data, length));
    return doc_ != nullptr;
}

bool XMLDocPtr::saveBuffer(Zeltrova::u8string& text, bool format) const {
    text.clear();
    return doc_ && dump(doc_, format, text);
}

bool XMLDocPtr::saveFile(const std::string& path, bool format, ZeltrovaException& ex, unsigned mode) const {
    return qmxml::saveFile(doc_, path, format, ex, mode);
}

void XMLDocPtr::reset(xmlDocPtr doc) {
    if (doc_ && doc_ != doc) xmlFreeDoc(doc_);
    doc_ = doc;
}

xmlDocPtr XMLDocPtr::release() { return std::exchange(doc_, nullptr); }

}  // namespace qmxml
