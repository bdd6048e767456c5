// Declared attributes of a document or page template, inherited from the parent template and overridable in place.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GenericProperty.h"

class Attribute;

// One declared attribute with its properties. Made as qmbase::ReferencedImpl<AttributeTemplate>.
class AttributeTemplate : public qmbase::ReferencedObject {
public:
    virtual ~AttributeTemplate() = default;
    // A new attribute bound to this template, with an empty value; it holds no reference on the template.
    virtual std::unique_ptr<Attribute> createAttribute();
    // Reads the `Attribute` element, starting from parent's properties (parent may be null).
    virtual bool read(xmlNodePtr element, const AttributeTemplate* parent, ZeltrovaException& ex);

    const Zeltrova::u8string& getName() const { return name_; }
    const GenericPropertySet& getProperties() const { return properties_; }

private:
    Zeltrova::u8string name_;
    GenericPropertySet properties_;
};

// The ordered attribute declarations of a template. Inherited declarations are shared with the parent's set.
class AttributeSetTemplate {
public:
    AttributeSetTemplate() = default;
    virtual ~AttributeSetTemplate() = default;
    AttributeSetTemplate(const AttributeSetTemplate&) = delete;
    AttributeSetTemplate& operator=(const AttributeSetTemplate&) = delete;

    // Starts from parent (may be null), then reads every direct `Attribute` child of element: a known name is
    // replaced at its position, a new one appended.
    bool read(xmlNodePtr element, const AttributeSetTemplate* parent, ZeltrovaException& ex);
    // Remembers parent and takes over its declarations in its order; null does nothing.
    void inheritFrom(const AttributeSetTemplate* parent);

    int getCount() const { return static_cast<int>(templates_.size()); }
    // The declaration at position, null when position is not below the count.
    AttributeTemplate* getAttributeTemplate(int position) const;
    const AttributeSetTemplate* getParent() const { return parent_; }

private:
    const AttributeSetTemplate* parent_ = nullptr;
    std::vector<ReferencedPtr<AttributeTemplate>> templates_;
    std::map<std::string, int> index_;
};
