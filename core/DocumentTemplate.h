// Document types read from the root and document descriptions, and the factory that owns them and numbers
// new documents.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "AttributeTemplate.h"
#include "GenericProperty.h"

class Document;
class DocumentRepository;
class PageFactory;

// One document type: attribute declarations and properties inherited from its parent type.
class DocumentTemplate {
public:
    // parent: the type named by `inherit`, else the root template; null for the root itself. Neither is owned.
    DocumentTemplate(const DocumentTemplate* parent, PageFactory* pageFactory);
    virtual ~DocumentTemplate() = default;
    DocumentTemplate(const DocumentTemplate&) = delete;
    DocumentTemplate& operator=(const DocumentTemplate&) = delete;

    // Reads one `Document` element (its `type`, direct `Attribute` and `Property` children).
    bool read(xmlNodePtr document, ZeltrovaException& ex);
    const Zeltrova::u8string& getName() const { return type_; }
    // A new document of this type in repository, one empty attribute per declaration; the factory numbers it.
    std::unique_ptr<Document> createDocument(DocumentRepository* repository);

    const DocumentTemplate* getParent() const { return parent_; }
    const AttributeSetTemplate& getAttributeSetTemplate() const { return attributes_; }
    const GenericPropertySet& getProperties() const { return properties_; }

private:
    Zeltrova::u8string type_;
    const DocumentTemplate* parent_;
    AttributeSetTemplate attributes_;
    GenericPropertySet properties_;
    PageFactory* pageFactory_;
};

// Every document type of a repository, the root type and the process-local document numbers (from 1).
class DocumentFactory {
public:
    explicit DocumentFactory(std::unique_ptr<PageFactory> pageFactory);
    virtual ~DocumentFactory();
    DocumentFactory(const DocumentFactory&) = delete;
    DocumentFactory& operator=(const DocumentFactory&) = delete;

    // Reads the root description: exactly one `Document`, typed "Zeltrova.rootDocument" or "DocumentType.Root".
    bool readRoot(xmlNodePtr documents, ZeltrovaException& ex);
    // Reads one document description (`Documents`); a type registered earlier keeps its first template.
    bool read(xmlNodePtr documents, ZeltrovaException& ex);

    // The template of type, null when there is none.
    DocumentTemplate* getTemplate(const std::string& type) const;
    // A new document of type with the next number; null (no number used) when no template has the type.
    std::unique_ptr<Document> createDocument(DocumentRepository* repository, const std::string& type);

    PageFactory* getPageFactory() const { return pageFactory_.get(); }
    DocumentTemplate* getRootTemplate() const { return root_; }

private:
    uint32_t nextDocumentNumber_ = 1;
    std::unique_ptr<PageFactory> pageFactory_;
    std::map<std::string, std::unique_ptr<DocumentTemplate>> templates_;
    DocumentTemplate* root_ = nullptr;
};
