/*
 * Carries out the calls on an object and its views as statements on one dbObject row and
 * operations on the object's files. Attributes, snapshots and views are blob columns: a change
 * decodes a column, edits it in memory and writes it back whole. A step that changes files
 * registers the object with the database first (protectObject, or noteDroppedFiles for files that
 * go at the commit), so a rollback can match files and row again. A missing row gives false, while
 * a throw from the row update or from removeAfterCommit is passed on after the files are put back.
 */
#include "SqliteObject.h"

#include "SqliteArrays.h"
#include "SqliteDatabase.h"
#include "SqliteStatement.h"
#include "qmdisk.h"

namespace {

constexpr const char* kSelectAttributes = "SELECT attributes FROM dbObject WHERE id = ?";
constexpr const char* kUpdateAttributes = "UPDATE dbObject SET attributes = ? WHERE id = ?";
constexpr const char* kSelectViews = "SELECT views FROM dbObject WHERE id = ?";
constexpr const char* kUpdateViews = "UPDATE dbObject SET views = ? WHERE id = ?";
constexpr const char* kSelectSnapshots = "SELECT snapshots FROM dbObject WHERE id = ?";

// The decoded row. The snapshot at index i owns the files numbered i + 1, so entries may only be
// added or removed at the back; taking one out of the middle would pair the later ones with the
// wrong files.
struct ObjectRow {
    DbAttributes attributes;
    DbSnapshots snapshots;
    DbViews views;
};

// One blob column of an object's row; false when the row is missing.
bool selectBlob(SqliteDatabase& db, const char* sql, int64_t id, std::string& bytes) {
    SqliteStatement select(db, sql);
    select.bindInt(1, id);
    if (!select.step()) return false;
    bytes = select.columnBytes(0);
    return true;
}

// False when the row is missing.
bool updateBlob(SqliteDatabase& db, const char* sql, const std::string& bytes, int64_t id) {
    SqliteStatement update(db, sql);
    // Every statement passed in must have the blob as its first parameter and the id as its
    // second.
    update.bindBlob(1, bytes).bindInt(2, id).run();
    return update.changes() > 0;
}

bool loadRow(SqliteDatabase& db, int64_t id, ObjectRow& row) {
    SqliteStatement select(db, "SELECT attributes, snapshots, views FROM dbObject WHERE id = ?");
    select.bindInt(1, id);
    if (!select.step()) return false;
    row.attributes = decodeAttributes(select.columnBytes(0));
    row.snapshots = decodeSnapshots(select.columnBytes(1));
    row.views = decodeViews(select.columnBytes(2));
    return true;
}

// Writes all three columns, so row must have been filled by loadRow; a default-constructed part
// would wipe its column.
bool storeRow(SqliteDatabase& db, int64_t id, const ObjectRow& row) {
    SqliteStatement update(db, "UPDATE dbObject SET attributes = ?, snapshots = ?, views = ? WHERE id = ?");
    update.bindBlob(1, encodeAttributes(row.attributes))
        .bindBlob(2, encodeSnapshots(row.snapshots))
        .bindBlob(3, encodeViews(row.views))
        .bindInt(4, id)
        .run();
    return update.changes() > 0;
}

bool loadViews(SqliteDatabase& db, int64_t id, DbViews& views) {
    std::string bytes;
    if (!selectBlob(db, kSelectViews, id, bytes)) return false;
    views = decodeViews(bytes);
    return true;
}

// Hands a new view object out with one reference for the caller.
void handOutView(int64_t objectId, const Zeltrova::u8string& name, PersistentObjectViewI** view) {
    // The -1 stands for the current state, so the view's size, reader and writer use the file
    // without a snapshot number.
    auto* object = new qmbase::ReferencedImplMT<SqliteObjectView>(objectId, -1, name);
    object->addRef();
    *view = object;
}

// Gives nullptr when from finds no SqliteTransactionContext; each view method tests for that
// before it uses the database.
SqliteDatabase* databaseOf(PersistentTransactionContextI* ctx) {
    SqliteTransactionContext* context = SqliteTransactionContext::from(ctx);
    return context ? context->getDatabase() : nullptr;
}

}  // namespace

bool SqliteObject::getAttributes(PersistentTransactionContextI*, AttributeMap& attributes) {
    std::string bytes;
    if (!selectBlob(database_, kSelectAttributes, id_, bytes)) return false;
    attributesToMap(decodeAttributes(bytes), attributes);
    return true;
}

// Replaces the whole column: an attribute missing from the map is gone afterwards.
bool SqliteObject::setAttributes(PersistentTransactionContextI*, const AttributeMap& attributes) {
    return updateBlob(database_, kUpdateAttributes, encodeAttributes(mapToAttributes(attributes)), id_);
}

