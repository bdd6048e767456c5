// An in-memory store behind the persistence interfaces, for the core's tests. Its data outlives a repository
// object: a new MemoryRepository over the same MemoryStore is the repository reopened. It records transactions,
// counts live interface objects, reports calls that break the interfaces' rules, and fails or throws on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PersistenceInterfaces.h"

namespace memstore {

struct ViewData {
    AttributeMap attributes;
    std::string content;
};

struct ObjectState {
    AttributeMap attributes;
    std::string content;
    std::map<Zeltrova::u8string, ViewData> views;
};

struct ObjectRow {
    int64_t document = 0;
    ObjectState current;
    std::vector<ObjectState> snapshots;
};

struct DocumentRow {
    std::string type;
    AttributeMap attributes;
    std::vector<int64_t> objects;
    int64_t boundTask = 0;
};

struct BindingRow {
    int64_t document = 0;
    bool allowDelete = false;
    bool allowCommit = false;
    std::string condition;
};

struct TaskRow {
    std::string taskId, name, description;
    int state = 0;
    std::string priority, creationDate, expirationDate;
    bool sendConfirmation = false;
    std::list<TaskAction> actions;
    std::optional<BindingRow> binding;
};

struct Data {
    int64_t nextId = 1;
    std::map<int64_t, DocumentRow> documents;
    std::map<int64_t, ObjectRow> objects;
    std::map<int64_t, TaskRow> tasks;
};

enum class Kind { Document, Object, Task, Binding, View, Reader, Writer, Context, Iterator, Count };

// What a store call throws when told to.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MemoryStore {
public:
    MemoryStore();

    // The committed data, and the working data while a transaction is open.
    Data data;

    // From now on, calls number first to last (counting from 1; last 0: no end) of op fail with false or null, or
    // throw StoreError.
    void fail(const std::string& op, int first, int last = -1, bool throws = false);
    void throwAt(const std::string& op, int nth) { fail(op, nth, nth, true); }
    void clearFaults();
    int callCount(const std::string& op) const;

    // Interface objects of a kind (or all) that exist now.
    int live(Kind kind) const { return live_[static_cast<int>(kind)].load(); }
    int liveTotal() const;

    // "begin", "commit" and "rollback", in order, with a tag when one was set (see tag).
    std::vector<std::string> journal() const;
    void clearJournal();
    // A text added to the journal entries of the calling thread.
    static void tag(const std::string& text);
    // Calls that broke the interfaces' rules.
    std::vector<std::string> violations() const;
    bool inTransaction() const { return open_ != nullptr; }

    // Used by the interface objects.
    bool hit(const std::string& op);
    void check(PersistentTransactionContextI* context, const std::string& op);
    void violation(const std::string& text);
    void born(Kind kind) { ++live_[static_cast<int>(kind)]; }
    void died(Kind kind) { --live_[static_cast<int>(kind)]; }
    PersistentTransactionContextI* begin();
    void end(PersistentTransactionContextI* context, bool commit);

private:
    struct Fault {
        int first;
        int last;
        bool throws;
    };

    void record(const std::string& entry);

    mutable std::mutex mutex_;
    std::map<std::string, Fault> faults_;
    std::map<std::string, int> calls_;
    std::vector<std::string> journal_;
    std::vector<std::string> violations_;
    std::atomic<int> live_[static_cast<int>(Kind::Count)];
    PersistentTransactionContextI* open_ = nullptr;
    std::thread::id openThread_;
    std::optional<Data> before_;
};

// One opened repository over a store.
class MemoryRepository : public PersistentRepositoryI {
public:
    explicit MemoryRepository(MemoryStore& store) : store_(store) {}
    ~MemoryRepository() override;

    PersistentDocumentI* createDocument(PersistentTransactionContextI* ctx, const std::string& type) override;
    bool removeTask(PersistentTransactionContextI* ctx, PersistentTaskI* task) override;
    bool removeDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document) override;
    bool releaseTask(PersistentTaskI* task) override;
    bool releaseDocument(PersistentDocumentI* document) override;
    PersistentDocumentIteratorI* createDocumentIterator() override;
    PersistentTaskI* createTask(PersistentTransactionContextI* ctx, const std::string& taskId, const std::string& name,
                                const std::string& description, int internalState, const std::string& priority,
                                const std::string& creationDate, const std::string& expirationDate,
                                bool sendConfirmation, const std::list<TaskAction>& actions) override;
    bool visitDocuments(PersistentTransactionContextI* ctx, PersistentDocumentVisitorI* visitor) override;
    PersistentTransactionContextI* beginTransaction(bool write) override;
    void commitTransaction(PersistentTransactionContextI* ctx) override;
    void rollbackTransaction(PersistentTransactionContextI* ctx) override;
    void touchAutoIds() override {}

private:
    MemoryStore& store_;
};

}  // namespace memstore
