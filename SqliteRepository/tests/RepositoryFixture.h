// Shared test support: a repository in a scratch folder, transactions, direct SQL on its database file, and
// helpers for content.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Env.h"
#include "PersistenceInterfaces.h"
#include "SqliteRepository.h"
#include "TempDir.h"

namespace sqlite_test {

// Opens and commits one transaction on a repository; the destructor commits what is still open.
class Transaction {
public:
    explicit Transaction(PersistentRepositoryI& repository);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    PersistentTransactionContextI* ctx() const { return ctx_; }
    void commit();
    // Commits and begins the next transaction.
    void restart();

private:
    PersistentRepositoryI& repository_;
    PersistentTransactionContextI* ctx_;
};

// Collects the visited documents (taking them over); refuses the refuseAt-th one (1-based) when set.
class CollectingVisitor : public PersistentDocumentVisitorI {
public:
    explicit CollectingVisitor(int refuseAt = 0) : refuseAt_(refuseAt) {}
    bool visit(PersistentTransactionContextI* ctx, PersistentDocumentI* document) override;

    std::vector<std::unique_ptr<PersistentDocumentI>> documents;
    int calls = 0;

private:
    int refuseAt_;
};

class RepositoryFixture {
public:
    explicit RepositoryFixture(qmdisk::Env* env = qmdisk::Env::Default());
    ~RepositoryFixture();

    const std::string& folder() const { return folder_; }
    std::string dbPath() const { return folder_ + "/db"; }
    std::string dataPath() const { return folder_ + "/data"; }
    SqliteRepository& repository() { return *repository_; }
    // Closes and opens the folder again; objects handed out before must have been released.
    void reopen();
    void close();

    // The documents in walk order after a fresh visit.
    std::vector<std::unique_ptr<PersistentDocumentI>> visitAll(PersistentTransactionContextI* ctx);

    // Runs SQL on the database file through a connection of its own: rows as "a|b|c", one per line.
    std::string query(const std::string& sql) const;
    // Every content file (in the hash folders under data), as paths relative to data, sorted.
    std::vector<std::string> dataFiles() const;

    zeltrova_test::TempDir temp;

private:
    qmdisk::Env* env_;
    SqliteRepositoryFactory factory_;
    std::string folder_;
    SqliteRepository* repository_ = nullptr;
};

// Writes bytes through a writer and closes it; false when any step failed.
bool writeAll(DataWriterI* writer, const std::string& bytes);
// Reads everything through a reader in pieces of chunk bytes.
std::string readAll(DataReaderI* reader, uint32_t chunk = 10);
// Content of an object or view, through getDataReader; "<none>" when it has none.
template <class T>
std::string contentOf(T* item, PersistentTransactionContextI* ctx) {
    ReferencedPtr<DataReaderI> reader;
    if (!item->getDataReader(ctx, reader.getAssigmentAddress())) return "<none>";
    return readAll(reader.get());
}
template <class T>
bool writeContent(T* item, PersistentTransactionContextI* ctx, const std::string& bytes) {
    ReferencedPtr<DataWriterI> writer;
    return item->getDataWriter(ctx, writer.getAssigmentAddress()) && writeAll(writer.get(), bytes);
}
// The bytes 0..9 shifted by from: from, from+1, ..., from+9.
std::string tenBytes(int from);

}  // namespace sqlite_test
