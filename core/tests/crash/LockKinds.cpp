/*
 * Builds a small repository, copies it, and runs one named piece of work on it inside a single
 * lock. The content written is computed from labels, and its description is stored as "crc" beside
 * it, which lets a checker compare the two after an interrupted run. A step that answers false
 * becomes a StepFailed exception, which leaves the work early while the lock still ends in
 * runLock. The kinds find their pages by the labels that prepare() gave them, so they must run on
 * that state or a copy of it.
 */
#include "LockKinds.h"

#include <utility>

#include "CheckSupport.h"
#include "CrashContent.h"
#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Page.h"
#include "qmdisk.h"

namespace crashcheck {

namespace {

constexpr char kView[] = "Thumbnail";
// prepare() creates no view of this name, so writeView() has to create it.
constexpr char kNewView[] = "Preview";

void check(bool ok, const std::string& step) {
    if (!ok) throw StepFailed(step);
}

// Bytes that depend on the label alone, so that every run of a kind writes the same content.
std::string contentFor(const std::string& label, size_t size) {
    // An FNV-1a hash of the label is the start state of a xorshift generator. The size does not
    // enter the state: the first 1000 bytes for "c2" are the same whatever size is asked for.
    uint64_t x = 14695981039346656037ull;
    for (unsigned char c : label) x = (x ^ c) * 1099511628211ull;
    std::string bytes(size, '\0');
    char* data = bytes.data();
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        data[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The writer is closed even after a failed write, and both answers must be true; with the operands
// of && swapped, a failed write would skip the close.
bool writeAll(DataWriterI* writer, const std::string& bytes) {
    const bool wrote = writer->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return writer->close() && wrote;
}

// New content and its description, as one step of the work.
void writePage(DocumentRepositoryTransaction* tx, Page& page, const std::string& label, size_t size) {
    const std::string bytes = contentFor(label, size);
    ReferencedPtr<DataWriterI> writer;
    // Content first, description second: if this check throws, "crc" still describes the previous
    // content. The && keeps writer.get() from being used when no writer was handed out.
    check(page.getDataWriter(tx, writer.getAssigmentAddress()) && writeAll(writer.get(), bytes), "write " + label);
    page.setAttribute(tx, "crc", describe(bytes));
    check(page.storeAttributes(tx), "describe " + label);
}

void writeView(DocumentRepositoryTransaction* tx, Page& page, const char* name, const std::string& label, size_t size) {
    ReferencedPtr<PageView> view;
    // Creates the view only when the page has none of this name, so the same call serves a first
    // write and a rewrite.
    if (!page.getPageView(tx, name, view.getAssigmentAddress())) {
        check(page.createPageView(tx, name, view.getAssigmentAddress()), std::string("create view ") + name);
    }
    const std::string bytes = contentFor(label, size);
    ReferencedPtr<DataWriterI> writer;
    check(view->getDataWriter(tx, writer.getAssigmentAddress()) && writeAll(writer.get(), bytes), "write " + label);
    check(view->setAttribute(tx, "crc", describe(bytes)), "describe " + label);
}

void importInto(DocumentRepositoryTransaction* tx, Page& page, const std::string& source, bool move) {
    // Read before the import, because a moving import may leave nothing at source to describe
    // afterwards.
    std::string bytes;
    check(qmdisk::readFileToString(qmdisk::Env::Default(), source, bytes), "read " + source);
    check(page.getPersistentObject()->importContent(tx->getPersistentContext(), Zeltrova::pstring(source), move),
          "import");
    page.setAttribute(tx, "crc", describe(bytes));
    check(page.storeAttributes(tx), "describe the import");
}

// Throws a plain runtime_error, not StepFailed, when nothing matches: the repository is then not
// in the state the kind expects.
Document* findDocument(DocumentRepository& repo, DocumentRepositoryTransaction* tx, const std::string& test) {
    DocumentIterator* it = repo.getDocumentIterator(tx);
    Document* found = nullptr;
    for (Document* d = it->next(); d && !found; d = it->next()) {
        if (coreselfcheck::valueOf(*d, "TEST") == test) found = d;
    }
    repo.releaseDocumentIterator(tx, it);
    if (!found) throw std::runtime_error("no document " + test);
    return found;
}

// Searches the pages of all documents and takes the first match, so labels must be unique across
// the whole repository, not just within a document.
Page& findPage(DocumentRepository& repo, DocumentRepositoryTransaction* tx, const std::string& label) {
    DocumentIterator* it = repo.getDocumentIterator(tx);
    Page* found = nullptr;
    for (Document* d = it->next(); d && !found; d = it->next()) {
        auto pages = d->createPageIterator(tx);
        for (Page* p = pages->next(); p && !found; p = pages->next()) {
            if (coreselfcheck::valueOf(*p, "label") == label) found = p;
        }
    }
    repo.releaseDocumentIterator(tx, it);
    if (!found) throw std::runtime_error("no page " + label);
    return *found;
}

Page& newPage(DocumentRepositoryTransaction* tx, Document& document, const std::string& label) {
    Page* page = document.createPage(tx, {{"label", label}});
    check(page != nullptr, "create page " + label);
    return *page;
}

// The lambdas capture nothing and look their pages up when they run, so one list serves any number
// of repository copies. A kind must not keep a page or document from one run to the next.
std::vector<LockKind> makeKinds() {
    using Repo = DocumentRepository;
    using Tx = DocumentRepositoryTransaction;
    return {
        {"store",
         [](Repo& repo, Tx* tx, const std::string&) {
             Document* doc = repo.createDocument(tx, "root", {{"TEST", "C"}});
             check(doc != nullptr, "create document");
             writePage(tx, newPage(tx, *doc, "N1"), "n1", 150000);
             Page& second = newPage(tx, *doc, "N2");
             writePage(tx, second, "n2", 5000);
             writeView(tx, second, kView, "n2v", 2000);
             writePage(tx, newPage(tx, *doc, "N3"), "n3", 70000);
         }},
        {"rewrite",
         [](Repo& repo, Tx* tx, const std::string&) {
             // The three pages differ in history: P1 has one snapshot, P2 two and P3 none.
             writePage(tx, findPage(repo, tx, "P1"), "a3", 20000);
             writeView(tx, findPage(repo, tx, "P1"), kView, "t3", 5000);
             writePage(tx, findPage(repo, tx, "P2"), "b4", 90000);
             writePage(tx, findPage(repo, tx, "P3"), "c2", 1000);
         }},
        {"snapshot",
         [](Repo& repo, Tx* tx, const std::string&) {
             // P1 gets its second snapshot, P3 its first.
             check(findPage(repo, tx, "P1").createSnapshot(tx), "snapshot P1");
             check(findPage(repo, tx, "P3").createSnapshot(tx), "snapshot P3");
         }},
        {"revert",
         [](Repo& repo, Tx* tx, const std::string&) {
             // Both pages have content newer than their last snapshot: "a2" after "a1" on P1, "b3"
             // after "b2" on P2.
             check(findPage(repo, tx, "P1").revert(tx), "revert P1");
             check(findPage(repo, tx, "P2").revert(tx), "revert P2");
         }},
        {"viewCreation",
         [](Repo& repo, Tx* tx, const std::string&) {
             writeView(tx, findPage(repo, tx, "P2"), kNewView, "p2v", 6000);
             writeView(tx, findPage(repo, tx, "P3"), kNewView, "p3v", 7000);
         }},
        {"viewRemoval",
         [](Repo& repo, Tx* tx, const std::string&) {
             // P1's view was also there when its snapshot was taken; Q1 has no snapshot.
             check(findPage(repo, tx, "P1").removePageView(tx, kView), "remove view of P1");
             check(findPage(repo, tx, "Q1").removePageView(tx, kView), "remove view of Q1");
         }},
        {"pageRemoval",
         [](Repo& repo, Tx* tx, const std::string&) {
             Document* doc = findDocument(repo, tx, "A");
             // P2 has snapshots and P3 has none; document A keeps P1.
             check(doc->removePage(tx, &findPage(repo, tx, "P2")), "remove P2");
             check(doc->removePage(tx, &findPage(repo, tx, "P3")), "remove P3");
         }},
        {"documentRemoval",
         [](Repo& repo, Tx* tx, const std::string&) {
             check(repo.removeDocument(tx, findDocument(repo, tx, "B")), "remove B");
         }},
        {"importCopy",
         [](Repo& repo, Tx* tx, const std::string& folder) {
             // Two imports of one source work only because neither moves it: importInto() reads
             // the file anew each time.
             importInto(tx, findPage(repo, tx, "P3"), sourcePath(folder), false);
             importInto(tx, findPage(repo, tx, "P1"), sourcePath(folder), false);
         }},
        {"importMove",
         [](Repo& repo, Tx* tx, const std::string& folder) {
             // P1 gets written content here, since the source can be counted on for one import
             // only once it is moved.
             writePage(tx, findPage(repo, tx, "P1"), "a4", 3000);
             importInto(tx, findPage(repo, tx, "P3"), sourcePath(folder), true);
         }},
    };
}

}  // namespace

// "run/repository" gives "run/repository.source", a sibling of the folder. Deleting or copying the
// repository folder therefore does not touch it, and copyRepository() handles it separately.
std::string sourcePath(const std::string& folder) { return folder + ".source"; }

namespace {

void copyTree(qmdisk::Env* env, const std::string& from, const std::string& to) {
    // Makes one level only; the caller provides the parents, and each subfolder is made by its own
    // recursive call before files are written into it.
    env->createDir(to);
    std::vector<std::string> names;
    if (!env->getChildren(from, names)) throw std::runtime_error("cannot list " + from);
    for (const std::string& name : names) {
        const std::string source = qmdisk::joinPath(from, name);
        const std::string target = qmdisk::joinPath(to, name);
        if (env->isDirectory(source)) {
            copyTree(env, source, target);
            continue;
        }
        std::string bytes;
        if (!qmdisk::readFileToString(env, source, bytes) || !qmdisk::writeStringToFile(env, bytes, target)) {
            throw std::runtime_error("cannot copy " + source);
        }
    }
}

}  // namespace

void copyRepository(const std::string& from, const std::string& to) {
    qmdisk::Env* env = qmdisk::Env::Default();
    // The old copy and its source go first, or files left by an earlier run would mix with the new
    // copy.
    qmdisk::deleteDirectory(qmdisk::Env::Default(), to);
    qmdisk::deleteFile(qmdisk::Env::Default(), sourcePath(to));
    const size_t slash = to.find_last_of('/');
    if (slash != std::string::npos) qmdisk::createDirectories(qmdisk::Env::Default(), to.substr(0, slash));
    copyTree(env, from, to);
    std::string source;
    // A source that cannot be read is skipped and the copy then has none; only a failed write
    // throws.
    if (qmdisk::readFileToString(env, sourcePath(from), source) &&
        !qmdisk::writeStringToFile(env, source, sourcePath(to))) {
        throw std::runtime_error("cannot copy " + sourcePath(from));
    }
}

void prepare(const std::string& folder) {
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos) qmdisk::createDirectories(qmdisk::Env::Default(), folder.substr(0, slash));
    if (!qmdisk::writeStringToFile(qmdisk::Env::Default(), contentFor("source", 40000), sourcePath(folder))) {
        throw std::runtime_error("cannot write " + sourcePath(folder));
    }
    OpenedRepository opened(folder);
    DocumentRepository& repo = opened.repository();
    {
        // The inner block ends the lock before the repository is closed below.
        DocumentRepositoryLock lock(&repo, 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        Document* a = repo.createDocument(tx, "root", {{"TEST", "A"}});
        check(a != nullptr, "create A");
        Page& p1 = newPage(tx, *a, "P1");
        writePage(tx, p1, "a1", 30000);
        writeView(tx, p1, kView, "t1", 3000);
        // The order matters: the snapshot is taken while "a1" and "t1" are current, and the writes
        // after it make P1 differ from its snapshot, which the revert kind relies on.
        check(p1.createSnapshot(tx), "snapshot P1");
        writePage(tx, p1, "a2", 10000);
        writeView(tx, p1, kView, "t2", 4000);
        Page& p2 = newPage(tx, *a, "P2");
        writePage(tx, p2, "b1", 8000);
        check(p2.createSnapshot(tx), "snapshot P2");
        writePage(tx, p2, "b2", 80000);
        check(p2.createSnapshot(tx), "snapshot P2");
        writePage(tx, p2, "b3", 12000);
        writePage(tx, newPage(tx, *a, "P3"), "c1", 65536);
        Document* b = repo.createDocument(tx, "root", {{"TEST", "B"}});
        check(b != nullptr, "create B");
        Page& q1 = newPage(tx, *b, "Q1");
        writePage(tx, q1, "q1", 2000);
        writeView(tx, q1, kView, "qv", 1000);
        lock.release();
    }
    opened.close();
}

const std::vector<LockKind>& lockKinds() {
    // Built once on the first call and kept until the program ends, so references to its elements
    // and the pointers from findLockKind() stay valid.
    static const std::vector<LockKind> kinds = makeKinds();
    return kinds;
}

const LockKind* findLockKind(const std::string& name) {
    for (const LockKind& kind : lockKinds()) {
        if (kind.name == name) return &kind;
    }
    return nullptr;
}

void runLock(OpenedRepository& opened, const LockKind& kind, const std::string& folder) {
    DocumentRepositoryLock lock(&opened.repository(), 1);
    kind.work(opened.repository(), lock.getContext(), folder);
    // Reached only when the work did not throw; otherwise the lock's destructor ends it while the
    // exception passes to the caller.
    lock.release();
}

}  // namespace crashcheck
