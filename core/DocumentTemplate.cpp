/*
 * Builds document types from XML and makes documents from them. The root description has to be
 * read first, because its single template becomes the default parent of the types read later. Each
 * Document element then yields a template that starts from its parent's attributes and properties
 * and is registered under its type. A new document comes from the template found for its type and
 * gets its number last. Failed reads return false, and the outer steps add their own context to
 * the exception.
 */
#include "DocumentTemplate.h"

#include <libxml/xmlstring.h>

#include "Attribute.h"
#include "Document.h"
#include "PageTemplate.h"
#include "qmxml.h"

namespace {

bool isNamed(xmlNodePtr element, const char* name) {
    return xmlStrcmp(element->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

}  // namespace

DocumentTemplate::DocumentTemplate(const DocumentTemplate* parent, PageFactory* pageFactory)
    : parent_(parent), pageFactory_(pageFactory) {}

// The type is read first because the later messages name it. A failure can leave the template half
// filled, so DocumentFactory::read drops it unregistered.
bool DocumentTemplate::read(xmlNodePtr document, ZeltrovaException& ex) {
    if (!qmxml::getPropertyString(document, "type", type_)) {
        ZEX_ADD(ex, "Missing attribute 'type'");
        return false;
    }
    if (type_.empty()) {
        ZEX_ADD(ex, "Attribute 'type' is empty");
        return false;
    }
    if (!attributes_.read(document, parent_ ? &parent_->attributes_ : nullptr, ex)) {
        ZEX_ADD(ex, "Cannot initialize attributes, name=" + type_);
        return false;
    }
    if (!properties_.read(document, parent_ ? &parent_->properties_ : nullptr, ex)) {
        ZEX_ADD(ex, "Cannot initialize properties, name=" + type_);
        return false;
    }
    return true;
}

std::unique_ptr<Document> DocumentTemplate::createDocument(DocumentRepository* repository) {
    std::unique_ptr<AttributeSet> attributes = AttributeSet::create(&attributes_);
    if (!attributes) return nullptr;
    auto document = std::make_unique<Document>(this, pageFactory_);
    document->setRepository(repository);
    document->attributes_ = std::move(attributes);
    return document;
}

DocumentFactory::DocumentFactory(std::unique_ptr<PageFactory> pageFactory) : pageFactory_(std::move(pageFactory)) {}

// Templates go before the page factory that they point to.
DocumentFactory::~DocumentFactory() { templates_.clear(); }

// Stops at the first bad element; types registered before it stay registered.
bool DocumentFactory::read(xmlNodePtr documents, ZeltrovaException& ex) {
    if (!documents) {
        ZEX_ADD(ex, "Missing root node");
        return false;
    }
    if (!isNamed(documents, "Documents")) {
        ZEX_ADD(ex,
                "Expecting <Documents>, found <" + std::string(reinterpret_cast<const char*>(documents->name)) + ">");
        return false;
    }
    for (xmlNodePtr element = qmxml::getChildElement(documents); element; element = qmxml::getNextElement(element)) {
        if (!isNamed(element, "Document")) continue;
        // While the root itself is being read root_ is still null, so the root gets no parent.
        const DocumentTemplate* parent = root_;
        Zeltrova::u8string inherit;
        if (qmxml::getPropertyString(element, "inherit", inherit)) {
            // The root is known by name only as "DocumentType.Root".
            if (inherit == "Zeltrova.rootDocument") inherit = "DocumentType.Root";
            // Finds only types registered so far, so a parent must be described before its
            // children, in this description or an earlier one.
            parent = getTemplate(inherit);
            if (!parent) {
                ZEX_ADD(ex, "Cannot find template: " + inherit);
                return false;
            }
        }
        auto declared = std::make_unique<DocumentTemplate>(parent, pageFactory_.get());
        if (!declared->read(element, ex)) {
            ZEX_ADD(ex, "Cannot initialize template inherited from: " + inherit);
            return false;
        }
        const std::string type = declared->getName();
        // For a known type try_emplace moves nothing and the new template dies with this
        // iteration, so pointers to the first one, held by child templates and documents, stay
        // valid.
        templates_.try_emplace(type, std::move(declared));
    }
    return true;
}

bool DocumentFactory::readRoot(xmlNodePtr documents, ZeltrovaException& ex) {
    if (!read(documents, ex)) {
        ZEX_ADD(ex, "Cannot initialize rootTemplate from XML");
        return false;
    }
    // An empty description fails here too, which also makes begin() below valid.
    if (templates_.size() != 1) {
        ZEX_ADD(ex, "More root documents");
        return false;
    }
    root_ = templates_.begin()->second.get();
    const Zeltrova::u8string& type = root_->getName();
    if (type != "Zeltrova.rootDocument" && type != "DocumentType.Root") {
        ZEX_ADD(ex, "Root document have to have name DocumentType.Root");
        return false;
    }
    return true;
}

DocumentTemplate* DocumentFactory::getTemplate(const std::string& type) const {
    const auto found = templates_.find(type);
    return found == templates_.end() ? nullptr : found->second.get();
}

std::unique_ptr<Document> DocumentFactory::createDocument(DocumentRepository* repository, const std::string& type) {
    DocumentTemplate* declared = getTemplate(type);
    if (!declared) return nullptr;
    std::unique_ptr<Document> document = declared->createDocument(repository);
    // Numbered only after creation succeeded: if the first call makes document 1 and the second
    // names an unknown type, the third makes document 2.
    if (document) document->id_ = nextDocumentNumber_++;
    return document;
}
