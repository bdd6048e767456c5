/*
 * Keeps the undo note of a transaction, a text file in the undo folder that records one line per
 * content change and, at the end, the commit token. add and markCommit append lines, makeDurable
 * forces them to disk, and close readies the object for the next transaction. A mutex guards this
 * writing state, and a failed write blocks further lines until close. The static functions work
 * from the folder alone: they find what an earlier run left, parse both note formats, and keep a
 * separate list of leftover object ids.
 */
#include "SqliteUndo.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "SqliteError.h"
#include "SqliteFileRepository.h"
#include "ZeltrovaException.h"
#include "qmdisk.h"

namespace {

// A record is one line: "<kind> <value>". Object ids are their 16-digit base names, paths are escaped.
constexpr char kKept[] = "kept";
constexpr char kNew[] = "new";
constexpr char kDropped[] = "dropped";
constexpr char kSource[] = "source";
constexpr char kCommit[] = "commit";

// The previous version: "<base>.@" per object holding "kept" or "new" (empty: cut short before anything changed),
// "commit" holding the token, and "<name>.new" while a note was being written (never a whole note).
constexpr char kPreviousNoteSuffix[] = ".@";
constexpr char kPreviousCommit[] = "commit";
constexpr char kUnfinished[] = ".new";

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A path on one line: '%' and line ends as %XX.
std::string escape(const std::string& path) {
    std::string out;
    for (char c : path) {
        // '%' is escaped as well, or a path that really contains "%0A" would be read back as a
        // line end. A path "a%b" is written as "a%25b".
        if (c == '%' || c == '\n' || c == '\r') {
            static const char* const kHex = "0123456789ABCDEF";
            out += '%';
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the '%', or it is taken as it stands. "%25" has length 3, so
        // at i = 0 the test 2 < 3 holds and the three characters become one '%'.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool parseId(const std::string& text, int64_t& id) {
    // Exactly 16 lowercase hex digits, so "000000000000002a" gives 42 while a shorter or uppercase
    // form is refused.
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    id = static_cast<int64_t>(std::strtoull(text.c_str(), nullptr, 16));
    return true;
}

bool parseNote(const std::string& text, UndoNote::Contents& contents, std::string& bad) {
    // For example, a line "kept 000000000000002a", a line "commit 17" and an unended "new 00" give
    // one Kept record with id 42 and token 17. Records are added to contents, and the first line
    // not understood stops the parse.
    size_t start = 0;
    // A last line without its end was cut short by a crash; what it would have guarded never happened.
    for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        const std::string line = text.substr(start, end - start);
        const size_t blank = line.find(' ');
        const std::string kind = line.substr(0, blank);
        // A line without a blank gets an empty value, which no kind accepts, so it ends up as bad.
        const std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        UndoNote::Record record;
        // Only plain digits count as a token; anything else falls through and makes the note
        // unreadable instead of passing as a commit mark.
        if (kind == kCommit && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            contents.commitMarked = true;
            contents.token = std::strtoll(value.c_str(), nullptr, 10);
            continue;
        }
        if (kind == kSource && !value.empty()) {
            record.kind = UndoNote::Kind::Source;
            record.path = unescape(value);
        } else if ((kind == kKept || kind == kNew || kind == kDropped) && parseId(value, record.id)) {
            record.kind = kind == kKept  ? UndoNote::Kind::Kept
                          : kind == kNew ? UndoNote::Kind::New
                                         : UndoNote::Kind::Dropped;
        } else {
            bad = line;
            return false;
        }
        contents.records.push_back(record);
    }
    return true;
}

}  // namespace

void UndoNote::append(const std::string& line) {
    const std::string path = qmdisk::joinPath(files_.undoFolder(), kName);
    // The file is created with the first line, so a transaction that records nothing creates no
    // note. Callers already hold mutex_, which is why it is not locked here.
    if (!file_) {
        file_ = files_.getEnv()->newWritableFile(path);
        if (!file_) throw SqliteException(SQLITE_IOERR, qmbase::failedStep("cannot write", path));
    }
    // Cleared before the write, so that an earlier sync is not taken to cover the new line.
    durable_ = false;
    if (!file_->append(line + "\n")) {
        // Part of the line may be there: nothing more is written behind it, so that it stays the cut-short end.
        const std::string why = qmbase::failedStep("cannot write", path);
        file_->close();
        broken_ = true;
        throw SqliteException(SQLITE_IOERR, why);
    }
}

// A change may go ahead only after its record is accepted: when this throws, the note does not
// cover the change.
void UndoNote::add(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) throw SqliteException(SQLITE_IOERR, "the undo note of this transaction could not be written");
    switch (record.kind) {
        case Kind::Kept:
            // The kept files' second names are new names in the undo folder.
            namesDurable_ = false;
            return append(std::string(kKept) + " " + SqliteFileRepository::baseName(record.id));
        case Kind::New:
            return append(std::string(kNew) + " " + SqliteFileRepository::baseName(record.id));
        case Kind::Dropped:
            return append(std::string(kDropped) + " " + SqliteFileRepository::baseName(record.id));
        case Kind::Source:
            return append(std::string(kSource) + " " + escape(record.path));
    }
}

void UndoNote::markCommit(int64_t token) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_) throw SqliteException(SQLITE_IOERR, "the undo note of this transaction could not be written");
    // The mark is only appended here; it is on disk for certain once makeDurable has returned
    // true.
    append(std::string(kCommit) + " " + std::to_string(token));
}

bool UndoNote::exists() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A note whose write failed still counts, since its earlier lines may describe changes to
    // undo.
    return file_ != nullptr || broken_;
}

