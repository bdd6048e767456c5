/*
 * Reads and writes task rows and the rows that bind a task to a document, each handle holding just
 * an id and the database. A binding is recorded in three places: its own row, which carries the
 * task's id, and a documentTask link in both the task and the document row. bindDocument and
 * unbindDocument check both links before they change anything. No method opens a transaction
 * itself, so the caller's transaction is what keeps several statements together.
 */
#include "SqliteTask.h"

#include "SqliteArrays.h"
#include "SqliteDatabase.h"
#include "SqliteDocument.h"
#include "SqliteStatement.h"

namespace {

// The binding named by a row's documentTask: false when the row is missing, else binding is 0 for none.
bool selectBinding(SqliteDatabase& db, const char* sql, int64_t id, int64_t& binding) {
    SqliteStatement select(db, sql);
    select.bindInt(1, id);
    if (!select.step()) return false;
    // As 0 stands for no binding, a real binding must have another id.
    binding = select.isNull(0) ? 0 : select.columnInt(0);
    return true;
}

constexpr const char* kTaskBinding = "SELECT documentTask FROM dbTask WHERE id = ?";
constexpr const char* kDocumentBinding = "SELECT documentTask FROM dbDocument WHERE id = ?";

}  // namespace

// State 2 is stored as 3 and read back as 2, but 7 is stored as 0 and read back as 4: a state out
// of range does not survive the round trip.
int encodeTaskState(int state) { return state >= 0 && state <= 4 ? state + 1 : 0; }

int decodeTaskState(int64_t stored) { return stored >= 1 && stored <= 5 ? static_cast<int>(stored) - 1 : 4; }

PersistentTaskDocumentI* SqliteTask::bindDocument(PersistentTransactionContextI*, PersistentDocumentI* document,
                                                  bool allowDelete, bool allowCommit, const std::string& condition) {
    auto* doc = dynamic_cast<SqliteDocument*>(document);
    // A document of another database is refused, because its id would name an unrelated row here.
    if (!doc || &doc->getDatabase() != &database_) return nullptr;
    // A second binding of the task or of the document would leave one of the two links naming the wrong row.
    int64_t taskBinding = 0, documentBinding = 0;
    if (!selectBinding(database_, kTaskBinding, id_, taskBinding) ||
        !selectBinding(database_, kDocumentBinding, doc->getId(), documentBinding) || taskBinding != 0 ||
        documentBinding != 0) {
        return nullptr;
    }
    // The binding row is inserted before the two links that name it. For task 7 and document 12,
    // row 7 is created with document 12, and then documentTask becomes 7 in both rows. A failure
    // in between is undone only by rolling the caller's transaction back.
    SqliteStatement(database_,
                    "INSERT INTO dbTaskDocument(id, condAttrs, document, allowDelete, allowCommit, task) "
                    "VALUES(?, ?, ?, ?, ?, ?)")
        .bindInt(1, id_)
        .bindText(2, condition)
        .bindInt(3, doc->getId())
        .bindBool(4, allowDelete)
        .bindBool(5, allowCommit)
        .bindInt(6, id_)
        .run();
    SqliteStatement(database_, "UPDATE dbTask SET documentTask = ? WHERE id = ?").bindInt(1, id_).bindInt(2, id_).run();
    SqliteStatement(database_, "UPDATE dbDocument SET documentTask = ? WHERE id = ?")
        .bindInt(1, id_)
        .bindInt(2, doc->getId())
        .run();
    // The caller owns this handle until it passes it to unbindDocument or releaseTaskDocument.
    return new SqliteTaskDocument(database_, id_);
}

bool SqliteTask::unbindDocument(PersistentTransactionContextI*, PersistentDocumentI* document,
                                PersistentTaskDocumentI* binding) {
    auto* doc = dynamic_cast<SqliteDocument*>(document);
    if (!doc || &doc->getDatabase() != &database_) return false;
    int64_t taskBinding = 0, documentBinding = 0;
    // Both links must be set and equal. If the task names binding 7 and the document names 9, they
    // are not bound to each other and nothing is changed.
    if (!selectBinding(database_, kTaskBinding, id_, taskBinding) ||
        !selectBinding(database_, kDocumentBinding, doc->getId(), documentBinding) || taskBinding == 0 ||
        documentBinding != taskBinding) {
        return false;
    }
    // The document lets go of the binding before the row it names is deleted.
    SqliteStatement(database_, "UPDATE dbDocument SET documentTask = NULL WHERE id = ?")
        .bindInt(1, doc->getId())
        .run();
    // Removing the binding row clears the task's link too (ON DELETE SET NULL).
    SqliteStatement(database_, "DELETE FROM dbTaskDocument WHERE id = ?").bindInt(1, taskBinding).run();
    // The handle is freed only on success; after false it still belongs to the caller.
    delete dynamic_cast<SqliteTaskDocument*>(binding);
    return true;
}

