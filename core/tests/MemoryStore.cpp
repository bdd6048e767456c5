/*
 * Keeps a repository's documents, objects, tasks and bindings in plain maps and serves them
 * through the persistence interfaces, so that tests can inspect rows and provoke failures. The
 * handles given to the core hold ids and look their row up on each call. Operations that receive a
 * context pass it to check, which notes misuse, and many also ask hit whether a planned fault is
 * due. A transaction starts with begin, which copies the whole data, and finishes with end, which
 * keeps the changes or puts the copy back.
 */
#include "MemoryStore.h"

#include <algorithm>

namespace memstore {

namespace {

// One value per thread, read by record on the thread that begins or ends a transaction.
thread_local std::string threadTag;

// Counts itself among the store's live objects of its kind.
class Tracked {
public:
    // The store is held by reference and is told again on destruction, so it has to outlive the
    // handles made from it.
    Tracked(MemoryStore& store, Kind kind) : store_(store), kind_(kind) { store_.born(kind_); }
    ~Tracked() { store_.died(kind_); }
    // A copy would be subtracted when it dies without having been added when it was made, and the
    // live count would drift below the truth.
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

protected:
    MemoryStore& store_;

private:
    Kind kind_;
};

// Carries no data of its own. Its address is what counts: check and end compare it with the open
// context.
class MemoryContext : public PersistentTransactionContextI, public Tracked {
public:
    explicit MemoryContext(MemoryStore& store) : Tracked(store, Kind::Context) {}
};

// Insert leaves existing keys alone, so values already in the target win. Merging {A=1, B=2} into
// {B=9} gives {A=1, B=9}.
void merge(const AttributeMap& from, AttributeMap& into) {
    for (const auto& entry : from) into.insert(entry);
}

// Reads from its own copy of the content, taken when it was made, so later writes, a revert or the
// end of the transaction do not change what it delivers.
class MemoryReader : public DataReaderI, public Tracked {
public:
    MemoryReader(MemoryStore& store, std::string content)
        : Tracked(store, Kind::Reader), content_(std::move(content)) {}
    ~MemoryReader() override = default;
    // The end of the content is signalled by the byte count, not by the result, which stays true.
    // With 10 bytes of content and a size of 8, successive calls deliver 8, 2 and then 0 bytes.
    bool read(void* buffer, uint32_t size, uint32_t& bytesRead) override {
        // The minimum is taken in size_t before narrowing. It can't exceed the requested size, so
        // it fits into 32 bits.
        bytesRead = static_cast<uint32_t>(std::min<size_t>(size, content_.size() - position_));
        std::copy_n(content_.data() + position_, bytesRead, static_cast<char*>(buffer));
        position_ += bytesRead;
        return true;
    }
    bool getSize(int64_t& size) override {
        size = static_cast<int64_t>(content_.size());
        return true;
    }

private:
    std::string content_;
    size_t position_ = 0;
};

// Writes into the content of an object, or of one of its views, found anew on every write.
class MemoryWriter : public DataWriterI, public Tracked {
public:
    MemoryWriter(MemoryStore& store, int64_t object, std::optional<Zeltrova::u8string> view)
        : Tracked(store, Kind::Writer), object_(object), view_(std::move(view)) {}
    ~MemoryWriter() override = default;
    // Appends, so successive writes add up to one content. It fails after close, and also when the
    // object or view has been removed in the meantime. No context is passed in, so check has no
    // part here.
    bool write(const void* buffer, uint32_t size) override {
        std::string* content = target();
        if (!open_ || !content) return false;
        content->append(static_cast<const char*>(buffer), size);
        return true;
    }
    // Returns true for the first call and false for later ones, because exchange hands back the
    // old state while clearing it.
    bool close() override { return std::exchange(open_, false); }

private:
    // The pointer is good for one write only: removing the row, reverting the object or rolling
    // back replaces the string it refers to.
    std::string* target() {
        const auto row = store_.data.objects.find(object_);
        if (row == store_.data.objects.end()) return nullptr;
        if (!view_) return &row->second.current.content;
        const auto view = row->second.current.views.find(*view_);
        return view == row->second.current.views.end() ? nullptr : &view->second.content;
    }

