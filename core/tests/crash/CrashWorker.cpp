// repository_crash_worker <folder> <seed>: random work on the repository in the folder, lock after lock, until it
// is killed (or a bounded number of locks has run). Every page and view carries the attribute "crc" describing
// its content ("<size>-<fnv1a64 in hex>"), written in the same lock as the content, so that a check after a
// crash can tell whether what is stored belongs together. A page or view made new that already shows content
// (bytes of an earlier object of its id) ends the worker with exit code 3.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CheckSupport.h"
#include "CrashContent.h"
#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Page.h"
#include "SqliteRepository.h"
#include "qmxml.h"

namespace {

// Bounds the loop in main, so that a worker that nobody kills still closes the repository and ends
// with exit code 0.
constexpr int kMaxLocks = 100000;
constexpr char kView[] = "Thumbnail";

// The one source of every random choice and byte here. main seeds it before the first draw; an
// added or removed draw shifts all later ones, so the same seed then gives other work.
std::mt19937_64 random_;

// A number from 0 to n - 1. n must be positive: 0 would divide by zero, and a negative n would
// turn into a huge unsigned divisor.
int below(int n) { return static_cast<int>(random_() % static_cast<uint64_t>(n)); }

// Between 1 and 20000 bytes, so content is never empty; each byte takes a draw of its own and
// keeps its low 8 bits.
std::string randomBytes() {
    std::string bytes(static_cast<size_t>(1 + below(20000)), '\0');
    for (char& c : bytes) c = static_cast<char>(random_());
    return bytes;
}

// close() stands first in the condition so that it runs even after a failed write; both must
// succeed.
bool write(DataWriterI* writer, const std::string& bytes) {
    const bool wrote = writer->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return writer->close() && wrote;
}

// std::exit does not unwind the stack, so the lock and the repository that main holds are not
// destroyed on this way out.
[[noreturn]] void stop(int code, const std::string& why) {
    std::cerr << why << std::endl;
    std::exit(code);
}

void writePage(DocumentRepositoryTransaction* tx, Page* page) {
    const std::string bytes = randomBytes();
    ReferencedPtr<DataWriterI> writer;
    if (!page->getDataWriter(tx, writer.getAssigmentAddress()) || !write(writer.get(), bytes)) stop(1, "page write");
    page->setAttribute(tx, "crc", crashcheck::describe(bytes));
    if (!page->storeAttributes(tx)) stop(1, "page attributes");
}

// Replaces the view's content, creating the view first when the page has none. isNew says that the
// page was made in this same operation: a view found on it can only be left over, hence exit code
// 3.
void writeView(DocumentRepositoryTransaction* tx, Page* page, bool isNew) {
    ReferencedPtr<PageView> view;
    if (!page->getPageView(tx, kView, view.getAssigmentAddress())) {
        if (!page->createPageView(tx, kView, view.getAssigmentAddress())) stop(1, "create view");
        ReferencedPtr<DataReaderI> old;
        // Nothing has been written to this view yet, so getting a reader at all means that old
        // bytes show through.
        if (view->getDataReader(tx, old.getAssigmentAddress())) stop(3, "a new view shows old bytes");
    } else if (isNew) {
        stop(3, "a new page has a view");
    }
    const std::string bytes = randomBytes();
    ReferencedPtr<DataWriterI> writer;
    if (!view->getDataWriter(tx, writer.getAssigmentAddress()) || !write(writer.get(), bytes)) stop(1, "view write");
    if (!view->setAttribute(tx, "crc", crashcheck::describe(bytes))) stop(1, "view attribute");
}

// The pointers are collected anew for each pick, as an earlier operation may have removed
// documents; the iterator goes back to the repository before they are used.
std::vector<Document*> documents(DocumentRepository* repo, DocumentRepositoryTransaction* tx) {
    std::vector<Document*> all;
    DocumentIterator* it = repo->getDocumentIterator(tx);
    for (Document* d = it->next(); d; d = it->next()) all.push_back(d);
    repo->releaseDocumentIterator(tx, it);
    return all;
}

std::vector<Page*> pages(Document* document, DocumentRepositoryTransaction* tx) {
    std::vector<Page*> all;
    auto it = document->createPageIterator(tx);
    for (Page* p = it->next(); p; p = it->next()) all.push_back(p);
    return all;
}

// Draws evenly over pages, not documents: with one document of 1 page and one of 2, the second is
// hit 2 times in 3. Null when there is no page, which also keeps below() from getting 0.
Page* anyPage(DocumentRepository* repo, DocumentRepositoryTransaction* tx) {
    std::vector<Page*> all;
    for (Document* d : documents(repo, tx)) {
        for (Page* p : pages(d, tx)) all.push_back(p);
    }
    return all.empty() ? nullptr : all[static_cast<size_t>(below(static_cast<int>(all.size())))];
}

// Choices 0 to 2 create a document, 3 to 9 work on a random existing page, one choice each. In a
// repository without pages those seven do nothing.
void oneOperation(DocumentRepository* repo, DocumentRepositoryTransaction* tx) {
    const int choice = below(10);
    if (choice <= 2) {
        Document* doc = repo->createDocument(tx, "root", {{"TEST", "crash"}});
        if (!doc) stop(1, "create document");
        for (int n = 1 + below(2); n > 0; --n) {
            Page* page = doc->createPage(tx, {{"extension", ".tif"}});
            if (!page) stop(1, "create page");
            ReferencedPtr<DataReaderI> old;
            if (page->getDataReader(tx, old.getAssigmentAddress())) stop(3, "a new page shows old bytes");
            writePage(tx, page);
            if (below(2)) writeView(tx, page, true);
        }
        return;
    }
    Page* page = anyPage(repo, tx);
    if (!page) return;
    switch (choice) {
        case 3:
            writePage(tx, page);
            break;
        case 4:
            writeView(tx, page, false);
            break;
        case 5:
            if (!page->createSnapshot(tx)) stop(1, "snapshot");
            break;
        case 6:
            // A page that cannot be reverted is passed over; only a revert that was possible and
            // failed ends the worker.
            if (page->canRevert(tx) && !page->revert(tx)) stop(1, "revert");
            break;
        case 7:
            page->removePageView(tx, kView);
            break;
        case 8:
            if (!page->getDocument()->removePage(tx, page)) stop(1, "remove page");
            break;
        // Only 9 gets here. The document is reached through one of its pages, so one with more
        // pages is removed more often.
        default:
            if (!repo->removeDocument(tx, page->getDocument())) stop(1, "remove document");
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: repository_crash_worker <folder> <seed>\n";
        return 2;
    }
    random_.seed(std::stoull(argv[2]));
    SqliteRepositoryFactory factory;
    ZeltrovaException ex;
    PersistentRepositoryI* persistent = factory.create(argv[1], ex);
    if (!persistent) stop(1, ex.format());
    qmxml::XMLDocPtr page, root, docs;
    page.loadBuffer(coreselfcheck::kPageDescription, std::char_traits<char>::length(coreselfcheck::kPageDescription));
    root.loadBuffer(coreselfcheck::kRootDescription, std::char_traits<char>::length(coreselfcheck::kRootDescription));
    docs.loadBuffer(coreselfcheck::kDocumentDescription,
                    std::char_traits<char>::length(coreselfcheck::kDocumentDescription));
    std::unique_ptr<DocumentRepository> repo = DocumentRepositoryFactory().createRepository(
        persistent, {docs.getRootElement().get()}, root.getRootElement().get(), page.getRootElement().get(), nullptr,
        ex);
    if (!repo) stop(1, ex.format());
    // std::endl flushes, so the line is out even when the kill comes right after it.
    std::cout << "open" << std::endl;
    for (int n = 0; n < kMaxLocks; ++n) {
        DocumentRepositoryLock lock(repo.get(), 1);
        // One to four operations share a lock, so a kill can fall between changes that belong
        // together. The lock ends with each pass of the outer loop.
        for (int ops = 1 + below(4); ops > 0; --ops) oneOperation(repo.get(), lock.getContext());
    }
    {
        // Closing needs a lock's context, but the lock was made on the repository: it is released
        // before reset() destroys that.
        DocumentRepositoryLock lock(repo.get(), 1);
        repo->close(lock.getContext());
        lock.release();
        repo.reset();
    }
    // The repository was built on persistent, so this comes after it is gone.
    factory.destroy(persistent);
    return 0;
}
