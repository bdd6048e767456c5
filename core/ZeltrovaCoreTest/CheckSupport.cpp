/*
 * Holds the XML texts repositories are opened with in the checks, and two helpers that read a
 * repository back. The texts are plain constants that the opening code parses and passes on as
 * descriptions, so an edit here changes the types every check works with. The helpers keep no
 * state and work inside the caller's transaction.
 */
#include "CheckSupport.h"

#include "DocumentRepositoryLock.h"

namespace coreselfcheck {

const char kPageDescription[] = R"(<Objects>
  <Object type="pokus">
    <Attribute name="extension"/>
    <Attribute name="creationtime"/>
  </Object>
</Objects>)";

const char kDocumentDescription[] = R"(<Documents>
  <Document type="root">
    <Attribute name="ID">
      <Property name="mask" value="XXXXXX"/>
      <Property name="size">10</Property>
    </Attribute>
    <Attribute name="TEST"/>
    <Property name="docType" value="root"/>
    <Property name="text" value="Text"/>
    <Property name="canCreate" value="N"/>
  </Document>
  <Document type="TestDocument" inherit="root">
    <Attribute name="ID">
      <Property name="mask" value="YYYYY"/>
    </Attribute>
    <Property name="docType" value="TestDocument"/>
    <Property name="canCreate" value="Y"/>
  </Document>
</Documents>)";

const char kRootDescription[] = R"(<Documents>
  <Document type="Zeltrova.rootDocument">
    <Attributes>
      <Attribute name="Document.lock"/>
    </Attributes>
  </Document>
</Documents>)";

const char kUnknownTypeDescription[] = R"(<Documents>
  <Document type="Zeltrova.unknownType">
    <Attributes>
      <Attribute name="Zeltrova.originalDocumentType"/>
    </Attributes>
  </Document>
</Documents>)";

std::string valueOf(AttributeAccess& object, const std::string& name) {
    std::string value;
    // The marker lets a check tell a missing attribute from one that is present but empty.
    return object.getAttribute(name, value) ? value : "<absent>";
}

size_t countDocuments(DocumentRepository& repository, DocumentRepositoryTransaction* transaction) {
    // The iterator belongs to the repository and goes back through releaseDocumentIterator. It
    // starts before the first document, so an empty repository gives 0.
    DocumentIterator* it = repository.getDocumentIterator(transaction);
    size_t count = 0;
    while (it->next()) ++count;
    repository.releaseDocumentIterator(transaction, it);
    return count;
}

}  // namespace coreselfcheck