    int64_t object_;
    // Empty when the writer serves the object's own content and not that of a view.
    std::optional<Zeltrova::u8string> view_;
    bool open_ = true;
};

// A removal that throws has taken the object over all the same (as an owning implementation would).
template <class T>
bool hitTakingOver(MemoryStore& store, const std::string& op, T* object) {
    try {
        return store.hit(op);
    } catch (const StoreError&) {
        delete object;
        throw;
    }
}

bool handOutReader(MemoryStore& store, const std::string& content, DataReaderI** reader) {
    DataReaderI* made = new qmbase::ReferencedImplMT<MemoryReader>(store, content);
    // The reference is taken before the pointer leaves, so the receiver gets a reader that is
    // already counted and has to give that reference back.
    made->addRef();
    *reader = made;
    return true;
}

// Does not look at the row itself. The callers have found it and emptied its content before they
// come here.
bool handOutWriter(MemoryStore& store, int64_t object, std::optional<Zeltrova::u8string> view, DataWriterI** writer) {
    DataWriterI* made = new qmbase::ReferencedImplMT<MemoryWriter>(store, object, std::move(view));
    made->addRef();
    *writer = made;
    return true;
}

// Identified by object id and view name. Once the view or its object is removed, the handle
// remains valid to call but reports false, or a size of 0.
class MemoryView : public PersistentObjectViewI, public Tracked {
public:
    MemoryView(MemoryStore& store, int64_t object, Zeltrova::u8string name)
        : Tracked(store, Kind::View), object_(object), name_(std::move(name)) {}
    ~MemoryView() override = default;

    bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) override {
        store_.check(ctx, "view.getAttributes");
        ViewData* view = find();
        if (!view) return false;
        merge(view->attributes, attributes);
        return true;
    }
    bool setAttribute(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                      const Zeltrova::u8string& value) override {
        store_.check(ctx, "view.setAttribute");
        ViewData* view = find();
        // A missing view is refused here, before the subscript below, which changes one name and
        // keeps the other attributes.
        if (!view) return false;
        view->attributes[name] = value;
        return true;
    }
    uint64_t getSize(PersistentTransactionContextI* ctx) override {
        store_.check(ctx, "view.getSize");
        ViewData* view = find();
        return view ? view->content.size() : 0;
    }
    bool getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) override {
        store_.check(ctx, "view.getDataReader");
        ViewData* view = find();
        return view && handOutReader(store_, view->content, reader);
    }
    bool getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) override {
        store_.check(ctx, "view.getDataWriter");
        ViewData* view = find();
        if (!view) return false;
        // Asking for a writer already empties the view, even if nothing is written afterwards.
        // Readers handed out earlier keep their copy.
        view->content.clear();
        return handOutWriter(store_, object_, name_, writer);
    }

private:
    // Looks up the object first and then the view in its current state, so after a revert the
    // handle sees the restored view, or none if the snapshot lacked it.
    ViewData* find() {
        const auto row = store_.data.objects.find(object_);
        if (row == store_.data.objects.end()) return nullptr;
        const auto view = row->second.current.views.find(name_);
        return view == row->second.current.views.end() ? nullptr : &view->second;
    }

    int64_t object_;
    Zeltrova::u8string name_;
};

// Makes a handle without checking that the view exists. createView and getView make sure of that
// first.
bool handOutView(MemoryStore& store, int64_t object, const Zeltrova::u8string& name, PersistentObjectViewI** view) {
    PersistentObjectViewI* made = new qmbase::ReferencedImplMT<MemoryView>(store, object, name);
    made->addRef();
    *view = made;
    return true;
}

class MemoryObject : public PersistentObjectI, public Tracked {
public:
    MemoryObject(MemoryStore& store, int64_t id) : Tracked(store, Kind::Object), id_(id) {}
    ~MemoryObject() override = default;
    int64_t id() const { return id_; }

    bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) override {
        store_.check(ctx, "object.getAttributes");
        ObjectRow* row = find();
        // The fault check stands first so that the call is counted even if the row is gone.
        // Swapping the two would shift the call numbers that planned faults refer to.
        if (store_.hit("object.getAttributes") || !row) return false;
        merge(row->current.attributes, attributes);
        return true;
    }
    bool setAttributes(PersistentTransactionContextI* ctx, const AttributeMap& attributes) override {
        store_.check(ctx, "object.setAttributes");
        ObjectRow* row = find();
        if (store_.hit("object.setAttributes") || !row) return false;
        // Replaces the whole map: names missing from the new one are dropped, unlike in a view,
        // where names are set singly.
        row->current.attributes = attributes;
        return true;
    }
    bool getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) override {
        store_.check(ctx, "object.getDataReader");
        ObjectRow* row = find();
        return row && handOutReader(store_, row->current.content, reader);
    }
    bool getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) override {
        store_.check(ctx, "object.getDataWriter");
        ObjectRow* row = find();
        if (!row) return false;
        // The old content is gone as soon as the writer is requested. A snapshot made beforehand
        // still holds it.
        row->current.content.clear();
        return handOutWriter(store_, id_, std::nullopt, writer);
    }
    // Contents live in memory and have no file behind them, so the three path-based operations
    // report failure.
    bool copyContentTo(PersistentTransactionContextI*, const Zeltrova::pstring&) override { return false; }
    bool getContentPath(PersistentTransactionContextI*, Zeltrova::pstring&) override { return false; }
    bool importContent(PersistentTransactionContextI*, const Zeltrova::pstring&, bool) override { return false; }
    uint32_t getContentSize(PersistentTransactionContextI* ctx) override {
        store_.check(ctx, "object.getContentSize");
        ObjectRow* row = find();
        return row ? static_cast<uint32_t>(row->current.content.size()) : 0;
    }
    bool canRevert(PersistentTransactionContextI* ctx) override {
        store_.check(ctx, "object.canRevert");
        ObjectRow* row = find();
        return row && !row->snapshots.empty();
    }
    // Goes back by one snapshot and uses it up. After content A, a snapshot and content B, one
    // revert restores A, and canRevert is false again. The caller's map is only filled up: names
    // it already contains keep their values.
    bool revert(PersistentTransactionContextI* ctx, AttributeMap& attributes) override {
        store_.check(ctx, "object.revert");
        ObjectRow* row = find();
        if (!row || row->snapshots.empty()) return false;
        // The snapshot is moved out and then popped. The state being replaced is not kept
        // anywhere, so a revert can't itself be reverted.
        row->current = std::move(row->snapshots.back());
        row->snapshots.pop_back();
        merge(row->current.attributes, attributes);
        return true;
    }
    bool createSnapshot(PersistentTransactionContextI* ctx) override {
        store_.check(ctx, "object.createSnapshot");
        ObjectRow* row = find();
        if (!row) return false;
        // Copies attributes, content and views together. The current state stays as it is and goes
        // on being edited.
        row->snapshots.push_back(row->current);
        return true;
    }
    bool createView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                    PersistentObjectViewI** view) override {
        store_.check(ctx, "object.createView");
        ObjectRow* row = find();
        // try_emplace reports whether the name was new, so a duplicate name is refused and the
        // existing view keeps its content.
        if (!row || !row->current.views.try_emplace(name).second) return false;
        return handOutView(store_, id_, name, view);
    }
    bool getView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                 PersistentObjectViewI** view) override {
        store_.check(ctx, "object.getView");
        ObjectRow* row = find();
        if (!row || !row->current.views.count(name)) return false;
        return handOutView(store_, id_, name, view);
    }
    bool removeView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name) override {
        store_.check(ctx, "object.removeView");
        ObjectRow* row = find();
        // Erase returns 1 only if the view existed, so removing it a second time yields false.
        return row && row->current.views.erase(name) == 1;
    }

private:
    ObjectRow* find() {
        const auto row = store_.data.objects.find(id_);
        return row == store_.data.objects.end() ? nullptr : &row->second;
    }

    int64_t id_;
};

// Refers to a binding by its task, which is enough because a task row has room for one binding. If
// the task is unbound and bound again, an old handle reaches the new binding.
class MemoryTaskDocument : public PersistentTaskDocumentI, public Tracked {
public:
    MemoryTaskDocument(MemoryStore& store, int64_t task) : Tracked(store, Kind::Binding), task_(task) {}
    ~MemoryTaskDocument() override = default;