bool SqliteObject::getDataReader(PersistentTransactionContextI*, DataReaderI** reader) {
    return database_.getFileRepository().createReader(id_, reader);
}

bool SqliteObject::getDataWriter(PersistentTransactionContextI*, DataWriterI** writer) {
    // New content must not outlive a transaction that does not commit the attributes written with it.
    database_.protectObject(id_, true);
    return database_.getFileRepository().createWriter(id_, writer);
}

bool SqliteObject::copyContentTo(PersistentTransactionContextI*, const Zeltrova::pstring& target) {
    return database_.getFileRepository().copyContentTo(id_, target);
}

bool SqliteObject::getContentPath(PersistentTransactionContextI*, Zeltrova::pstring& path) {
    return database_.getFileRepository().getContentPath(id_, path);
}

bool SqliteObject::importContent(PersistentTransactionContextI*, const Zeltrova::pstring& source, bool move) {
    SqliteFileRepository& files = database_.getFileRepository();
    // This has to come first: with move, the object's own content file would otherwise be noted
    // for removal after the commit.
    if (files.isContentFile(source, id_)) return true;
    database_.protectObject(id_, true);
    Zeltrova::pstring content;
    // The result can be ignored, since only a bad view name makes it false and none is given here.
    files.getContentPath(id_, content);
    FileStepCopies copies(files);
    // Only a move needs the old content kept, because only there can a later step,
    // removeAfterCommit, still fail.
    if ((move && !copies.keep(content)) || !files.importContent(source, id_, move)) return false;
    if (!move) return true;
    // The source stays in its place until the commit has made the content durable; then it goes.
    try {
        database_.removeAfterCommit(source);
    } catch (...) {
        // If the old content cannot be restored, the commit is refused, so that a half-done import
        // never becomes durable.
        if (!copies.putBack()) database_.refuseCommit("cannot put back the content of object " + std::to_string(id_));
        throw;
    }
    return true;
}

uint32_t SqliteObject::getContentSize(PersistentTransactionContextI*) {
    return database_.getFileRepository().getContentSize(id_);
}

bool SqliteObject::canRevert(PersistentTransactionContextI*) {
    std::string bytes;
    return selectBlob(database_, kSelectSnapshots, id_, bytes) && !decodeSnapshots(bytes).empty();
}

// Goes back to the newest snapshot and uses it up, so a second call goes to the one before it.
bool SqliteObject::revert(PersistentTransactionContextI*, AttributeMap& attributes) {
    ObjectRow row;
    if (!loadRow(database_, id_, row) || row.snapshots.empty()) return false;
    database_.protectObject(id_);
    DbSnapshot saved = std::move(row.snapshots.back());
    row.snapshots.pop_back();
    // The size after the pop plus one is the number createSnapshot gave this entry: with three
    // snapshots, two remain and k is 3.
    const int k = static_cast<int>(row.snapshots.size()) + 1;
    // Files and row change together or not at all: a failed step puts every file it touched back.
    FileStepCopies copies(database_.getFileRepository());
    auto putBack = [&] {
        if (!copies.putBack()) database_.refuseCommit("cannot put back the files of object " + std::to_string(id_));
    };
    // Both lists are needed: with current views A and B and a snapshot holding only A, the
    // snapshot's A replaces the current one and B's file is deleted.
    if (!database_.getFileRepository().restoreSnapshot(id_, k, collectViewNames(row.views),
                                                       collectViewNames(saved.views), copies)) {
        putBack();
        return false;
    }
    // Filled before saved.attributes is moved into the row, and handed to the caller only after
    // the row is stored, so a failed revert leaves the caller's map untouched.
    AttributeMap restored;
    attributesToMap(saved.attributes, restored);
    row.attributes = std::move(saved.attributes);
    row.views = std::move(saved.views);
    try {
        storeRow(database_, id_, row);
    } catch (...) {
        putBack();
        throw;
    }
    // Overwrites the names the snapshot has; other names already in the caller's map stay.
    for (auto& [name, value] : restored) attributes[name] = std::move(value);
    return true;
}

bool SqliteObject::createSnapshot(PersistentTransactionContextI*) {
    ObjectRow row;
    if (!loadRow(database_, id_, row)) return false;
    // Snapshots are numbered from 1: the first taken gets 1, and with two in the row the next gets
    // 3.
    const int k = static_cast<int>(row.snapshots.size()) + 1;
    database_.protectObject(id_);
    SqliteFileRepository& files = database_.getFileRepository();
    const std::list<Zeltrova::u8string> views = collectViewNames(row.views);
    if (!files.copyToSnapshot(id_, k, views)) return false;
    row.snapshots.push_back({row.attributes, row.views});
    try {
        // Attributes and views are only copied into the new entry, so the snapshots column is the
        // only one to write.
        if (updateBlob(database_, "UPDATE dbObject SET snapshots = ? WHERE id = ?", encodeSnapshots(row.snapshots),
                       id_)) {
            return true;
        }
    } catch (...) {
        files.deleteFiles(id_, k, views);  // copies that no row lists; the commit would remove them as well
        throw;
    }
    // No row matched the update, so nothing lists the new copies and they are removed here.
    files.deleteFiles(id_, k, views);
    return false;
}

