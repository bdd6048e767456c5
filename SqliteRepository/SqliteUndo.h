// The note of a transaction in the undo folder: one file that says what a rollback, or the next open after a crash,
// must undo, and what is left to remove once the transaction committed. Each record is written before the change it
// guards, and the note is made durable (with the undo folder when its names changed) before any name of the
// transaction's content is, so that neither a crash nor a power loss can leave a change that the note does not name.
// The file stays between transactions, emptied once its transaction is settled: an empty note asks for nothing, and
// rewriting a file whose name is durable already needs no sync of the folder. The format is internal; the notes of
// the previous version (one per object, and a commit token) are read as well.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Env.h"

class SqliteFileRepository;

class UndoNote {
public:
    enum class Kind {
        Kept,     // the object's files have second names in the undo folder
        New,      // an object made in the transaction got files
        Dropped,  // files that the object's row no longer lists (a removed object or view) go after the commit
        Source,   // a file imported by moving it: it goes once the transaction committed
    };
    struct Record {
        Kind kind = Kind::Kept;
        int64_t id = 0;    // the object, for all but Source
        std::string path;  // the file, for Source
    };
    // What an undo folder says.
    struct Contents {
        std::vector<Record> records;
        // The transaction committed exactly when the object counter reached token: the commit took it.
        bool commitMarked = false;
        int64_t token = 0;
        // Notes of the previous version, whose transactions without a token made only new objects: such an object
        // committed when its row exists.
        bool previousVersion = false;
    };

    explicit UndoNote(const SqliteFileRepository& files) : files_(files) {}
    UndoNote(const UndoNote&) = delete;
    UndoNote& operator=(const UndoNote&) = delete;

    // Appends a record, making the note with the first one; throws SqliteException when it cannot be written.
    void add(const Record& record);
    // Appends the commit mark; throws SqliteException when it cannot be written.
    void markCommit(int64_t token);
    // Whether the transaction in progress has a note.
    bool exists() const;
    // Makes the note durable, and the names of the undo folder when they changed; true at once without a note.
    bool makeDurable();
    // Lets the note of the transaction that ended go (its file stays until it is settled).
    void close();

    // The note, or the notes of the previous version, in the undo folder; false, with the reason, when one cannot
    // be read or understood.
    static bool read(const SqliteFileRepository& files, Contents& contents, std::string& reason);
    // Whether a name of the undo folder is a note (of either version) or the leftover list rather than a kept file.
    static bool isNote(const std::string& name);
    // The names in the undo folder that ask for work: all but an emptied note and the leftover list. False when
    // it cannot be listed.
    static bool pending(const SqliteFileRepository& files, std::vector<std::string>& names);
    // The note's name in the undo folder.
    static constexpr char kName[] = "transaction";

    // The leftover list: objects whose files that no row lists a committed transaction could not all remove, one
    // base name a line in the undo folder's file "leftover". None without the file; false, with the reason, when
    // it cannot be read or understood.
    static bool readLeftovers(const SqliteFileRepository& files, std::set<int64_t>& ids, std::string& reason);
    // Replaces the list durably, or removes it when ids is empty; false, with the reason, when it cannot.
    static bool writeLeftovers(const SqliteFileRepository& files, const std::set<int64_t>& ids, std::string& reason);
    static constexpr char kLeftovers[] = "leftover";

private:
    void append(const std::string& line);

    const SqliteFileRepository& files_;
    mutable std::mutex mutex_;  // writers closed on other threads make the note durable before their content
    std::unique_ptr<qmdisk::WritableFile> file_;
    bool durable_ = true;
    bool broken_ = false;         // an append failed: the note ends with what it had
    bool namesDurable_ = false;   // the note's name, and no second name since, is durable in the undo folder
};
