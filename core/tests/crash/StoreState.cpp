/*
 * Turns an opened repository into a map of text keys to text values, so that two stores can be
 * compared with plain map equality and their differences printed. Rows come from queries on the
 * database, content files from walking the hash folders, and the two are joined by object id. The
 * soundness check uses the same walk, but takes each file off its list once a row accounts for it,
 * so whatever remains belongs to nothing. The functions that are given only a folder open it
 * through the persistence layer first and then run these readers on that open database.
 */
#include "StoreState.h"

#include <cstdlib>
#include <set>

#include "CrashContent.h"
#include "LockKinds.h"
#include "SqliteArrays.h"
#include "SqliteStatement.h"
#include "SqliteUndo.h"
#include "qmdisk.h"

namespace crashcheck {

namespace {

// Used both for the digits that hex() writes and for the names of the sixteen outer folders that
// contentFiles() visits, so its order and lower case matter to both.
constexpr const char* kHex = "0123456789abcdef";

std::string hex(const std::string& bytes) {
    std::string out(2 * bytes.size(), '0');
    // Read as unsigned so that a byte above 127 cannot give a negative index: 0xE9 yields 14 and
    // 9, written as "e9".
    const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* to = out.data();
    for (size_t i = 0, n = bytes.size(); i < n; ++i) {
        to[2 * i] = kHex[in[i] >> 4];
        to[2 * i + 1] = kHex[in[i] & 15];
    }
    return out;
}

// Every file of the hash folders, by object id: name -> bytes.
std::map<int64_t, std::map<std::string, std::string>> contentFiles(SqliteFileRepository& files) {
    qmdisk::Env* env = files.getEnv();
    std::map<int64_t, std::map<std::string, std::string>> byId;
    for (int first = 0; first < 16; ++first) {
        const std::string outer = qmdisk::joinPath(files.getFolder(), std::string(1, kHex[first]));
        std::vector<std::string> inner;
        // An outer folder that cannot be listed is passed over, so one that does not exist simply
        // contributes no files.
        if (!env->getChildren(outer, inner)) continue;
        for (const std::string& second : inner) {
            const std::string folder = qmdisk::joinPath(outer, second);
            std::vector<std::string> names;
            env->getChildren(folder, names);
            for (const std::string& name : names) {
                std::string bytes;
                qmdisk::readFileToString(env, qmdisk::joinPath(folder, name), bytes);
                // The id is the first 16 characters read as hexadecimal, and any suffix is left
                // out: "000000000000001f.1" belongs to object 31. The unsigned parse covers all 64
                // bits. A shorter name goes under -1, so it is still reported instead of dropped.
                const int64_t id = name.size() >= 16
                                       ? static_cast<int64_t>(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16))
                                       : -1;
                byId[id][name] = bytes;
            }
        }
    }
    return byId;
}

// Each name is followed by a space, so the text is empty exactly when there are no names; the
// callers rely on that to decide whether a folder holds something.
std::string listing(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += name + " ";
    return text;
}

// What the temporary and undo folders hold, but for the emptied note that a settled transaction leaves.
std::string tempListing(const SqliteFileRepository& files) {
    std::vector<std::string> names;
    // A failed listing gives a non-empty text, so it appears as an entry of the state and as a
    // problem instead of passing for an empty folder.
    return files.getEnv()->getChildren(files.tempFolder(), names) ? listing(names) : "<cannot list>";
}

std::string undoListing(const SqliteFileRepository& files) {
    std::vector<std::string> names;
    return UndoNote::pending(files, names) ? listing(names) : "<cannot list>";
}

// A missing "crc" and an empty one both come back as an empty string, which soundnessProblems()
// takes as "not described".
std::string crcOf(const DbAttributes& attributes) {
    for (const DbAttribute& a : attributes) {
        if (a.name == "crc") return a.value;
    }
    return std::string();
}

}  // namespace