    bool update(PersistentTransactionContextI* ctx, bool allowDelete, bool allowCommit,
                const std::string& condition) override {
        store_.check(ctx, "binding.update");
        BindingRow* row = find();
        if (!row) return false;
        row->allowDelete = allowDelete;
        row->allowCommit = allowCommit;
        row->condition = condition;
        return true;
    }
    bool load(PersistentTransactionContextI* ctx, bool& allowDelete, bool& allowCommit,
              std::string& condition) override {
        store_.check(ctx, "binding.load");
        BindingRow* row = find();
        if (!row) return false;
        allowDelete = row->allowDelete;
        allowCommit = row->allowCommit;
        condition = row->condition;
        return true;
    }

private:
    BindingRow* find() {
        const auto row = store_.data.tasks.find(task_);
        // A task without a binding counts as not found, the same as a task that is gone.
        if (row == store_.data.tasks.end() || !row->second.binding) return nullptr;
        return &*row->second.binding;
    }

    int64_t task_;
};

// Needed early because tasks and documents use each other: getTask creates a MemoryTask, while
// binding needs the id of a MemoryDocument. The two binding methods are therefore defined after
// both classes.
class MemoryDocument;

class MemoryTask : public PersistentTaskI, public Tracked {
public:
    MemoryTask(MemoryStore& store, int64_t id) : Tracked(store, Kind::Task), id_(id) {}
    ~MemoryTask() override = default;
    int64_t id() const { return id_; }

    PersistentTaskDocumentI* bindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                                          bool allowDelete, bool allowCommit, const std::string& condition) override;
    bool unbindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                        PersistentTaskDocumentI* binding) override;
    // Frees the handle and leaves the binding in the task row. A null pointer, or a handle of
    // another type, casts to null, and nothing is deleted.
    bool releaseTaskDocument(PersistentDocumentI*, PersistentTaskDocumentI* binding) override {
        delete dynamic_cast<MemoryTaskDocument*>(binding);
        return true;
    }
    // Overwrites the fields passed in. The row's actions and its binding are not parameters and
    // stay unchanged.
    bool update(PersistentTransactionContextI* ctx, const std::string& taskId, const std::string& name,
                const std::string& description, int internalState, const std::string& priority,
                const std::string& creationDate, const std::string& expirationDate, bool sendConfirmation) override {
        store_.check(ctx, "task.update");
        TaskRow* row = find();
        if (store_.hit("task.update") || !row) return false;
        row->taskId = taskId;
        row->name = name;
        row->description = description;
        row->state = internalState;
        row->priority = priority;
        row->creationDate = creationDate;
        row->expirationDate = expirationDate;
        row->sendConfirmation = sendConfirmation;
        return true;
    }
    bool load(PersistentTransactionContextI* ctx, std::string& taskId, std::string& name, std::string& description,
              int& internalState, std::string& priority, std::string& creationDate, std::string& expirationDate,
              bool& sendConfirmation, std::list<TaskAction>& actions) override {
        store_.check(ctx, "task.load");
        TaskRow* row = find();
        if (store_.hit("task.load") || !row) return false;
        taskId = row->taskId;
        name = row->name;
        description = row->description;
        internalState = row->state;
        priority = row->priority;
        creationDate = row->creationDate;
        expirationDate = row->expirationDate;
        sendConfirmation = row->sendConfirmation;
        // Actions are appended to the caller's list, while the other values are overwritten, so a
        // list that is not empty keeps its old entries in front.
        actions.insert(actions.end(), row->actions.begin(), row->actions.end());
        return true;
    }

private:
    TaskRow* find() {
        const auto row = store_.data.tasks.find(id_);
        return row == store_.data.tasks.end() ? nullptr : &row->second;
    }

    int64_t id_;
};

// Several handles may stand for the same document row, since getters and iterators make a new one
// each time. Deleting a handle does not affect the row.
class MemoryDocument : public PersistentDocumentI, public Tracked {
public:
    MemoryDocument(MemoryStore& store, int64_t id, std::string type)
        : Tracked(store, Kind::Document), id_(id), type_(std::move(type)) {}
    ~MemoryDocument() override = default;
    int64_t id() const { return id_; }

    bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) override {
        store_.check(ctx, "document.getAttributes");
        DocumentRow* row = find();
        if (store_.hit("document.getAttributes") || !row) return false;
        merge(row->attributes, attributes);
        return true;
    }
    bool setAttributes(PersistentTransactionContextI* ctx, const AttributeMap& attributes) override {
        store_.check(ctx, "document.setAttributes");
        DocumentRow* row = find();
        if (store_.hit("document.setAttributes") || !row) return false;
        row->attributes = attributes;
        return true;
    }
    PersistentObjectI* createObject(PersistentTransactionContextI* ctx) override {
        store_.check(ctx, "createObject");
        DocumentRow* row = find();
        // Tested before an id is drawn, so a planned failure leaves neither a row nor a gap in the
        // numbering.
        if (store_.hit("createObject") || !row) return nullptr;
        // Documents, objects and tasks draw from the same counter, so their ids differ across
        // kinds. The counter is part of the data and goes back with a rollback, after which the
        // same ids are given out again.
        const int64_t id = store_.data.nextId++;
        store_.data.objects[id].document = id_;
        // The link is stored on both sides, in the object's row and in the document's list.
        // removeObject relies on both to undo it.
        row->objects.push_back(id);
        return new MemoryObject(store_, id);
    }
    bool removeObject(PersistentTransactionContextI* ctx, PersistentObjectI* object) override {
        store_.check(ctx, "removeObject");
        auto* mine = dynamic_cast<MemoryObject*>(object);
        if (!mine) return false;
        // A refusal without an exception leaves the handle with the caller, who may still use or
        // release it.
        if (hitTakingOver(store_, "removeObject", mine)) return false;
        const auto row = store_.data.objects.find(mine->id());
        if (row != store_.data.objects.end()) {
            const auto owner = store_.data.documents.find(row->second.document);
            // Without this step the document would go on listing an id that has no row, and
            // removeDocument would report it as an object not yet removed.
            if (owner != store_.data.documents.end()) std::erase(owner->second.objects, mine->id());
            store_.data.objects.erase(row);
        }
        // Reached even if the row was already gone: the handle is consumed, and the call counts as
        // successful.
        delete mine;
        return true;
    }
    bool releaseObject(PersistentObjectI* object) override {
        delete dynamic_cast<MemoryObject*>(object);
        return true;
    }
    // Returns a reference, so the text has to live in the handle. It is the type the handle was
    // given when it was made.
    const std::string& getType(PersistentTransactionContextI* ctx) override {
        store_.check(ctx, "document.getType");
        return type_;
    }
    bool setType(PersistentTransactionContextI* ctx, const Zeltrova::u8string& type) override {
        store_.check(ctx, "document.setType");
        DocumentRow* row = find();
        if (!row) return false;
        row->type = type;
        return true;
    }
    // Appends a fresh handle for each id in the order of creation. The caller owns them and gives
    // them back through releaseObject or removeObject.
    bool getObjects(PersistentTransactionContextI* ctx, std::list<PersistentObjectI*>& objects) override {
        store_.check(ctx, "document.getObjects");
        DocumentRow* row = find();
        if (!row) return false;
        for (int64_t id : row->objects) objects.push_back(new MemoryObject(store_, id));
        return true;
    }
    bool getTask(PersistentTransactionContextI* ctx, PersistentTaskI** task,
                 PersistentTaskDocumentI** binding) override {
        store_.check(ctx, "document.getTask");
        DocumentRow* row = find();
        // A boundTask of 0 means that the document has no task, which is an ordinary answer and
        // not a violation.
        if (!row || row->boundTask == 0) return false;
        const auto bound = store_.data.tasks.find(row->boundTask);
        // The link must hold in both directions. A document that names a task which is missing or
        // has no binding is noted as a violation, and the output pointers are not set.
        if (bound == store_.data.tasks.end() || !bound->second.binding) {
            store_.violation("document links a task that is gone");
            return false;
        }
        *task = new MemoryTask(store_, row->boundTask);
        *binding = new MemoryTaskDocument(store_, row->boundTask);
        return true;
    }

private:
    DocumentRow* find() {
        const auto row = store_.data.documents.find(id_);
        return row == store_.data.documents.end() ? nullptr : &row->second;
    }

    int64_t id_;
    std::string type_;
};

