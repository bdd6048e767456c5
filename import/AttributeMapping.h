// The import tool's attribute mapping: rules read from a mapping file rename a document's attributes and
// translate their values (and translate the document type) before the document is sent.
//
// Mapping file (root of any name):
//   <Mapping>
//     <Attribute src="name" trg="newName">      one rule; trg optional (empty: the name stays)
//       <Value src="old value" trg="new value"/>  one translation; any element name
//     </Attribute>
//     <Attribute src="Document.type">...</Attribute>   translates the document type; its trg is not used
//   </Mapping>
#pragma once

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "Env.h"
#include "ZeltrovaAttributeMap.h"
#include "ZeltrovaString.h"

class LumbrixLocalDocument;

// One rule: the target name and the value translations of one source attribute.
struct AttributeMapping {
    Zeltrova::u8string target;  // empty: the attribute keeps its name
    ZeltrovaAttributeMap values;

    // The translation of value, or value itself when there is none.
    Zeltrova::u8string map(const Zeltrova::u8string& value) const;
};

// The rules of one mapping file, by source attribute name.
class AttributeMappingTable {
public:
    // Source name whose rule translates the document type.
    static constexpr const char* kTypeRule = "Document.type";

    // Reads the mapping file (name in the ANSI code page) through env into the table. False when it does not parse
    // (a file that declares a document type is named to errors), or when an Attribute lacks a non-empty src
    // ("Cannot read attribute 'src'" to errors; the rules before it stay).
    bool readMappingFile(qmdisk::Env* env, const std::string& name, std::ostream& errors = std::cerr);
    // Translates the document's type and renames and translates its attributes in place; attributes with an
    // empty name are dropped.
    void mapDocument(LumbrixLocalDocument& document) const;

    // The rule for source, or null.
    const AttributeMapping* find(const Zeltrova::u8string& source) const;
    size_t size() const { return rules_.size(); }

private:
    std::map<Zeltrova::u8string, std::unique_ptr<AttributeMapping>> rules_;
};
