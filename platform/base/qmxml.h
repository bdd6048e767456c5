// XML on libxml2: parsing (network and external entities off), element walking, properties, saving.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

#include "Env.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

namespace qmxml {

// True when text is well-formed UTF-8 of characters that XML 1.0 can hold: no control character other than tab,
// line feed and carriage return, no U+FFFE or U+FFFF. Else false, with what and at which byte in reason.
bool checkText(std::string_view text, std::string* reason = nullptr);

// Parses a file read through env; null when it is missing, unreadable or not well-formed, or when it declares a
// document type (a DTD, with or without entities: no format of ours has one). When given, reason says why ("cannot
// read it: <system error>", "line <n>: <parser message>" or the refused document type). The caller frees the result
// (xmlFreeDoc).
xmlDocPtr loadFile(qmdisk::Env* env, const std::string& path, std::string* reason = nullptr);
// The same; a refused document type adds an entry naming path to ex.
xmlDocPtr loadFile(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex);
// Parses text as loadFile does, with the reason when given. The caller frees the result.
xmlDocPtr loadBuffer(const char* data, size_t length, std::string* reason = nullptr);
// The same; a refused document type adds an entry naming the text as name (a file, an answer) to ex.
xmlDocPtr loadBuffer(const char* data, size_t length, const std::string& name, ZeltrovaException& ex);
// Writes the document as UTF-8 (indented when format is true), replacing path atomically through env; new files get
// mode.
// A failure adds an entry to ex. A document holding a text or name that XML 1.0 cannot hold, or one that was
// refused such a text while it was built, is not written, so the file that was there stays.
bool saveFile(qmdisk::Env* env, xmlDocPtr doc, const std::string& path, bool format, ZeltrovaException& ex,
              unsigned mode = 0644);

// The first child element (with that name, when name is not null); null when none.
xmlNodePtr getChildElement(xmlNodePtr node, const char* name = nullptr);
// The next sibling element (with that name, when name is not null); null at the end.
xmlNodePtr getNextElement(xmlNodePtr node, const char* name = nullptr);
// The node itself when it is a matching element, else the next matching sibling element; null when none.
xmlNodePtr getElement(xmlNodePtr node, const char* name = nullptr);
// False when the attribute is absent; else true with its value (possibly empty).
bool getPropertyString(xmlNodePtr node, const char* name, Zeltrova::u8string& value);
// The text content of the element (its text and CDATA children, concatenated); empty for null.
Zeltrova::u8string getElementText(xmlNodePtr node);

// A non-owning handle on an element. Names that are not XML names and texts that checkText refuses are not
// set: the operation fails and the document will not be written (so a caller that ignores the failure still
// cannot write a file without the value).
class Node {
public:
    Node(xmlNodePtr node = nullptr) : node_(node) {}
    xmlNodePtr get() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }

    // Appends a new child element; a null Node on failure.
    Node addChild(const char* name);
    Zeltrova::u8string getName() const;
    bool isName(const char* name) const;
    bool setPropertyString(const char* name, const std::string& value);
    bool setPropertyNumber(const char* name, long long value);
    bool getPropertyString(const char* name, Zeltrova::u8string& value) const;
    Node getChildElement(const char* name = nullptr) const { return qmxml::getChildElement(node_, name); }
    Node getNextElement(const char* name = nullptr) const { return qmxml::getNextElement(node_, name); }
    Zeltrova::u8string getElementText() const { return qmxml::getElementText(node_); }
    // Replaces the element's content by text (escaped as needed).
    bool setElementText(const std::string& text);

private:
    xmlNodePtr node_;
};

// Owns one document.
class XMLDocPtr {
public:
    XMLDocPtr() = default;
    explicit XMLDocPtr(xmlDocPtr doc) : doc_(doc) {}
    ~XMLDocPtr() { reset(); }
    XMLDocPtr(const XMLDocPtr&) = delete;
    XMLDocPtr& operator=(const XMLDocPtr&) = delete;
    XMLDocPtr(XMLDocPtr&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
    XMLDocPtr& operator=(XMLDocPtr&& other) noexcept;

    // A new document with one root element; false on failure.
    bool create(const char* rootName);
    Node getRootElement() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }
    // See qmxml::loadFile and qmxml::loadBuffer.
    bool loadFile(qmdisk::Env* env, const std::string& path, std::string* reason = nullptr);
    bool loadFile(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex);
    bool loadBuffer(const char* data, size_t length, std::string* reason = nullptr);
    bool loadBuffer(const char* data, size_t length, const std::string& name, ZeltrovaException& ex);
    // The document as UTF-8 text (with the XML declaration), indented when format is true; false for a document
    // that saveFile would not write.
    bool saveBuffer(Zeltrova::u8string& text, bool format) const;
    bool saveFile(qmdisk::Env* env, const std::string& path, bool format, ZeltrovaException& ex,
                  unsigned mode = 0644) const;

    xmlDocPtr get() const { return doc_; }
    explicit operator bool() const { return doc_ != nullptr; }
    void reset(xmlDocPtr doc = nullptr);
    // Gives up ownership.
    xmlDocPtr release();

private:
    xmlDocPtr doc_ = nullptr;
};

}  // namespace qmxml
