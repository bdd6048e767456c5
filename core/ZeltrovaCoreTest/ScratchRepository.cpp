#include "ScratchRepository.h"

#include <iostream>

#include "qmdisk.h"
#include "qmxml.h"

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

namespace {

// Parses one description; the holder frees it.
xmlNodePtr parse(qmxml::XMLDocPtr& holder, const char* text) {
    CPPUNIT_ASSERT_MESSAGE(text, holder.loadBuffer(text, std::char_traits<char>::length(text)));
    return holder.getRootElement().get();
}

}  // namespace

ScratchRepository::~ScratchRepository() {
    try {
        close();
    } catch (...) {
        // A repository that cannot be closed cleanly must not end the whole run.
    }
}

void ScratchRepository::open(bool fresh, bool withUnknownType) {
    withUnknownType_ = withUnknownType;
    // A folder that does not exist yet is created by the store.
    if (fresh) qmdisk::deleteDirContent(folder_);

    ZeltrovaException ex;
    persistent_ = factory_.create(folder_, ex);
    if (!persistent_) {
        std::cerr << ex.format() << "\nCannot open repository: " << folder_ << std::endl;
        CPPUNIT_FAIL("Cannot open repository: " + folder_);
    }

    // The parsed descriptions are freed when this scope ends; the repository keeps nothing of them.
    qmxml::XMLDocPtr page, root, documents, unknownType;
    std::list<xmlNodePtr> descriptions{parse(documents, kDocumentDescription)};
    if (withUnknownType) descriptions.push_back(parse(unknownType, kUnknownTypeDescription));
    repository_ = DocumentRepositoryFactory().createRepository(persistent_, descriptions, parse(root, kRootDescription),
                                                               parse(page, kPageDescription), nullptr, ex);
    if (!repository_) {
        factory_.destroy(persistent_);
        persistent_ = nullptr;
        std::cerr << ex.format() << std::endl;
        CPPUNIT_FAIL("Cannot create the document repository in " + folder_);
    }
}

void ScratchRepository::close() {
    if (!repository_) return;
    PersistentRepositoryI* closed = nullptr;
    {
        DocumentRepositoryLock lock(repository_.get(), 1);
        closed = repository_->close(lock.getContext());
        // Released before the repository goes: releasing touches it.
        lock.release();
        repository_.reset();
    }
    PersistentRepositoryI* persistent = std::exchange(persistent_, nullptr);
    factory_.destroy(persistent);
    CPPUNIT_ASSERT_MESSAGE("close hands back the repository it was given", closed == persistent);
}

SimpleTaskDescription testTaskDescription() {
    return SimpleTaskDescription("ID", "NAME", "DESCRIPTION", TASK_STATE_ACTIVE, "PRIORITY", "CREATIONDATE",
                                 "EXPIRATIONDATE", true, testActions());
}

std::list<TaskAction> testActions() {
    return {{"1", "Name-1", "Description-1"}, {"2", "Name-2", "Description-2"}, {"3", "Name-3", "Description-3"}};
}

std::list<TaskAction> actionsOf(const Task& task) {
    std::list<TaskAction> actions;
    task.getActions(actions);
    return actions;
}

std::string valueOf(AttributeAccess& object, const std::string& name) {
    std::string value;
    return object.getAttribute(name, value) ? value : "<absent>";
}

size_t countDocuments(DocumentRepository& repository, DocumentRepositoryTransaction* transaction) {
    DocumentIterator* it = repository.getDocumentIterator(transaction);
    size_t count = 0;
    while (it->next()) ++count;
    repository.releaseDocumentIterator(transaction, it);
    return count;
}

}  // namespace coreselfcheck
