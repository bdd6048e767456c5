// Named properties of document, page and attribute templates. A property object may be shared by a parent set
// and every set that inherits from it.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <vector>

#include "Referenced.h"
#include "ZeltrovaException.h"
#include "ZeltrovaString.h"

// One property value; its name is its key in the set. Made as qmbase::ReferencedImpl<GenericProperty>.
class GenericProperty : public qmbase::ReferencedObject {
public:
    virtual ~GenericProperty() = default;

    // The value is the element's `value` attribute when present (even empty), else its text; neither fails.
    bool read(xmlNodePtr element, ZeltrovaException& ex);
    void getValue(Zeltrova::u8string& value) const { value = value_; }
    const Zeltrova::u8string& value() const { return value_; }

private:
    Zeltrova::u8string value_;
};

// Ordered named properties: a parent's properties first (shared), then new names in document order.
class GenericPropertySet {
public:
    GenericPropertySet() = default;
    virtual ~GenericPropertySet() = default;
    GenericPropertySet(const GenericPropertySet&) = delete;
    GenericPropertySet& operator=(const GenericPropertySet&) = delete;

    // Starts from parent (may be null), then reads every direct `Property` child of element.
    bool read(xmlNodePtr element, const GenericPropertySet* parent, ZeltrovaException& ex);
    // Copies the parent's properties and index; used on a new, empty set only.
    void inheritFrom(const GenericPropertySet* parent);
    // Replaces a known name in place (unless the value is equal) or appends a new one; null is ignored.
    void setProperty(const Zeltrova::u8string& name, GenericProperty* property);
    // The position of name, -1 when the set has no such property.
    int findProperty(const Zeltrova::u8string& name) const;

    int getCount() const { return static_cast<int>(properties_.size()); }
    // The property at position, null when out of range.
    GenericProperty* getProperty(int position) const;

private:
    std::map<Zeltrova::u8string, int> index_;
    std::vector<ReferencedPtr<GenericProperty>> properties_;
};
