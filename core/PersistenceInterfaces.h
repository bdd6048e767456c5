// What the document model needs of a persistent store. The core keeps nothing on disk itself; an implementation
// (the SQLite repository) provides these interfaces.
//
// Ownership: an interface object handed out (document, object, task, binding, iterator) belongs to the receiver
// and ends exactly once: released (the stored item stays), removed (the stored item goes too), or, for iterators,
// deleted. Views, readers and writers are reference counted; every output argument of such a type carries one
// reference for the receiver. A transaction context lives from beginTransaction to commitTransaction or
// rollbackTransaction, which delete it. Every call with a context comes from the thread that opened it, under the
// process-wide repository lock. Failures answer false or null; errors of the database may escape as exceptions.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "Referenced.h"
#include "ZeltrovaString.h"

using AttributeMap = std::map<Zeltrova::u8string, Zeltrova::u8string>;

// One action of a task. Note: constructed as (action code, name, description).
class TaskAction {
public:
    TaskAction(const std::string& actionCode, const std::string& name, const std::string& description)
        : name_(name), description_(description), actionCode_(actionCode) {}
    virtual ~TaskAction() = default;
    TaskAction(const TaskAction&) = default;
    TaskAction& operator=(const TaskAction&) = default;

    const std::string& getName() const { return name_; }
    const std::string& getDescription() const { return description_; }
    const std::string& getActionCode() const { return actionCode_; }
    bool operator==(const TaskAction&) const = default;

private:
    std::string name_;
    std::string description_;
    std::string actionCode_;
};

// Handle of one open persistent transaction; an implementation derives its own context from it.
class PersistentTransactionContextI {
public:
    virtual ~PersistentTransactionContextI() = default;
};

// Reads one content file from front to back.
class DataReaderI : public qmbase::ReferencedObject {
public:
    // Up to size bytes into buffer; bytesRead says how many. True also at the end (0 bytes); false on a read error.
    virtual bool read(void* buffer, uint32_t size, uint32_t& bytesRead) = 0;
    // The whole size of the content.
    virtual bool getSize(int64_t& size) = 0;
    virtual ~DataReaderI() = default;
};

// Writes one content file from its start; what was there is replaced.
class DataWriterI : public qmbase::ReferencedObject {
public:
    // True exactly when all bytes were written; false once closed.
    virtual bool write(const void* buffer, uint32_t size) = 0;
    // True when it was open, false when already closed. The last release closes an open writer too.
    virtual bool close() = 0;
    virtual ~DataWriterI() = default;
};

// The stored attributes of a document or object.
class AttributeSetI {
public:
    // Every stored attribute into attributes (empty values included); false when the item cannot be read.
    virtual bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) = 0;
    // Replaces the stored attributes by exactly attributes.
    virtual bool setAttributes(PersistentTransactionContextI* ctx, const AttributeMap& attributes) = 0;

protected:
    ~AttributeSetI() = default;
};

// A named view of a stored object, with attributes and a content of its own. Reference counted.
class PersistentObjectViewI : public qmbase::ReferencedObject {
public:
    virtual bool getAttributes(PersistentTransactionContextI* ctx, AttributeMap& attributes) = 0;
    virtual bool setAttribute(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                              const Zeltrova::u8string& value) = 0;
    // Size of the view's content in bytes.
    virtual uint64_t getSize(PersistentTransactionContextI* ctx) = 0;
    virtual bool getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) = 0;
    virtual bool getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) = 0;
    virtual ~PersistentObjectViewI() = default;
};