bool UndoNote::makeDurable() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing was appended since the last successful sync, so repeated calls cost no disk access.
    if (durable_) return true;
    if (broken_ || !file_) return false;
    // The undo folder first, when its names changed: the note's name and the kept files' second names.
    if (!namesDurable_ && !files_.getEnv()->syncDir(files_.undoFolder())) return false;
    namesDurable_ = true;
    // If this fails, durable_ stays false while namesDurable_ is already set, so a retry syncs the
    // file alone.
    if (!file_->sync()) return false;
    durable_ = true;
    return true;
}

void UndoNote::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) file_->close();
    file_.reset();
    // With no file open there is nothing left to sync, and clearing broken_ lets the next
    // transaction write. The note itself is not removed from the folder here.
    durable_ = true;
    broken_ = false;
}

bool UndoNote::isNote(const std::string& name) {
    // Judged by name alone, so that notes can be told from kept content files in the same folder.
    return name == kName || name == kLeftovers || name == kPreviousCommit || endsWith(name, kPreviousNoteSuffix) ||
           endsWith(name, kUnfinished);
}

bool UndoNote::pending(const SqliteFileRepository& files, std::vector<std::string>& names) {
    qmdisk::Env* env = files.getEnv();
    const std::string undo = files.undoFolder();
    names.clear();
    if (!env->getChildren(undo, names)) return false;
    const auto emptied = [&](const std::string& name) {
        uint64_t size = 0;
        // An empty note has nothing to undo, and the leftovers list is handled by its own
        // functions. A note whose size cannot be read stays in the list, so it is treated as
        // pending.
        return name == kLeftovers ||
               (name == kName && env->getFileSize(qmdisk::joinPath(undo, name), size) && size == 0);
    };
    names.erase(std::remove_if(names.begin(), names.end(), emptied), names.end());
    return true;
}

// Results are added to contents, which the caller should pass in fresh; after false it may be
// partly filled.
bool UndoNote::read(const SqliteFileRepository& files, Contents& contents, std::string& reason) {
    qmdisk::Env* env = files.getEnv();
    const std::string undo = files.undoFolder();
    std::vector<std::string> names;
    if (!env->getChildren(undo, names)) {
        reason = qmbase::failedStep("cannot list", undo);
        return false;
    }
    for (const std::string& name : names) {
        const std::string path = qmdisk::joinPath(undo, name);
        // 16 digits and the two-character suffix make 18 characters, so other names with that
        // ending are passed over.
        const bool previousNote =
            name.size() == 16 + std::strlen(kPreviousNoteSuffix) && endsWith(name, kPreviousNoteSuffix);
        if (name != kName && name != kPreviousCommit && !previousNote) continue;  // kept files, unfinished notes
        std::string text;
        if (!qmdisk::readFileToString(env, path, text)) {
            reason = qmbase::failedStep("cannot read", path);
            return false;
        }
        if (name == kName) {
            std::string bad;
            if (!parseNote(text, contents, bad)) {
                reason = "cannot understand " + path + ": \"" + bad + "\"";
                return false;
            }
            continue;
        }
        contents.previousVersion = true;
        if (name == kPreviousCommit) {
            // An empty commit file was cut short and does not count as a commit.
            contents.commitMarked = !text.empty();
            contents.token = std::strtoll(text.c_str(), nullptr, 10);
            continue;
        }
        Record record;
        if (!parseId(name.substr(0, 16), record.id)) continue;
        if (text.empty()) continue;  // written before anything changed, and cut short
        // The whole text is compared, so even an added line end makes the note unreadable.
        if (text != kKept && text != kNew) {
            reason = "cannot understand " + path + ": \"" + text + "\"";
            return false;
        }
        record.kind = text == kKept ? Kind::Kept : Kind::New;
        contents.records.push_back(record);
    }
    return true;
}

bool UndoNote::readLeftovers(const SqliteFileRepository& files, std::set<int64_t>& ids, std::string& reason) {
    const std::string path = qmdisk::joinPath(files.undoFolder(), kLeftovers);
    std::string text;
    // No file means no leftovers, which is a success with ids unchanged.
    if (!files.getEnv()->exists(path)) return true;
    if (!qmdisk::readFileToString(files.getEnv(), path, text)) {
        reason = qmbase::failedStep("cannot read", path);
        return false;
    }
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        // The last line may lack its line end here, unlike in parseNote, because this file is
        // replaced as a whole and not appended to. start then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        int64_t id = 0;
        if (!parseId(text.substr(start, end - start), id)) {
            reason = "cannot understand " + path + ": \"" + text.substr(start, end - start) + "\"";
            return false;
        }
        ids.insert(id);
    }
    return true;
}

bool UndoNote::writeLeftovers(const SqliteFileRepository& files, const std::set<int64_t>& ids, std::string& reason) {
    qmdisk::Env* env = files.getEnv();
    const std::string path = qmdisk::joinPath(files.undoFolder(), kLeftovers);
    // A removal that a power loss takes back only brings back objects that have nothing left to remove.
    if (ids.empty()) {
        // A failed removal is still fine when the file is not there.
        if (env->removeFile(path) || !env->exists(path)) return true;
        reason = qmbase::failedStep("cannot remove", path);
        return false;
    }
    std::string text;
    for (const int64_t id : ids) text += SqliteFileRepository::baseName(id) + "\n";
    // The new list replaces the old one in full. The folder is synced afterwards because the
    // replaced name could otherwise be lost in a power failure.
    if (!qmdisk::writeFileAtomically(env, text, path) || !env->syncDir(files.undoFolder())) {
        reason = qmbase::failedStep("cannot write", path);
        return false;
    }
    return true;
}