// Writes the binding into the task row and the task's id into the document row; the two must agree
// for getTask to work. Null is returned, with nothing changed, on a planned fault, a foreign
// document or a missing row.
PersistentTaskDocumentI* MemoryTask::bindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                                                  bool allowDelete, bool allowCommit, const std::string& condition) {
    store_.check(ctx, "bindDocument");
    auto* mine = dynamic_cast<MemoryDocument*>(document);
    TaskRow* task = find();
    if (store_.hit("bindDocument") || !mine || !task) return nullptr;
    const auto row = store_.data.documents.find(mine->id());
    if (row == store_.data.documents.end()) return nullptr;
    // Like the database store, this one binds whatever it is asked to; the core must not ask wrongly.
    if (task->binding) store_.violation("task bound twice");
    // Binding the same pair again is noted just once, as a task bound twice, because the document
    // already carries this task's id.
    if (row->second.boundTask != 0 && row->second.boundTask != id_) store_.violation("document bound to two tasks");
    task->binding = BindingRow{mine->id(), allowDelete, allowCommit, condition};
    row->second.boundTask = id_;
    return new MemoryTaskDocument(store_, id_);
}

bool MemoryTask::unbindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                                PersistentTaskDocumentI* binding) {
    store_.check(ctx, "unbindDocument");
    auto* mine = dynamic_cast<MemoryDocument*>(document);
    if (!mine) return false;
    TaskRow* task = find();
    const auto row = store_.data.documents.find(mine->id());
    // The fault check runs first, and on an exception the binding handle is already deleted. On a
    // plain false result, here or below, the handle stays with the caller.
    if (hitTakingOver(store_, "unbindDocument", dynamic_cast<MemoryTaskDocument*>(binding)) || !task ||
        row == store_.data.documents.end()) {
        return false;
    }
    if (!task->binding || row->second.boundTask == 0) return false;
    // The database store unbinds this pair without asking whether they belong together.
    if (row->second.boundTask != id_ || task->binding->document != mine->id()) {
        store_.violation("unbinding a document from a task it is not bound to");
    }
    // Clears the task's real partner as well as the document passed in. If task 7 holds document 3
    // and the call names document 5, which is linked to task 8, the links of 3 and 5 are both
    // reset, along with the binding of 7.
    const auto previous = store_.data.documents.find(task->binding->document);
    if (previous != store_.data.documents.end() && previous->second.boundTask == id_) previous->second.boundTask = 0;
    row->second.boundTask = 0;
    task->binding.reset();
    delete dynamic_cast<MemoryTaskDocument*>(binding);
    return true;
}

// Remembers the last id instead of a position in the map, so documents may be added or removed
// between calls. With ids 2 and 5, it still finds 5 after 2 has been removed.
class MemoryIterator : public PersistentDocumentIteratorI, public Tracked {
public:
    explicit MemoryIterator(MemoryStore& store) : Tracked(store, Kind::Iterator) {}
    ~MemoryIterator() override = default;
    PersistentDocumentI* next() override {
        // Finds the first id greater than the last one delivered. Starting from 0 therefore
        // requires ids to be positive.
        const auto row = store_.data.documents.upper_bound(last_);
        if (row == store_.data.documents.end()) return nullptr;
        last_ = row->first;
        return new MemoryDocument(store_, row->first, row->second.type);
    }

private:
    int64_t last_ = 0;
};

}  // namespace

MemoryStore::MemoryStore() {
    for (auto& count : live_) count = 0;
}

// Both bounds count from the calls made so far. After 3 calls, (1, -1) hits call 4 only, (2, 3)
// hits calls 5 and 6, and (1, 0) hits call 4 and all later ones. A new fault for the same
// operation replaces the old one.
void MemoryStore::fail(const std::string& op, int first, int last, bool throws) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int done = calls_[op];
    faults_[op] = Fault{done + first, last < 0 ? done + first : last == 0 ? 0 : done + last, throws};
}

void MemoryStore::clearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call counters are kept, which does no harm because fail measures from their current
    // value.
    faults_.clear();
}

int MemoryStore::callCount(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Uses find, since the subscript would insert an entry and is not available in a const method.
    const auto found = calls_.find(op);
    return found == calls_.end() ? 0 : found->second;
}

// Adds the counters one after another without a lock, so the sum is exact only while no other
// thread creates or frees handles.
int MemoryStore::liveTotal() const {
    int total = 0;
    for (const auto& count : live_) total += count.load();
    return total;
}

// Returns a copy made under the mutex, so the caller can compare it while another thread is still
// recording.
std::vector<std::string> MemoryStore::journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

void MemoryStore::clearJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
}

