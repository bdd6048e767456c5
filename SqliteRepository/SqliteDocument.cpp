/*
 * Each call becomes one or a few short SQL statements on dbDocument and dbObject, keyed by id_, so
 * an answer reflects the row as it is at that moment; the type alone is answered from memory.
 * Objects and tasks are handed out as new wrappers built from the database reference and an id.
 * The caller gives object wrappers back through releaseObject, which leaves the stored object
 * alone, or removeObject, which removes it as well.
 */
#include "SqliteDocument.h"

#include <memory>

#include "SqliteArrays.h"
#include "SqliteDatabase.h"
#include "SqliteObject.h"
#include "SqliteStatement.h"
#include "SqliteTask.h"

bool SqliteDocument::getAttributes(PersistentTransactionContextI*, AttributeMap& attributes) {
    SqliteStatement select(database_, "SELECT attributes FROM dbDocument WHERE id = ?");
    select.bindInt(1, id_);
    // No row means the document is gone; the map is then left as it came in.
    if (!select.step()) return false;
    for (DbAttribute& a : decodeAttributes(select.columnBytes(0))) {
        attributes.emplace(std::move(a.name), std::move(a.value));
    }
    return true;
}

bool SqliteDocument::setAttributes(PersistentTransactionContextI*, const AttributeMap& attributes) {
    SqliteStatement update(database_, "UPDATE dbDocument SET attributes = ? WHERE id = ?");
    // The whole encoded set is replaced, so a stored name that attributes lacks is dropped.
    update.bindBlob(1, encodeAttributes(mapToAttributes(attributes))).bindInt(2, id_).run();
    // SQLite counts a matched row as changed even when the new value equals the old one, so false
    // means that no row has this id.
    return update.changes() > 0;
}

PersistentObjectI* SqliteDocument::createObject(PersistentTransactionContextI*) {
    int64_t objectId = 0;
    if (!database_.nextObjectId(objectId)) return nullptr;
    {
        // The document must still exist before an object row may name it. The block ends this
        // SELECT before the INSERT below runs.
        SqliteStatement select(database_, "SELECT 1 FROM dbDocument WHERE id = ?");
        if (!select.bindInt(1, id_).step()) return nullptr;
    }
    database_.noteNewObject(objectId);
    SqliteStatement(database_, "INSERT INTO dbObject(id, document) VALUES(?, ?)")
        .bindInt(1, objectId)
        .bindInt(2, id_)
        .run();
    return new SqliteObject(database_, objectId);
}

bool SqliteDocument::removeObject(PersistentTransactionContextI* ctx, PersistentObjectI* object) {
    // Ours from here on, also when the removal throws.
    std::unique_ptr<SqliteObject> own(dynamic_cast<SqliteObject*>(object));
    // Null and objects of another class end here; own is empty then, so such an object is not
    // deleted.
    if (!own) return false;
    own->remove(ctx);
    return true;
}

bool SqliteDocument::releaseObject(PersistentObjectI* object) {
    delete object;
    return true;
}

const std::string& SqliteDocument::getType(PersistentTransactionContextI*) { return type_; }

bool SqliteDocument::setType(PersistentTransactionContextI*, const Zeltrova::u8string& type) {
    SqliteStatement update(database_, "UPDATE dbDocument SET documentType = ? WHERE id = ?");
    update.bindText(1, type).bindInt(2, id_).run();
    return update.changes() > 0;
}

bool SqliteDocument::getObjects(PersistentTransactionContextI*, std::list<PersistentObjectI*>& objects) {
    {
        // Tells a missing document, which answers false, from one without objects, which answers
        // true and adds nothing to the list.
        SqliteStatement select(database_, "SELECT 1 FROM dbDocument WHERE id = ?");
        if (!select.bindInt(1, id_).step()) return false;
    }
    SqliteStatement select(database_, "SELECT id FROM dbObject WHERE document = ? ORDER BY id");
    select.bindInt(1, id_);
    while (select.step()) objects.push_back(new SqliteObject(database_, select.columnInt(0)));
    return true;
}

bool SqliteDocument::getTask(PersistentTransactionContextI*, PersistentTaskI** task,
                             PersistentTaskDocumentI** binding) {
    // The join yields a row only when the document is bound and its binding names a task;
    // otherwise both outputs stay as the caller set them.
    SqliteStatement select(database_,
                           "SELECT b.task FROM dbDocument d JOIN dbTaskDocument b ON b.id = d.documentTask "
                           "WHERE d.id = ? AND b.task IS NOT NULL");
    select.bindInt(1, id_);
    if (!select.step()) return false;
    const int64_t taskId = select.columnInt(0);
    *task = new SqliteTask(database_, taskId);
    *binding = new SqliteTaskDocument(database_, taskId);
    return true;
}

bool SqliteDocument::remove() {
    SqliteStatement remove(database_, "DELETE FROM dbDocument WHERE id = ?");
    remove.bindInt(1, id_).run();
    return remove.changes() > 0;
}
