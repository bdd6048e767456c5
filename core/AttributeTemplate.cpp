/*
 * Reads attribute declarations from XML and merges them with those of a parent template. The
 * vector keeps the order, and a map from name to position lets a repeated name replace its
 * predecessor in place. Both have to change together.
 */
#include "AttributeTemplate.h"

#include <libxml/xmlstring.h>

#include "Attribute.h"
#include "qmxml.h"

std::unique_ptr<Attribute> AttributeTemplate::createAttribute() { return std::make_unique<Attribute>(this); }

bool AttributeTemplate::read(xmlNodePtr element, const AttributeTemplate* parent, ZeltrovaException& ex) {
    if (!qmxml::getPropertyString(element, "name", name_)) {
        ZEX_ADD(ex, "Missing attribute 'name'");
        return false;
    }
    // The parent's properties are the starting point, so the element needs to state only what
    // differs.
    if (!properties_.read(element, parent ? &parent->properties_ : nullptr, ex)) {
        ZEX_ADD(ex, "Cannot read properties");
        return false;
    }
    return true;
}

bool AttributeSetTemplate::read(xmlNodePtr element, const AttributeSetTemplate* parent, ZeltrovaException& ex) {
    // Has to come first: the loop recognizes an inherited name only through the index filled here.
    inheritFrom(parent);
    for (xmlNodePtr child = qmxml::getChildElement(element); child; child = qmxml::getNextElement(child)) {
        if (xmlStrcmp(child->name, reinterpret_cast<const xmlChar*>("Attribute")) != 0) continue;
        Zeltrova::u8string name;
        if (!qmxml::getPropertyString(child, "name", name)) {
            ZEX_ADD(ex, "Missing attribute 'name' in <Attribute>");
            return false;
        }
        const auto found = index_.find(name);
        // Held while the new declaration reads, since the slot may give up its reference below.
        ReferencedPtr<AttributeTemplate> earlier;
        if (found != index_.end()) earlier = templates_[found->second];

        ReferencedPtr<AttributeTemplate> declared(new qmbase::ReferencedImpl<AttributeTemplate>());
        if (!declared->read(child, earlier.get(), ex)) {
            ZEX_ADD(ex, "Cannot read properties, <Attribute name=\"" + name + "\">");
            return false;
        }
        if (found != index_.end()) {
            // Only this set's slot changes; the parent's set still refers to its own declaration.
            templates_[found->second] = declared;
        } else {
            // The count is taken before the push, so it is the new element's position: after three
            // declarations the fourth gets 3.
            index_.emplace(name, getCount());
            templates_.push_back(declared);
        }
    }
    return true;
}

void AttributeSetTemplate::inheritFrom(const AttributeSetTemplate* parent) {
    if (!parent) return;
    parent_ = parent;
    templates_.clear();
    index_.clear();
    for (const auto& declared : parent->templates_) {
        index_.emplace(declared->getName(), getCount());
        templates_.push_back(declared);
    }
}

AttributeTemplate* AttributeSetTemplate::getAttributeTemplate(int position) const {
    if (position < 0 || position >= getCount()) return nullptr;
    return templates_[position].get();
}
