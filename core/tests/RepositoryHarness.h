// Test helpers: the XML descriptions the core's suites share, and a repository opened over an in-memory store
// in the order a real user follows (open, work under locks, close, give the store back).
#pragma once

#include <cppunit/extensions/HelperMacros.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "Attribute.h"
#include "CheckSupport.h"
#include "DocumentRepository.h"
#include "DocumentRepositoryLock.h"
#include "MemoryStore.h"
#include "ZeltrovaException.h"
#include "qmxml.h"

namespace coretest {

// The descriptions and helpers that the self-check program's suites use as well.
using coreselfcheck::countDocuments;
using coreselfcheck::kDocumentDescription;
using coreselfcheck::kPageDescription;
using coreselfcheck::kRootDescription;
using coreselfcheck::kUnknownTypeDescription;
using coreselfcheck::readContent;
using coreselfcheck::valueOf;
using coreselfcheck::writeContent;

// The repository factory's own last message when loading the stored documents fails.
inline constexpr char kCannotInitRepository[] = "Cannot initalize DocumentRepository";

// Parsed XML texts that stay alive with the holder.
class Descriptions {
public:
    // Parses text; fails the test when it is not well-formed.
    xmlNodePtr add(const std::string& text);

private:
    std::list<qmxml::XMLDocPtr> docs_;
};

// The messages of an error record, innermost first.
std::vector<std::string> messagesOf(const ZeltrovaException& ex);

// A DocumentRepository over a MemoryStore that outlives it, so it can be closed and opened again.
class RepositoryHarness {
public:
    RepositoryHarness() = default;
    ~RepositoryHarness();

    // Opens a repository on the store through the repository factory, with the standard descriptions plus extra
    // document descriptions; the record tells why when it fails (and then nothing is open).
    bool open(ZeltrovaException& ex, const std::vector<std::string>& extraDescriptions = {},
              std::unique_ptr<UnknownDocumentHandlerI> handler = nullptr);
    // Opens and fails the test when it cannot.
    void open();
    // Closes the repository the way every user does, and gives the store object back.
    void close();
    void reopen() {
        close();
        open();
    }

    memstore::MemoryStore store;
    std::unique_ptr<memstore::MemoryRepository> persistent;
    std::unique_ptr<DocumentRepository> repository;
};

// A freshly opened repository with one lock held, as most checks want.
class LockedRepository {
public:
    LockedRepository();
    ~LockedRepository();
    // Gives the lock up (so the repository can be closed or reopened) and takes it again.
    void unlock();
    void relock();
    DocumentRepository* repo() const { return harness.repository.get(); }

    RepositoryHarness harness;
    std::unique_ptr<DocumentRepositoryLock> lock;
    DocumentRepositoryTransaction* tx = nullptr;
};

// Records every notification as "<name> <document or page number>" (tasks by internal id).
class RecordingObserver : public DocumentRepositoryObserver {
public:
    void documentCreated(DocumentRepositoryTransaction*, Document* d) override;
    void documentRemoved(DocumentRepositoryTransaction*, Document* d) override;
    void documentChanged(DocumentRepositoryTransaction*, Document* d) override;
    void documentLocked(DocumentRepositoryTransaction*, Document* d) override;
    void documentUnlocked(DocumentRepositoryTransaction*, Document* d) override;
    void pageCreated(DocumentRepositoryTransaction*, Page* p) override;
    void pageRemoved(DocumentRepositoryTransaction*, Page* p) override;
    void pageChanged(DocumentRepositoryTransaction*, Page* p) override;
    void taskChanged(DocumentRepositoryTransaction*, Task* t) override;
    void taskCreated(DocumentRepositoryTransaction*, Task* t) override;
    void taskRemoved(DocumentRepositoryTransaction*, Task* t) override;

    // Notifications whose name starts with prefix.
    size_t count(const std::string& prefix) const;

    std::vector<std::string> events;
};

}  // namespace coretest
