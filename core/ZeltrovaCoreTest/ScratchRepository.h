// What every suite of the self-check program shares: the XML descriptions it opens repositories with, a
// repository opened on a scratch folder in the order every user follows and closed the same way, the task
// description of the task checks, and content helpers.
#pragma once

#include <cppunit/extensions/HelperMacros.h>

#include <list>
#include <memory>
#include <string>

#include "Attribute.h"
#include "DocumentRepository.h"
#include "DocumentRepositoryLock.h"
#include "SqliteRepository.h"
#include "Task.h"

namespace coreselfcheck {

// Scratch folders, relative to the working directory.
inline constexpr char kRepositoryFolder[] = "repository";
inline constexpr char kRepositoriesFolder[] = "repositories";

// Page type "pokus" declaring "extension" and "creationtime".
extern const char kPageDescription[];
// "root" (ID with mask and size, TEST; docType, text, canCreate) and "TestDocument" inheriting it.
extern const char kDocumentDescription[];
// "Zeltrova.rootDocument" whose "Document.lock" stands inside an `Attributes` element (so it declares nothing).
extern const char kRootDescription[];
// "Zeltrova.unknownType" with "Zeltrova.originalDocumentType" inside an `Attributes` element.
extern const char kUnknownTypeDescription[];

// One DocumentRepository over a SQLite repository in a scratch folder.
class ScratchRepository {
public:
    explicit ScratchRepository(std::string folder) : folder_(std::move(folder)) {}
    // Closes a repository still open; never throws.
    ~ScratchRepository();
    ScratchRepository(const ScratchRepository&) = delete;
    ScratchRepository& operator=(const ScratchRepository&) = delete;

    // Opens the folder, emptied first when fresh, with the standard descriptions (plus the unknown-type one when
    // asked). A failure is written to standard error and fails the running check.
    void open(bool fresh, bool withUnknownType = false);
    // Lock, close, release, delete, end the lock, give the store back. Nothing happens when not open.
    void close();
    void reopen() {
        close();
        open(false, withUnknownType_);
    }

    DocumentRepository* get() const { return repository_.get(); }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    bool withUnknownType_ = false;
    SqliteRepositoryFactory factory_;
    PersistentRepositoryI* persistent_ = nullptr;
    std::unique_ptr<DocumentRepository> repository_;
};

// The task of the task checks: "ID", "NAME", "DESCRIPTION", active, "PRIORITY", "CREATIONDATE", "EXPIRATIONDATE",
// confirmation on, and the actions ("1", "Name-1", "Description-1") to ("3", "Name-3", "Description-3").
SimpleTaskDescription testTaskDescription();
// Those three actions in the order given.
std::list<TaskAction> testActions();
// The task's actions, in its order.
std::list<TaskAction> actionsOf(const Task& task);

// An attribute's value, "<absent>" when there is none.
std::string valueOf(AttributeAccess& object, const std::string& name);

// The whole content behind a page or view, read 10 bytes at a time; fails the check when it cannot be read.
template <class Source>
std::string readContent(DocumentRepositoryTransaction* transaction, Source& source) {
    ReferencedPtr<DataReaderI> reader;
    CPPUNIT_ASSERT(source.getDataReader(transaction, reader.getAssigmentAddress()));
    std::string content;
    char buffer[10];
    uint32_t got = 0;
    do {
        CPPUNIT_ASSERT(reader->read(buffer, sizeof buffer, got));
        content.append(buffer, got);
    } while (got > 0);
    return content;
}

// Replaces the content behind a page or view; fails the check when it cannot be written.
template <class Source>
void writeContent(DocumentRepositoryTransaction* transaction, Source& source, const std::string& content) {
    ReferencedPtr<DataWriterI> writer;
    CPPUNIT_ASSERT(source.getDataWriter(transaction, writer.getAssigmentAddress()));
    CPPUNIT_ASSERT(writer->write(content.data(), static_cast<uint32_t>(content.size())));
    CPPUNIT_ASSERT(writer->close());
}

// The number of documents an iterator walks.
size_t countDocuments(DocumentRepository& repository, DocumentRepositoryTransaction* transaction);

}  // namespace coreselfcheck