// One stored object (a page): attributes, a current content, a stack of snapshots and named views.
class PersistentObjectI : public AttributeSetI {
public:
    // Opens the current content for reading; false, output untouched, when it cannot be opened.
    virtual bool getDataReader(PersistentTransactionContextI* ctx, DataReaderI** reader) = 0;
    // Opens the current content for writing from its start; false, output untouched, on failure.
    virtual bool getDataWriter(PersistentTransactionContextI* ctx, DataWriterI** writer) = 0;
    // Copies the current content to a file.
    virtual bool copyContentTo(PersistentTransactionContextI* ctx, const Zeltrova::pstring& target) = 0;
    // The file path of the current content.
    virtual bool getContentPath(PersistentTransactionContextI* ctx, Zeltrova::pstring& path) = 0;
    // Makes a file the current content, by copying it or, when move is set, by moving it.
    virtual bool importContent(PersistentTransactionContextI* ctx, const Zeltrova::pstring& source, bool move) = 0;
    virtual uint32_t getContentSize(PersistentTransactionContextI* ctx) = 0;
    // True exactly when at least one snapshot exists.
    virtual bool canRevert(PersistentTransactionContextI* ctx) = 0;
    // Back to the newest snapshot (content, attributes, views), which is dropped; attributes receives the
    // restored attributes. False when there is no snapshot.
    virtual bool revert(PersistentTransactionContextI* ctx, AttributeMap& attributes) = 0;
    // Pushes a snapshot of the current attributes, content and views.
    virtual bool createSnapshot(PersistentTransactionContextI* ctx) = 0;
    // Adds a view; false when a view of that name exists.
    virtual bool createView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                            PersistentObjectViewI** view) = 0;
    // The view of that name; false when there is none.
    virtual bool getView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name,
                         PersistentObjectViewI** view) = 0;
    // Removes the view with its content; false when there is none.
    virtual bool removeView(PersistentTransactionContextI* ctx, const Zeltrova::u8string& name) = 0;
    // Frees the object; the stored object stays.
    virtual ~PersistentObjectI() = default;
};

class PersistentTaskI;
class PersistentTaskDocumentI;

// One stored document: a type, attributes, an ordered list of objects, at most one task binding.
class PersistentDocumentI : public AttributeSetI {
public:
    // Frees the object; the stored document stays.
    virtual ~PersistentDocumentI() = default;
    // Stores a new empty object at the end of the document's list; the caller owns the result. Null on failure.
    virtual PersistentObjectI* createObject(PersistentTransactionContextI* ctx) = 0;
    // Deletes the stored object with content, snapshots and views, then the object. False for a foreign object.
    virtual bool removeObject(PersistentTransactionContextI* ctx, PersistentObjectI* object) = 0;
    // Frees the object only. True.
    virtual bool releaseObject(PersistentObjectI* object) = 0;
    virtual const std::string& getType(PersistentTransactionContextI* ctx) = 0;
    virtual bool setType(PersistentTransactionContextI* ctx, const Zeltrova::u8string& type) = 0;
    // Appends a new object (owned by the caller) per stored object, in the document's order.
    virtual bool getObjects(PersistentTransactionContextI* ctx, std::list<PersistentObjectI*>& objects) = 0;
    // True exactly when a task is bound; then both outputs receive new objects owned by the caller.
    virtual bool getTask(PersistentTransactionContextI* ctx, PersistentTaskI** task,
                         PersistentTaskDocumentI** binding) = 0;
};

// One stored binding of a task to a document.
class PersistentTaskDocumentI {
public:
    // Frees the object; the stored binding stays.
    virtual ~PersistentTaskDocumentI() = default;
    virtual bool update(PersistentTransactionContextI* ctx, bool allowDelete, bool allowCommit,
                        const std::string& condition) = 0;
    virtual bool load(PersistentTransactionContextI* ctx, bool& allowDelete, bool& allowCommit,
                      std::string& condition) = 0;
};