bool SqliteTask::releaseTaskDocument(PersistentDocumentI*, PersistentTaskDocumentI* binding) {
    // Frees the handle only; the binding stays in the database.
    delete dynamic_cast<SqliteTaskDocument*>(binding);
    return true;
}

bool SqliteTask::update(PersistentTransactionContextI*, const std::string& taskId, const std::string& name,
                        const std::string& description, int internalState, const std::string& priority,
                        const std::string& creationDate, const std::string& expirationDate, bool sendConfirmation) {
    // Actions and the document link are not part of the update and keep their values.
    SqliteStatement update(database_,
                           "UPDATE dbTask SET taskId = ?, name = ?, description = ?, internalState = ?, "
                           "sendConfirmation = ?, priority = ?, creationDate = ?, expirationDate = ? WHERE id = ?");
    update.bindText(1, taskId)
        .bindText(2, name)
        .bindText(3, description)
        .bindInt(4, encodeTaskState(internalState))
        .bindBool(5, sendConfirmation)
        .bindText(6, priority)
        .bindText(7, creationDate)
        .bindText(8, expirationDate)
        .bindInt(9, id_)
        .run();
    // SQLite counts a matched row as changed even when the new values equal the old ones, so false
    // means that the row is gone.
    return update.changes() > 0;
}

bool SqliteTask::load(PersistentTransactionContextI*, std::string& taskId, std::string& name,
                      std::string& description, int& internalState, std::string& priority,
                      std::string& creationDate, std::string& expirationDate, bool& sendConfirmation,
                      std::list<TaskAction>& actions) {
    SqliteStatement select(database_,
                           "SELECT taskId, name, description, internalState, sendConfirmation, priority, "
                           "creationDate, expirationDate, actions FROM dbTask WHERE id = ?");
    select.bindInt(1, id_);
    // A missing row returns before any output is written.
    if (!select.step()) return false;
    // Decoded before the outputs are assigned, so that an exception here would leave them as they
    // were.
    DbTaskActions stored = decodeActions(select.columnBytes(8));
    taskId = select.columnBytes(0);
    name = select.columnBytes(1);
    description = select.columnBytes(2);
    internalState = decodeTaskState(select.columnInt(3));
    sendConfirmation = select.columnBool(4);
    priority = select.columnBytes(5);
    creationDate = select.columnBytes(6);
    expirationDate = select.columnBytes(7);
    // Actions are added behind what the list already holds, so the caller should pass an empty
    // one.
    for (const DbTaskAction& a : stored) actions.emplace_back(a.actionCode, a.name, a.description);
    return true;
}

bool SqliteTask::remove() {
    SqliteStatement remove(database_, "DELETE FROM dbTask WHERE id = ?");
    remove.bindInt(1, id_).run();
    // The handle itself lives on; SqliteRepository::removeTask deletes it after a true result.
    return remove.changes() > 0;
}

bool SqliteTaskDocument::update(PersistentTransactionContextI*, bool allowDelete, bool allowCommit,
                                const std::string& condition) {
    SqliteStatement update(database_,
                           "UPDATE dbTaskDocument SET allowDelete = ?, allowCommit = ?, condAttrs = ? WHERE id = ?");
    // The row is found by the task's id, which is also the binding's. Which document is bound
    // cannot be changed here.
    update.bindBool(1, allowDelete).bindBool(2, allowCommit).bindText(3, condition).bindInt(4, id_).run();
    return update.changes() > 0;
}

bool SqliteTaskDocument::load(PersistentTransactionContextI*, bool& allowDelete, bool& allowCommit,
                              std::string& condition) {
    SqliteStatement select(database_, "SELECT allowDelete, allowCommit, condAttrs FROM dbTaskDocument WHERE id = ?");
    select.bindInt(1, id_);
    // With the row gone, the outputs keep their old values.
    if (!select.step()) return false;
    allowDelete = select.columnBool(0);
    allowCommit = select.columnBool(1);
    if (!select.isNull(2)) condition = select.columnBytes(2);
    return true;
}
