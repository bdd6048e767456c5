// A stored page: one dbObject row (attributes, snapshots, views) plus its files in the content store. The object
// keeps no copy of the row; every operation reads it anew by id inside the caller's transaction.
#pragma once

#include <cstdint>

#include "PersistenceInterfaces.h"

class SqliteDatabase;
class SqliteTransactionContext;

class SqliteObject : public PersistentObjectI {
public:
    SqliteObject(SqliteDatabase& database, int64_t id) : database_(database), id_(id) {}
    ~SqliteObject() override = default;

    bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) override;
    bool setAttributes(PersistentTransactionContextI* ctx, const AttributeMap& attributes) override;
    bool getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) override;
    bool getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) override;
    bool copyContentTo(PersistentTransactionContextI* ctx, const Zeltrova::pstring& target) override;
    bool getContentPath(PersistentTransactionContextI* ctx, Zeltrova::pstring& path) override;
    uint32_t getContentSize(PersistentTransactionContextI* ctx) override;
    bool canRevert(PersistentTransactionContextI* ctx) override;
    // With move the source stays in its place until the transaction has committed.
    bool importContent(PersistentTransactionContextI* ctx, const Zeltrova::pstring& source, bool move) override;
    // The row changes only after the file step succeeded; a failure of either leaves the object as it was.
    bool revert(PersistentTransactionContextI* ctx, AttributeMap& attributes) override;
    // False when the content or a view has no file yet; a failure leaves the object as it was.
    bool createSnapshot(PersistentTransactionContextI* ctx) override;
    // False also for a name that is not a plain leaf name (it names a file).
    bool createView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                    PersistentObjectViewI** view) override;
    bool getView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                 PersistentObjectViewI** view) override;
    // The view's file goes once the transaction has committed.
    bool removeView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name) override;

    // Deletes the row, and every file of the object (current state and all snapshots) once the transaction has
    // committed; false when the row is gone.
    bool remove(PersistentTransactionContextI* ctx);
    int64_t getId() const { return id_; }

private:
    SqliteDatabase& database_;
    int64_t id_;
};

// One named view of an object, always of its current state. It holds no database: each call works on the
// database of the context it is given. It outlives the removal of its view; then only its file operations work.
class SqliteObjectView : public PersistentObjectViewI {
public:
    SqliteObjectView(int64_t objectId, int snapshot, const Zeltrova::u8string& name)
        : objectId_(objectId), snapshot_(snapshot), name_(name) {}
    ~SqliteObjectView() override = default;

    bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) override;
    // Drops the first attribute of that name and appends the new pair.
    bool setAttribute(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                      const Zeltrova::u8string& value) override;
    uint64_t getSize(PersistentTransactionContextI* ctx) override;
    bool getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) override;
    bool getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) override;

private:
    int64_t objectId_;
    int snapshot_;
    Zeltrova::u8string name_;
};