StoreState readState(SqliteDatabase& db, const std::string& folder) {
    StoreState state;
    {
        // The rows are joined into a single value, so their order must be fixed for two states to
        // compare equal. The other queries need no order, since each row gets its own key in a
        // sorted map.
        SqliteStatement counters(db, "SELECT documentId, objectId, taskId FROM dbAutoIds ORDER BY rowid");
        while (counters.step()) {
            state["counters"] += std::to_string(counters.columnInt(0)) + " " + std::to_string(counters.columnInt(1)) +
                                 " " + std::to_string(counters.columnInt(2)) + ";";
        }
    }
    {
        SqliteStatement rows(db, "SELECT id, documentType, attributes, documentTask FROM dbDocument");
        while (rows.step()) {
            state["document " + std::to_string(rows.columnInt(0))] =
                rows.columnBytes(1) + " " + hex(rows.columnBytes(2)) + " " + rows.columnBytes(3);
        }
    }
    {
        SqliteStatement rows(db,
                             "SELECT id, name, description, taskId, internalState, priority, documentTask FROM dbTask");
        while (rows.step()) {
            std::string value;
            // Column 0 is already in the key. Hex digits contain no spaces, so the separator
            // cannot be confused with column data, and an empty column still leaves its space: "A"
            // followed by an empty value becomes "41" and two spaces.
            for (int c = 1; c < 7; ++c) value += hex(rows.columnBytes(c)) + " ";
            state["task " + std::to_string(rows.columnInt(0))] = value;
        }
    }
    {
        SqliteStatement rows(db, "SELECT id, condAttrs, document, allowDelete, allowCommit, task FROM dbTaskDocument");
        while (rows.step()) {
            std::string value;
            for (int c = 1; c < 6; ++c) value += hex(rows.columnBytes(c)) + " ";
            state["binding " + std::to_string(rows.columnInt(0))] = value;
        }
    }
    {
        SqliteStatement rows(db, "SELECT id, attributes, snapshots, views, document FROM dbObject");
        while (rows.step()) {
            state["object " + std::to_string(rows.columnInt(0))] = hex(rows.columnBytes(1)) + " " +
                                                                   hex(rows.columnBytes(2)) + " " +
                                                                   hex(rows.columnBytes(3)) + " " + rows.columnBytes(4);
        }
    }
    SqliteFileRepository& files = db.getFileRepository();
    for (const auto& [id, named] : contentFiles(files)) {
        // Indexing creates the entry when no row has this id, so a file without a row still shows
        // up as a difference, with a value that starts at " files:".
        std::string& value = state["object " + std::to_string(id)];
        value += " files:";
        for (const auto& [name, bytes] : named) value += " " + name + "=" + describe(bytes);
    }
    std::string source;
    if (qmdisk::readFileToString(files.getEnv(), sourcePath(folder), source)) state["source"] = describe(source);
    if (const std::string held = tempListing(files); !held.empty()) state["tmp"] = held;
    if (const std::string held = undoListing(files); !held.empty()) state["undo"] = held;
    return state;
}

std::string differences(const StoreState& first, const StoreState& second) {
    // Collecting the keys of both maps in a set makes a key found on only one side count too,
    // prints each key once, and keeps the lines in sorted order.
    std::set<std::string> keys;
    for (const auto& [key, value] : first) keys.insert(key);
    for (const auto& [key, value] : second) keys.insert(key);
    std::string text;
    for (const std::string& key : keys) {
        const auto a = first.find(key);
        const auto b = second.find(key);
        const std::string va = a == first.end() ? "<none>" : a->second;
        const std::string vb = b == second.end() ? "<none>" : b->second;
        if (va != vb) text += key + ": " + va + " | " + vb + "\n";
    }
    return text;
}

