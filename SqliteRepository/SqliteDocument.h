// A stored document: one dbDocument row (type, attributes, binding) and the dbObject rows that name it. The
// object keeps no copy of the row but the type it was loaded with.
#pragma once

#include <cstdint>
#include <string>

#include "PersistenceInterfaces.h"

class SqliteDatabase;

class SqliteDocument : public PersistentDocumentI {
public:
    SqliteDocument(SqliteDatabase& database, int64_t id = 0, const std::string& type = std::string())
        : database_(database), id_(id), type_(type) {}
    ~SqliteDocument() override = default;

    // Adds the stored pairs to attributes; a name already there keeps its value.
    bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) override;
    bool setAttributes(PersistentTransactionContextI* ctx, const AttributeMap& attributes) override;
    PersistentObjectI* createObject(PersistentTransactionContextI* ctx) override;
    bool removeObject(PersistentTransactionContextI* ctx, PersistentObjectI* object) override;
    bool releaseObject(PersistentObjectI* object) override;
    // The type held since loading (empty for a document made by createDocument).
    const std::string& getType(PersistentTransactionContextI* ctx) override;
    // Rewrites the stored type; the held type stays.
    bool setType(PersistentTransactionContextI* ctx, const Zeltrova::u8string& type) override;
    bool getObjects(PersistentTransactionContextI* ctx, std::list<PersistentObjectI*>& objects) override;
    bool getTask(PersistentTransactionContextI* ctx, PersistentTaskI** task,
                 PersistentTaskDocumentI** binding) override;

    int64_t getId() const { return id_; }
    SqliteDatabase& getDatabase() const { return database_; }
    // Removes the row (its object rows go with it, their files do not); false when it was gone.
    bool remove();

private:
    SqliteDatabase& database_;
    int64_t id_;
    std::string type_;
};