bool SqliteObject::createView(PersistentTransactionContextI*, const Zeltrova::u8string& name,
                              PersistentObjectViewI** view) {
    if (!qmdisk::isPlainLeafName(name)) return false;
    DbViews views;
    if (!loadViews(database_, id_, views) || findView(views, name)) return false;
    // A view of this name removed in this transaction keeps its file until the commit; the new one starts without.
    SqliteFileRepository& files = database_.getFileRepository();
    Zeltrova::pstring path;
    // The name passed the leaf name test above, so the path is always filled; no folders are
    // created just to look for a file.
    files.getFilePath(id_, -1, name, path, false);
    if (files.getEnv()->exists(path)) {
        // Must precede the removal, because a rollback that brings the old view back needs its
        // file too.
        database_.protectObject(id_);
        if (!files.removeIfExists(path)) return false;
    }
    // The new view has no attributes and no file: until a writer for it is closed, getSize gives 0
    // and createSnapshot fails.
    views.push_back({{}, name});
    updateBlob(database_, kUpdateViews, encodeViews(views), id_);
    handOutView(id_, name, view);
    return true;
}

bool SqliteObject::getView(PersistentTransactionContextI*, const Zeltrova::u8string& name,
                           PersistentObjectViewI** view) {
    DbViews views;
    if (!loadViews(database_, id_, views) || !findView(views, name)) return false;
    handOutView(id_, name, view);
    return true;
}

// Only the current views column changes; snapshots that list the same view keep their entry and
// their own copy of its file.
bool SqliteObject::removeView(PersistentTransactionContextI*, const Zeltrova::u8string& name) {
    DbViews views;
    if (!loadViews(database_, id_, views) || !removeViewByName(views, name)) return false;
    // The view's file goes once the removal has committed.
    database_.noteDroppedFiles(id_);
    updateBlob(database_, kUpdateViews, encodeViews(views), id_);
    return true;
}

bool SqliteObject::remove(PersistentTransactionContextI*) {
    {
        // Checked first so that no files are noted for an id without a row. The block destroys
        // this statement before the DELETE is made.
        SqliteStatement select(database_, "SELECT 1 FROM dbObject WHERE id = ?");
        if (!select.bindInt(1, id_).step()) return false;
    }
    // The files go once the removal has committed; until then a failure or a rollback leaves the row with all.
    database_.noteDroppedFiles(id_);
    SqliteStatement(database_, "DELETE FROM dbObject WHERE id = ?").bindInt(1, id_).run();
    return true;
}

bool SqliteObjectView::getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) {
    SqliteDatabase* db = databaseOf(ctx);
    DbViews views;
    if (!db || !loadViews(*db, objectId_, views)) return false;
    // Looked up by name on each call, so a view removed since it was handed out gives false here.
    const DbView* view = findView(views, name_);
    if (!view) return false;
    attributesToMap(view->attributes, attributes);
    return true;
}

bool SqliteObjectView::setAttribute(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                                    const Zeltrova::u8string& value) {
    SqliteDatabase* db = databaseOf(ctx);
    DbViews views;
    if (!db || !loadViews(*db, objectId_, views)) return false;
    const DbView* found = findView(views, name_);
    if (!found) return false;
    // A copy, because found points into views and the removal below would leave it dangling.
    DbView view = *found;
    putAttribute(view.attributes, name, value);
    removeViewByName(views, name_);
    // The changed view moves to the end: setting an attribute of A in A, B, C stores B, C, A.
    // Lookups go by name, so the order does not matter to them.
    views.push_back(std::move(view));
    return updateBlob(*db, kUpdateViews, encodeViews(views), objectId_);
}

// A result of 0 can mean an empty file, no file or a context without a database.
uint64_t SqliteObjectView::getSize(PersistentTransactionContextI* ctx) {
    SqliteDatabase* db = databaseOf(ctx);
    return db ? db->getFileRepository().getViewSize(objectId_, snapshot_, name_) : 0;
}

bool SqliteObjectView::getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) {
    SqliteDatabase* db = databaseOf(ctx);
    return db && db->getFileRepository().createViewReader(objectId_, snapshot_, name_, reader);
}

bool SqliteObjectView::getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) {
    SqliteDatabase* db = databaseOf(ctx);
    // Must run before the writer is handed out, since closing the writer replaces the view's file.
    if (db) db->protectObject(objectId_, true);
    return db && db->getFileRepository().createViewWriter(objectId_, snapshot_, name_, writer);
}
