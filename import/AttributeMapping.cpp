/*
 * Loads renaming and translation rules from an XML mapping file and applies them to a document in
 * memory. readMappingFile fills rules_ by source name; mapDocument looks each attribute up through
 * find, lets the rule translate the value, and puts the result in place of the old attributes.
 * With an empty table the values pass through unchanged.
 */
#include "AttributeMapping.h"

#include "LumbrixLocalDocument.h"
#include "qmxml.h"

Zeltrova::u8string AttributeMapping::map(const Zeltrova::u8string& value) const {
    const auto it = values.find(value);
    return it != values.end() ? it->second : value;
}

bool AttributeMappingTable::readMappingFile(qmdisk::Env* env, const std::string& name, std::ostream& errors) {
    Zeltrova::u8string path;
    path.setAcp(name);
    ZeltrovaException ex;
    qmxml::XMLDocPtr xml(qmxml::loadFile(env, path, ex));
    if (!xml) {
        // A load that fails without a message prints nothing here; the caller learns of it from
        // the false result alone.
        if (!ex.empty()) errors << ex.messages().front() << std::endl;
        return false;
    }
    for (qmxml::Node node = xml.getRootElement().getChildElement(); node; node = node.getNextElement()) {
        if (!node.isName("Attribute")) continue;
        Zeltrova::u8string source;
        if (!node.getPropertyString("src", source) || source.empty()) {
            errors << "Cannot read attribute 'src'" << std::endl;
            return false;
        }
        auto rule = std::make_unique<AttributeMapping>();
        node.getPropertyString("trg", rule->target);
        for (qmxml::Node value = node.getChildElement(); value; value = value.getNextElement()) {
            Zeltrova::u8string from, to;
            // An incomplete pair is skipped without an error, so a value cannot be translated to
            // empty text.
            if (value.getPropertyString("src", from) && value.getPropertyString("trg", to) && !from.empty() &&
                !to.empty())
                rule->values[from] = to;
        }
        // A second Attribute with the same src replaces the earlier rule whole; their value lists
        // are not combined.
        rules_[source] = std::move(rule);
    }
    return true;
}

const AttributeMapping* AttributeMappingTable::find(const Zeltrova::u8string& source) const {
    const auto it = rules_.find(source);
    return it != rules_.end() ? it->second.get() : nullptr;
}

void AttributeMappingTable::mapDocument(LumbrixLocalDocument& document) const {
    if (const AttributeMapping* rule = find(kTypeRule)) document.setType(rule->map(document.getType()).c_str());

    std::map<std::string, std::string> attributes;
    document.getAttributes(attributes);
    // Walked in name order, so when two attributes land on one name the later source name wins.
    std::map<std::string, std::string> mapped;
    // Results go into a second map, so a renamed attribute is not mapped again: with rules a to b
    // and b to c, attribute a ends as b.
    for (const auto& [name, value] : attributes) {
        if (const AttributeMapping* rule = find(name))
            mapped[rule->target.empty() ? name : rule->target] = rule->map(value);
        else if (!name.empty())
            mapped[name] = value;
    }
    document.clearAttributes();
    document.setAttributes(mapped);
}
