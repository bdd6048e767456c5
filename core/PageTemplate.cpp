/*
 * Reads the page description from XML and builds new pages from it. PageFactory checks the two
 * outer tags and hands the inner element to PageTemplate, which reads attribute and property
 * declarations from that same element. Each level adds its own message to the exception object
 * after a failure below it, so the texts run from cause to outer step.
 */
#include "PageTemplate.h"

#include <libxml/xmlstring.h>

#include "Attribute.h"
#include "Page.h"
#include "qmxml.h"

namespace {

bool isNamed(xmlNodePtr element, const char* name) {
    return xmlStrcmp(element->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string nameOf(xmlNodePtr element) { return reinterpret_cast<const char*>(element->name); }

}  // namespace

bool PageTemplate::read(xmlNodePtr object, ZeltrovaException& ex) {
    if (!attributes_.read(object, nullptr, ex)) {
        ZEX_ADD(ex, "Cannot initialize attributes");
        return false;
    }
    if (!properties_.read(object, nullptr, ex)) {
        ZEX_ADD(ex, "Cannot initialize properties");
        return false;
    }
    return true;
}

// The attribute set comes first so that no page leaves here without one: Page uses attributes_
// without a null check.
std::unique_ptr<Page> PageTemplate::createPage() const {
    std::unique_ptr<AttributeSet> attributes = AttributeSet::create(&attributes_);
    if (!attributes) return nullptr;
    auto page = std::make_unique<Page>();
    page->attributes_ = std::move(attributes);
    return page;
}

bool PageFactory::read(xmlNodePtr objects, ZeltrovaException& ex) {
    if (!objects) {
        ZEX_ADD(ex, "NULL pointer");
        return false;
    }
    if (!isNamed(objects, "Objects")) {
        ZEX_ADD(ex, "Missing tag <Objects>, but found <" + nameOf(objects) + ">");
        return false;
    }
    const xmlNodePtr object = qmxml::getChildElement(objects);
    if (!object) {
        ZEX_ADD(ex, "NULL pointer");
        return false;
    }
    if (!isNamed(object, "Object")) {
        ZEX_ADD(ex, "Missing tag <Object>, but found <" + nameOf(object) + ">");
        return false;
    }
    // Replaces an earlier template before the new one is read; the tag failures above return
    // sooner and leave the earlier one in place.
    template_ = std::make_unique<PageTemplate>();
    if (!template_->read(object, ex)) {
        ZEX_ADD(ex, "Cannot initialize PageTemplate");
        return false;
    }
    return true;
}

std::unique_ptr<Page> PageFactory::createPage() {
    if (!template_) return nullptr;
    std::unique_ptr<Page> page = template_->createPage();
    // A number is used up only when a page was made: the first gets 1, the next 2. This id is
    // separate from the "Page.number" attribute, which is not set here.
    if (page) page->id_ = nextPageNumber_++;
    return page;
}