// One stored task.
class PersistentTaskI {
public:
    // Frees the object; the stored task stays.
    virtual ~PersistentTaskI() = default;
    // Stores a binding of this task to document; the caller owns the result. Null on failure.
    virtual PersistentTaskDocumentI* bindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                                                  bool allowDelete, bool allowCommit,
                                                  const std::string& condition) = 0;
    // Deletes the stored binding and the binding object. False for a null document, the object untouched.
    virtual bool unbindDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document,
                                PersistentTaskDocumentI* binding) = 0;
    // Frees the binding object only. True.
    virtual bool releaseTaskDocument(PersistentDocumentI* document, PersistentTaskDocumentI* binding) = 0;
    // Rewrites the stored values; the actions stay.
    virtual bool update(PersistentTransactionContextI* ctx, const std::string& taskId, const std::string& name,
                        const std::string& description, int internalState, const std::string& priority,
                        const std::string& creationDate, const std::string& expirationDate,
                        bool sendConfirmation) = 0;
    // Reads the stored values; appends one action per stored action (the list is not emptied first).
    virtual bool load(PersistentTransactionContextI* ctx, std::string& taskId, std::string& name,
                      std::string& description, int& internalState, std::string& priority,
                      std::string& creationDate, std::string& expirationDate, bool& sendConfirmation,
                      std::list<TaskAction>& actions) = 0;
};

// Receives the stored documents one at a time; owns each document from the call on, whatever it answers.
class PersistentDocumentVisitorI {
public:
    // True continues the walk, false ends it.
    virtual bool visit(PersistentTransactionContextI* ctx, PersistentDocumentI* document) = 0;
    virtual ~PersistentDocumentVisitorI() = default;
};

// Walks the stored documents in ascending order of the store's identities.
class PersistentDocumentIteratorI {
public:
    // The next document, owned by the caller; null at the end.
    virtual PersistentDocumentI* next() = 0;
    virtual ~PersistentDocumentIteratorI() = default;
};

// One repository folder. Made and destroyed by the implementation's factory.
class PersistentRepositoryI {
public:
    virtual ~PersistentRepositoryI() = default;
    // Stores a new document of that type; the caller owns the result. Null when no identity can be given.
    virtual PersistentDocumentI* createDocument(PersistentTransactionContextI* ctx, const std::string& type) = 0;
    // Deletes the stored task with its actions and binding, then the object. False for null or a foreign object,
    // or when the stored task cannot be removed (the object then stays).
    virtual bool removeTask(PersistentTransactionContextI* ctx, PersistentTaskI* task) = 0;
    // Deletes the stored document with its attributes, then the object. False for null or a foreign object.
    virtual bool removeDocument(PersistentTransactionContextI* ctx, PersistentDocumentI* document) = 0;
    // Frees the object only. True.
    virtual bool releaseTask(PersistentTaskI* task) = 0;
    virtual bool releaseDocument(PersistentDocumentI* document) = 0;
    // A new iterator over the stored documents, owned by the caller.
    virtual PersistentDocumentIteratorI* createDocumentIterator() = 0;
    // Stores a new unbound task with these values and a copy of each action; the caller owns the result.
    virtual PersistentTaskI* createTask(PersistentTransactionContextI* ctx, const std::string& taskId,
                                        const std::string& name, const std::string& description, int internalState,
                                        const std::string& priority, const std::string& creationDate,
                                        const std::string& expirationDate, bool sendConfirmation,
                                        const std::list<TaskAction>& actions) = 0;
    // Hands every stored document to visitor with ctx; stops at the first false visit and answers false.
    // False for a null visitor; true when every document was visited (also when there is none).
    virtual bool visitDocuments(PersistentTransactionContextI* ctx, PersistentDocumentVisitorI* visitor) = 0;
    // Opens a transaction for the calling thread; the write flag says whether it may change the store. In a
    // transaction opened with write false a call that would change the store fails.
    virtual PersistentTransactionContextI* beginTransaction(bool write) = 0;
    // Makes the transaction's changes durable, ends it and deletes ctx.
    virtual void commitTransaction(PersistentTransactionContextI* ctx) = 0;
    // Discards the transaction's changes, ends it and deletes ctx.
    virtual void rollbackTransaction(PersistentTransactionContextI* ctx) = 0;
    // In a transaction of its own, rewrites the identity counters unchanged.
    virtual void touchAutoIds() = 0;
};