void MemoryStore::tag(const std::string& text) { threadTag = text; }

std::vector<std::string> MemoryStore::violations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

// Counts the call in any case and then compares its number with the planned range. True asks the
// operation to fail through its return value; a throwing fault raises StoreError instead. With a
// range of 4 to 4, the fourth call fails and the fifth goes through.
bool MemoryStore::hit(const std::string& op) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int n = ++calls_[op];
    const auto found = faults_.find(op);
    if (found == faults_.end()) return false;
    const Fault& fault = found->second;
    // A last value of 0 stands for a range without an end, so the upper bound is tested only if
    // there is one.
    if (n < fault.first || (fault.last != 0 && n > fault.last)) return false;
    if (fault.throws) throw StoreError("store failure in " + op);
    return true;
}

// Notes the first rule that is broken and returns normally, so the operation still runs and the
// test finds the entry in the violations afterwards.
void MemoryStore::check(PersistentTransactionContextI* context, const std::string& op) {
    // Has to be tested before the comparison below: with nothing open, a null context would equal
    // the null open one and pass unnoticed.
    if (!open_) {
        violation(op + " outside a transaction");
    } else if (context != open_) {
        violation(op + " with a context that is not the open one");
    } else if (std::this_thread::get_id() != openThread_) {
        violation(op + " from a thread that did not open the transaction");
    }
}

// Locks the mutex itself, and a std::mutex can't be locked twice by one thread. Callers must
// therefore not hold it.
void MemoryStore::violation(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    violations_.push_back(text);
}

void MemoryStore::record(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the tag "first", a begin is recorded as "begin first".
    journal_.push_back(threadTag.empty() ? entry : entry + " " + threadTag);
}

PersistentTransactionContextI* MemoryStore::begin() {
    if (open_) violation("a second transaction while one is open");
    // Comes before any change of state, so a begin that throws leaves no open transaction, no copy
    // and no journal entry.
    hit("beginTransaction");
    auto* context = new MemoryContext(*this);
    open_ = context;
    openThread_ = std::this_thread::get_id();
    // A full copy of the rows and the id counter. It makes rollback a simple exchange, at a cost
    // that suits small test data.
    before_ = data;
    record("begin");
    return context;
}

// Deletes the context on success and on failure alike, so the caller must not use it again, even
// after an exception.
void MemoryStore::end(PersistentTransactionContextI* context, bool commit) {
    if (context != open_) violation("ending a transaction that is not the open one");
    // A commit that fails ends the transaction without its changes, then reports by throwing.
    bool throws = false;
    try {
        // The short circuit keeps rollbacks from being counted as commits. Both kinds of fault,
        // the returned and the thrown one, end up in the same flag.
        throws = commit && hit("commitTransaction");
    } catch (const StoreError&) {
        throws = true;
    }
    // Handles that outlive this step stay usable, because they search the restored maps by id. A
    // row created in this transaction is simply no longer found.
    if (!commit || throws) data = std::move(*before_);
    before_.reset();
    open_ = nullptr;
    delete dynamic_cast<MemoryContext*>(context);
    // A failed commit appears as "rollback", since that is what happened to the data. The
    // exception comes last, when the store is ready for the next begin.
    record(commit && !throws ? "commit" : "rollback");
    if (throws) throw StoreError("commit failed");
}

MemoryRepository::~MemoryRepository() {
    // Only noted and not thrown, as an exception leaving a destructor would end the process.
    if (store_.inTransaction()) store_.violation("repository destroyed inside a transaction");
}

PersistentDocumentI* MemoryRepository::createDocument(PersistentTransactionContextI* ctx, const std::string& type) {
    store_.check(ctx, "createDocument");
    if (store_.hit("createDocument")) return nullptr;
    const int64_t id = store_.data.nextId++;
    // The subscript creates the row, with just its type filled in. Attributes follow in a separate
    // call, so a failure between the two leaves a row without them.
    store_.data.documents[id].type = type;
    return new MemoryDocument(store_, id, type);
}

