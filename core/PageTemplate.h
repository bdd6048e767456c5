// The repository's one page type, read from the page description, and the factory that numbers new pages.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <memory>

#include "AttributeTemplate.h"
#include "GenericProperty.h"

class Page;

// Declarations of the `Object` element of the page description; read without a parent.
class PageTemplate {
public:
    PageTemplate() = default;
    virtual ~PageTemplate() = default;
    PageTemplate(const PageTemplate&) = delete;
    PageTemplate& operator=(const PageTemplate&) = delete;

    bool read(xmlNodePtr object, ZeltrovaException& ex);
    // A new page with one empty attribute per declaration; no document, observer, stored object or number yet.
    std::unique_ptr<Page> createPage() const;

    const AttributeSetTemplate& getAttributeSetTemplate() const { return attributes_; }
    const GenericPropertySet& getProperties() const { return properties_; }

private:
    AttributeSetTemplate attributes_;
    GenericPropertySet properties_;
};

// Reads the page description (`Objects` whose first child element is `Object`) and numbers pages from 1.
class PageFactory {
public:
    PageFactory() = default;
    virtual ~PageFactory() = default;
    PageFactory(const PageFactory&) = delete;
    PageFactory& operator=(const PageFactory&) = delete;

    bool read(xmlNodePtr objects, ZeltrovaException& ex);
    // A new page of the template with the next page number; null while no template was read.
    std::unique_ptr<Page> createPage();

    const PageTemplate* getPageTemplate() const { return template_.get(); }

private:
    uint32_t nextPageNumber_ = 1;
    std::unique_ptr<PageTemplate> template_;  // kept even when reading it failed
};