std::vector<std::string> soundnessProblems(SqliteDatabase& db, bool currentDescribed) {
    std::vector<std::string> problems;
    SqliteFileRepository& files = db.getFileRepository();
    std::map<int64_t, std::map<std::string, std::string>> byId = contentFiles(files);
    SqliteStatement rows(db, "SELECT id, attributes, snapshots, views FROM dbObject");
    while (rows.step()) {
        const int64_t id = rows.columnInt(0);
        const std::string base = SqliteFileRepository::baseName(id);
        // Takes this object's files out of the map. A row without files gets an empty map here, so
        // its described states are reported as missing. Erasing the id means that after the loop
        // byId holds only ids that no row has.
        std::map<std::string, std::string> own = std::move(byId[id]);
        byId.erase(id);
        // The file of one state of the content or of a view must be there exactly when its "crc" is, and match it.
        auto expect = [&](const std::string& name, const std::string& crc, bool described) {
            const auto file = own.find(name);
            // In this relaxed case a file that does not match its "crc", or that has none, is
            // accepted; only a described file that is absent is a problem.
            if (!described) {
                if (!crc.empty() && file == own.end())
                    problems.push_back(name + ": missing (described as " + crc + ")");
            } else if (crc.empty() && file != own.end()) {
                problems.push_back(name + ": a file without a description");
            } else if (!crc.empty() && file == own.end()) {
                problems.push_back(name + ": missing (described as " + crc + ")");
            } else if (!crc.empty() && describe(file->second) != crc) {
                problems.push_back(name + ": holds " + describe(file->second) + ", described as " + crc);
            }
            // Removed even when a problem was just reported for it, so that the loop over the
            // remaining files does not report it a second time.
            if (file != own.end()) own.erase(file);
        };
        // Checks one state of an object together with its views. A view's file name extends that
        // of its state: for suffix ".2" and a view named "small" it is the base name followed by
        // ".2.v_small".
        auto expectState = [&](const std::string& suffix, const DbAttributes& attributes, const DbViews& views,
                               bool described) {
            expect(base + suffix, crcOf(attributes), described);
            for (const DbView& view : views) {
                expect(base + suffix + ".v_" + view.name, crcOf(view.attributes), described);
            }
        };
        // The current state has no suffix, and it is the only one that currentDescribed can relax;
        // snapshots are held to the full check.
        expectState("", decodeAttributes(rows.columnBytes(1)), decodeViews(rows.columnBytes(3)), currentDescribed);
        const DbSnapshots snapshots = decodeSnapshots(rows.columnBytes(2));
        // File suffixes count from 1 while the vector counts from 0, so snapshots[0] is checked
        // against the files ending in ".1".
        for (size_t k = 1; k <= snapshots.size(); ++k) {
            std::string suffix = ".";
            suffix += std::to_string(k);
            expectState(suffix, snapshots[k - 1].attributes, snapshots[k - 1].views, true);
        }
        for (const auto& [name, bytes] : own) problems.push_back(name + ": a file that its row does not list");
    }
    for (const auto& [id, named] : byId) {
        for (const auto& [name, bytes] : named) problems.push_back(name + ": a file of no row");
    }
    if (const std::string held = tempListing(files); !held.empty()) {
        problems.push_back(files.tempFolder() + " holds " + held);
    }
    if (const std::string held = undoListing(files); !held.empty()) {
        problems.push_back(files.undoFolder() + " holds " + held);
    }
    return problems;
}

namespace {

// The repository's persistence layer alone, opened on a folder (which finishes what a crash left there).
class OpenedStore {
public:
    explicit OpenedStore(const std::string& folder) {
        ZeltrovaException ex;
        // The cast gives null both when create() returns null and when it returns another kind of
        // repository. Either way the constructor throws, so an OpenedStore that exists has a
        // repository to hand out and to destroy.
        repository_ = dynamic_cast<SqliteRepository*>(factory_.create(folder, ex));
        if (!repository_) throw std::runtime_error(ex.format());
    }
    ~OpenedStore() { factory_.destroy(repository_); }
    OpenedStore(const OpenedStore&) = delete;
    OpenedStore& operator=(const OpenedStore&) = delete;
    SqliteDatabase& database() const { return repository_->getDatabase(); }

private:
    // Declared before the pointer and initialised before the constructor body, which needs it for
    // create(); it is still alive when the destructor passes the repository back to it.
    SqliteRepositoryFactory factory_{qmdisk::Env::Default()};
    SqliteRepository* repository_ = nullptr;
};

}  // namespace

StoreState stateOf(const std::string& folder) {
    OpenedStore opened(folder);
    // The returned map holds its own strings, so it stays valid after the store is closed on
    // return.
    return readState(opened.database(), folder);
}

std::vector<std::string> problemsAfterOpening(const std::string& folder, const StoreState& before,
                                              const StoreState& after) {
    std::vector<std::string> problems;
    try {
        OpenedStore opened(folder);
        const StoreState state = readState(opened.database(), folder);
        // Either state is acceptable. A caller that allows only one outcome passes the same state
        // twice.
        if (state != before && state != after) {
            const std::string toBefore = differences(before, state);
            const std::string toAfter = differences(after, state);
            problems.push_back(
                "neither the state before nor after the lock; differences from the nearer one:\n" +
                (toBefore.size() < toAfter.size() ? "before | found\n" + toBefore : "after | found\n" + toAfter));
        }
        // Runs whether or not the state matched, on the same open database and with the strict
        // check of current content.
        for (const std::string& problem : soundnessProblems(opened.database())) problems.push_back(problem);
    } catch (const std::exception& e) {
        // An exception from any step of the block lands here, not only one from opening, and the
        // problems gathered before it are kept.
        problems.push_back(std::string("cannot open: ") + e.what());
    }
    return problems;
}

}  // namespace crashcheck