bool MemoryRepository::removeTask(PersistentTransactionContextI* ctx, PersistentTaskI* task) {
    store_.check(ctx, "removeTask");
    auto* mine = dynamic_cast<MemoryTask*>(task);
    if (!mine) return false;
    const auto row = store_.data.tasks.find(mine->id());
    // The handle stays with the caller if the task row is missing, whereas removeDocument consumes
    // it in that case.
    if (hitTakingOver(store_, "removeTask", mine) || row == store_.data.tasks.end()) return false;
    if (row->second.binding) {
        const auto document = store_.data.documents.find(row->second.binding->document);
        // The link is reset only if it points back to this task, so a document that has since been
        // bound to another one keeps that link.
        if (document != store_.data.documents.end() && document->second.boundTask == mine->id()) {
            document->second.boundTask = 0;
        }
    }
    store_.data.tasks.erase(row);
    delete mine;
    return true;
}

// Expects the core to have removed the objects and undone the binding beforehand, and notes a
// violation otherwise. The row is removed either way.
bool MemoryRepository::removeDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document) {
    store_.check(ctx, "removeDocument");
    auto* mine = dynamic_cast<MemoryDocument*>(document);
    if (!mine) return false;
    if (hitTakingOver(store_, "removeDocument", mine)) return false;
    const auto row = store_.data.documents.find(mine->id());
    if (row != store_.data.documents.end()) {
        if (!row->second.objects.empty()) store_.violation("document removed before its objects");
        if (row->second.boundTask != 0) store_.violation("document removed while bound to a task");
        // Takes the remaining objects along, so that none is left behind with the id of a document
        // that no longer exists.
        for (int64_t object : row->second.objects) store_.data.objects.erase(object);
        store_.data.documents.erase(row);
    }
    delete mine;
    return true;
}

// Gives up the handle only; the task's row remains. Removing the row is the business of
// removeTask.
bool MemoryRepository::releaseTask(PersistentTaskI* task) {
    delete dynamic_cast<MemoryTask*>(task);
    return true;
}

bool MemoryRepository::releaseDocument(PersistentDocumentI* document) {
    delete dynamic_cast<MemoryDocument*>(document);
    return true;
}

// No context is passed in, so neither this call nor the iterator's next goes through check. The
// caller owns the iterator.
PersistentDocumentIteratorI* MemoryRepository::createDocumentIterator() { return new MemoryIterator(store_); }

PersistentTaskI* MemoryRepository::createTask(PersistentTransactionContextI* ctx, const std::string& taskId,
                                              const std::string& name, const std::string& description,
                                              int internalState, const std::string& priority,
                                              const std::string& creationDate, const std::string& expirationDate,
                                              bool sendConfirmation, const std::list<TaskAction>& actions) {
    store_.check(ctx, "createTask");
    if (store_.hit("createTask")) return nullptr;
    const int64_t id = store_.data.nextId++;
    // The values are matched by position, and several neighbours are strings, so a changed field
    // order in TaskRow could swap them without an error. The last value leaves the task unbound.
    store_.data.tasks[id] = TaskRow{taskId,       name,           description,      internalState, priority,
                                    creationDate, expirationDate, sendConfirmation, actions,       std::nullopt};
    return new MemoryTask(store_, id);
}

bool MemoryRepository::visitDocuments(PersistentTransactionContextI* ctx, PersistentDocumentVisitorI* visitor) {
    store_.check(ctx, "visitDocuments");
    if (!visitor) return false;
    // Ids and types are copied first, because a visitor may create or remove documents, which
    // could invalidate a loop over the map itself. Documents created during the visit are not
    // visited.
    std::vector<std::pair<int64_t, std::string>> rows;
    for (const auto& [id, row] : store_.data.documents) rows.emplace_back(id, row.type);
    for (const auto& [id, type] : rows) {
        // Each visit receives a new handle that is not deleted here, so it passes to the visitor.
        // The first false result ends the walk and becomes the result of the whole call.
        if (!visitor->visit(ctx, new MemoryDocument(store_, id, type))) return false;
    }
    return true;
}

// The flag is ignored: the store opens the same kind of transaction whichever value is passed.
PersistentTransactionContextI* MemoryRepository::beginTransaction(bool) { return store_.begin(); }

// May throw StoreError, in which case the transaction is nevertheless over and its changes are
// undone. No rollback must follow.
void MemoryRepository::commitTransaction(PersistentTransactionContextI* ctx) { store_.end(ctx, true); }

void MemoryRepository::rollbackTransaction(PersistentTransactionContextI* ctx) { store_.end(ctx, false); }

}  // namespace memstore
