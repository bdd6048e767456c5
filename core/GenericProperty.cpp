/*
 * Reads property values from XML and keeps them in ordered sets that can start as a copy of a
 * parent set. The index maps a name to a position in the vector, so both must change together.
 * Nothing is ever removed, so an inherited property keeps the position it has in the parent.
 */
#include "GenericProperty.h"

#include <libxml/xmlstring.h>

#include "qmxml.h"

bool GenericProperty::read(xmlNodePtr element, ZeltrovaException& ex) {
    if (qmxml::getPropertyString(element, "value", value_)) return true;
    // Only the first child node carries the value: "a<!--x-->b" is "a", and a comment first means no value.
    const xmlNodePtr first = element ? element->children : nullptr;
    // Drops whatever an earlier read left, so the emptiness test below sees only this element's
    // text.
    value_.clear();
    if (first && (first->type == XML_TEXT_NODE || first->type == XML_CDATA_SECTION_NODE) && first->content) {
        value_ = reinterpret_cast<const char*>(first->content);
    }
    if (!value_.empty()) return true;
    ZEX_ADD(ex, "Tag is missing content (value)");
    return false;
}

// Inherits first so that the element's own properties override the parent's. Those stored before a
// failing child remain in the set.
bool GenericPropertySet::read(xmlNodePtr element, const GenericPropertySet* parent, ZeltrovaException& ex) {
    inheritFrom(parent);
    for (xmlNodePtr child = qmxml::getChildElement(element); child; child = qmxml::getNextElement(child)) {
        if (xmlStrcmp(child->name, reinterpret_cast<const xmlChar*>("Property")) != 0) continue;
        Zeltrova::u8string name;
        if (!qmxml::getPropertyString(child, "name", name)) {
            ZEX_ADD(ex, "Cannot find attribute 'name'");
            return false;
        }
        ReferencedPtr<GenericProperty> property(new qmbase::ReferencedImpl<GenericProperty>());
        if (!property->read(child, ex)) {
            ZEX_ADD(ex, "Cannot initialize Property, name=" + name);
            return false;
        }
        setProperty(name, property.get());
    }
    return true;
}

void GenericPropertySet::inheritFrom(const GenericPropertySet* parent) {
    if (!parent) return;
    // Copies pointers, not property objects, so a shared property must never be altered through a
    // child set.
    properties_ = parent->properties_;
    index_ = parent->index_;
}

void GenericPropertySet::setProperty(const Zeltrova::u8string& name, GenericProperty* property) {
    if (!property) return;
    const auto found = index_.find(name);
    if (found == index_.end()) {
        // The count is taken before the append, so it is the new slot's position: with two
        // properties held, the third gets 2.
        index_.emplace(name, getCount());
        properties_.emplace_back(property);
        return;
    }
    // Only this set's pointer is replaced; a parent sharing the old object keeps its value.
    ReferencedPtr<GenericProperty>& slot = properties_[found->second];
    // An equal value keeps the existing (possibly shared) object.
    if (slot->value() != property->value()) slot = property;
}

int GenericPropertySet::findProperty(const Zeltrova::u8string& name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? -1 : found->second;
}

GenericProperty* GenericPropertySet::getProperty(int position) const {
    // A -1 from findProperty may be passed straight in and gives null.
    if (position < 0 || position >= getCount()) return nullptr;
    return properties_[position].get();
}
