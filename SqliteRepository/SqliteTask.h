// A stored task (one dbTask row with its actions) and its binding to a document (one dbTaskDocument row, whose id
// is the task's). The objects are handles on their rows; freeing them never touches the database.
#pragma once

#include <cstdint>

#include "PersistenceInterfaces.h"

class SqliteDatabase;

// The stored form of a task state: 0..4 become 1..5, anything else 0; loading maps 1..5 back and all else to 4.
int encodeTaskState(int state);
int decodeTaskState(int64_t stored);

class SqliteTask : public PersistentTaskI {
public:
    SqliteTask(SqliteDatabase& database, int64_t id) : id_(id), database_(database) {}
    ~SqliteTask() override = default;

    // Null when the document is of another implementation, when either row is missing, or when the task or the
    // document is bound already.
    PersistentTaskDocumentI* bindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                                          bool allowDelete, bool allowCommit, const std::string& condition) override;
    // False, nothing changed, unless this task is bound to exactly that document.
    bool unbindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                        PersistentTaskDocumentI* binding) override;
    bool releaseTaskDocument(PersistentDocumentI* document, PersistentTaskDocumentI* binding) override;
    bool update(PersistentTransactionContextI* ctx, const std::string& taskId, const std::string& name,
                const std::string& description, int internalState, const std::string& priority,
                const std::string& creationDate, const std::string& expirationDate, bool sendConfirmation) override;
    // Actions come in stored order, which is the reverse of the order given at creation.
    bool load(PersistentTransactionContextI* ctx, std::string& taskId, std::string& name, std::string& description,
              int& internalState, std::string& priority, std::string& creationDate, std::string& expirationDate,
              bool& sendConfirmation, std::list<TaskAction>& actions) override;

    int64_t getId() const { return id_; }
    // Removes the row; its binding goes with it and the bound document's link becomes NULL. False when gone.
    bool remove();

private:
    int64_t id_;
    SqliteDatabase& database_;
};

class SqliteTaskDocument : public PersistentTaskDocumentI {
public:
    SqliteTaskDocument(SqliteDatabase& database, int64_t taskId) : database_(database), id_(taskId) {}
    ~SqliteTaskDocument() override = default;

    bool update(PersistentTransactionContextI* ctx, bool allowDelete, bool allowCommit,
                const std::string& condition) override;
    // A NULL stored condition leaves condition as it was.
    bool load(PersistentTransactionContextI* ctx, bool& allowDelete, bool& allowCommit,
              std::string& condition) override;

private:
    SqliteDatabase& database_;
    int64_t id_;
};
