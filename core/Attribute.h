// Attributes of documents and pages in memory: the template's declarations first, then free attributes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "PersistenceInterfaces.h"

class AttributeTemplate;
class AttributeSetTemplate;
class DocumentRepositoryTransaction;

// One name and value; the name comes from the template, or from the attribute itself when it is free.
class Attribute {
public:
    explicit Attribute(AttributeTemplate* declaration);
    explicit Attribute(const Zeltrova::u8string& name);
    virtual ~Attribute() = default;
    virtual const Zeltrova::u8string& getName() const;

    void getValue(std::string& value) const { value = value_; }
    void setValue(const std::string& value) { value_ = value; }
    const std::string& value() const { return value_; }
    AttributeTemplate* getTemplate() const { return template_; }

private:
    AttributeTemplate* template_ = nullptr;  // not owned, not counted; lives as long as the document factory
    Zeltrova::u8string name_;
    std::string value_;
};

// The working copy of a document's or page's attributes; attributes are never removed.
class AttributeSet {
public:
    virtual ~AttributeSet() = default;
    AttributeSet(const AttributeSet&) = delete;
    AttributeSet& operator=(const AttributeSet&) = delete;

    // One empty attribute per declaration of declarations, in its order; null when a declaration is missing.
    static std::unique_ptr<AttributeSet> create(const AttributeSetTemplate* declarations);

    // The first attribute of that name, or null.
    Attribute* findAttribute(const Zeltrova::u8string& name) const;
    // False, value untouched, when no attribute has the name.
    bool getValue(const Zeltrova::u8string& name, std::string& value) const;
    // Appends a free attribute when the name is new, then sets the value.
    void setValue(const Zeltrova::u8string& name, const std::string& value);
    // setValue for every entry in the map's order; nothing is removed.
    void setValues(const AttributeMap& values);
    // Sets every attribute's entry in values (empty values included); other entries stay. Always true.
    bool getValues(AttributeMap& values) const;

    const AttributeSetTemplate* getTemplate() const { return template_; }
    size_t size() const { return attributes_.size(); }

private:
    explicit AttributeSet(const AttributeSetTemplate* declarations) : template_(declarations) {}

    const AttributeSetTemplate* template_;
    std::vector<std::unique_ptr<Attribute>> attributes_;
};

// Reading and setting attributes of documents and pages by name. Setting changes memory only.
class AttributeAccess {
public:
    virtual Attribute* findAttribute(const Zeltrova::u8string& name) = 0;
    virtual bool getAttribute(const Zeltrova::u8string& name, std::string& value) = 0;
    // The transaction is accepted and not used: the change reaches storage with the next explicit store.
    virtual void setAttribute(DocumentRepositoryTransaction* transaction, const Zeltrova::u8string& name,
                              const std::string& value) = 0;
    virtual ~AttributeAccess() = default;
};
