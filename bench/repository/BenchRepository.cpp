// bench_repository: how fast the document repository stores, rewrites and adds documents, each against the bare
// cost of the same work measured in the same run, and how reopening a repository grows with its documents.
//
//   bench_repository                    the whole benchmark, in scratch folders below the working directory
//   bench_repository --reopen <folder>  reopens one repository and prints
//                                       "<seconds> <peak KiB> <KiB before opening> <documents>"
//
// A document has 3 pages and 20 attributes. The three measures of storing, store and baseline taking turns after
// both stored 300 documents untimed (a new repository first makes its hash folders). Each row has one baseline: the
// least work that makes the same change durable, on the bare system calls and SQLite's own interface (journal
// DELETE, synchronous FULL, statements prepared once), so that the ratio is what the repository costs beyond it:
// - new documents, 100 KB of content per page, one lock each; baseline: the three contents as files with fsync,
//   then one SQLite transaction inserting the document row and its three object rows;
// - rewriting the pages of those documents (new content and page attributes), one lock per document, in 8 rounds of
//   10 and the median of the rounds' ratios; baseline: the same bytes written to temporary files with fsync and
//   renamed over the old ones, then one SQLite transaction updating the three object rows. The old files keep a
//   second name until the turn is over, so that their blocks are freed after the timing: a rename over a file frees
//   the old file's blocks before it returns, which on a busy disk costs many times a rename to a free name (0.25
//   ms against 0.03 at a load of 30 here) and is the file system's clean-up, not the rewrite; inside the timing it
//   made this baseline 10 to 30% slower in runs here at a load of 30 to 40, the most right after the repository's
//   turn. The repository frees its old contents within its own turn, after each commit.
// - 2,000 documents of pages without content in one lock; baseline: the same rows inserted in one SQLite
//   transaction.
// Reopening runs in a child process of its own, so that its peak memory is its own.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CheckSupport.h"
#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Env.h"
#include "OpenedRepository.h"
#include "Page.h"
#include "Process.h"
#include "SqliteArrays.h"
#include "qmdisk.h"

namespace {

using bench::Clock;
using bench::die;
using bench::secondsSince;

constexpr int kPages = 3;
constexpr size_t kContentBytes = 100 * 1024;
constexpr int kAttributes = 20;
// Store and baseline take turns, so that both see the disk in the same state.
constexpr int kRounds = 5;
constexpr int kDocumentsPerRound = 40;
// Rewriting takes turns in more and shorter rounds.
constexpr int kRewriteRounds = 8;
constexpr int kRewritesPerRound = 10;
// Both first store documents that are not timed: a new repository makes its 256 hash folders as pages arrive, each
// synced into its parent once, which is no part of storing in a repository in use.
constexpr int kWarmUpDocuments = 300;
// Documents of pages without content added in one lock, and how often.
constexpr int kDocumentsPerLock = 2000;
constexpr int kManyRounds = 3;
constexpr int kSmall = 10000;
constexpr int kLarge = 100000;
constexpr int kReopenRuns = 3;

// 20 attributes: the two the description declares and 18 free ones, each value about 20 bytes.
AttributeMap documentAttributes(int n) {
    AttributeMap attributes{{"ID", std::to_string(1000000000 + n)}, {"TEST", "Nazdar"}};
    for (int i = static_cast<int>(attributes.size()); i < kAttributes; ++i) {
        char name[32], value[48];
        std::snprintf(name, sizeof name, "Field.%02d", i);
        std::snprintf(value, sizeof value, "value %02d of document %d", i, n);
        attributes.emplace(name, value);
    }
    return attributes;
}

AttributeMap pageAttributes(const char* when) { return {{"extension", ".tif"}, {"creationtime", when}}; }
constexpr char kCreated[] = "2024-01-31 12:00:00";
constexpr char kRewritten[] = "2024-02-29 12:00:00";

// Content bytes that no file system can compress or share.
std::string makeContent(uint32_t seed) {
    std::string content(kContentBytes, '\0');
    uint32_t x = seed;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return content;
}

using coreselfcheck::OpenedRepository;

// A repository opened on a folder as every user opens it; the program ends when it cannot be.
std::unique_ptr<OpenedRepository> openRepository(const std::string& folder) {
    try {
        return std::make_unique<OpenedRepository>(folder);
    } catch (const std::exception& e) {
        die(std::string(e.what()) + "\nCannot open repository: " + folder);
    }
}

bool writeContent(DocumentRepositoryTransaction* tx, Page& page, const std::string& content) {
    ReferencedPtr<DataWriterI> writer;
    return page.getDataWriter(tx, writer.getAssigmentAddress()) &&
           writer->write(content.data(), static_cast<uint32_t>(content.size())) && writer->close();
}

// Stores count documents, each under a lock of its own, and keeps them in documents.
void storeDocuments(DocumentRepository& repository, int first, int count, const std::string& content,
                    std::vector<Document*>& documents) {
    for (int n = first; n < first + count; ++n) {
        DocumentRepositoryLock lock(&repository, 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        Document* doc = repository.createDocument(tx, "root", documentAttributes(n));
        if (!doc) die("the repository could not store a document");
        for (int p = 0; p < kPages; ++p) {
            Page* page = doc->createPage(tx, pageAttributes(kCreated));
            if (!page || !writeContent(tx, *page, content)) die("the repository could not store a page");
        }
        documents.push_back(doc);
        lock.release();
    }
}

// Gives every page of the documents new content and attributes, one lock per document.
void rewriteDocuments(DocumentRepository& repository, const std::vector<Document*>& documents, int first, int count,
                      const std::string& content) {
    for (int n = first; n < first + count; ++n) {
        DocumentRepositoryLock lock(&repository, 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        auto pages = documents[static_cast<size_t>(n)]->createPageIterator(tx);
        for (Page* page = pages->next(); page; page = pages->next()) {
            page->setAttribute(tx, "creationtime", kRewritten);
            if (!writeContent(tx, *page, content) || !page->storeAttributes(tx)) {
                die("the repository could not rewrite a page");
            }
        }
        lock.release();
    }
}

// Adds count documents of pages without content, many per lock.
void buildDocuments(DocumentRepository& repository, int first, int count) {
    for (int n = first; n < first + count;) {
        DocumentRepositoryLock lock(&repository, 1);
        for (int end = std::min(first + count, n + kDocumentsPerLock); n < end; ++n) {
            Document* doc = repository.createDocument(lock.getContext(), "root", documentAttributes(n));
            if (!doc) die("the repository could not add a document");
            for (int p = 0; p < kPages; ++p) {
                if (!doc->createPage(lock.getContext(), pageAttributes(kCreated))) die("could not add a page");
            }
        }
        lock.release();
    }
}

// The same work without the repository, on the bare system calls and SQLite's own interface: each content with
// open, write, fsync, close (and rename over the old one when rewriting), then one transaction on the rows of the
// same tables, prepared once, journal DELETE and synchronous FULL as the repository's.
class Baseline {
public:
    ~Baseline() {
        for (sqlite3_stmt* statement : {insertDocument_, insertObject_, updateObject_}) sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    void open(const std::string& folder) {
        folder_ = folder;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make the baseline folder " + folder);
        if (sqlite3_open_v2((folder + "/db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            die("cannot open the baseline database in " + folder);
        }
        exec("PRAGMA journal_mode=DELETE");
        exec("PRAGMA synchronous=FULL");
        exec("CREATE TABLE dbDocument(id INTEGER PRIMARY KEY, documentType TEXT, attributes BLOB, "
             "documentTask INTEGER);"
             "CREATE TABLE dbObject(id INTEGER PRIMARY KEY, attributes BLOB, snapshots BLOB, views BLOB, "
             "document INTEGER);"
             "CREATE INDEX dbObject_document ON dbObject(document)");
        insertDocument_ = prepare("INSERT INTO dbDocument(id, documentType, attributes) VALUES(?, 'root', ?)");
        insertObject_ = prepare("INSERT INTO dbObject(id, attributes, document) VALUES(?, ?, ?)");
        updateObject_ = prepare("UPDATE dbObject SET attributes = ? WHERE id = ?");
    }

    void storeDocuments(int first, int count, const std::string& content) {
        for (int n = first; n < first + count; ++n) {
            for (int p = 0; p < kPages; ++p) writeFile(fileOf(n, p), content);
            exec("BEGIN");
            insertDocument(n);
            exec("COMMIT");
        }
    }

    // Gives each file of the documents a second name, which holds its blocks while it is replaced (keep), or takes
    // that name away again.
    void holdOldFiles(int first, int count, bool keep) {
        for (int n = first; n < first + count; ++n) {
            for (int p = 0; p < kPages; ++p) {
                const std::string kept = fileOf(n, p) + ".old";
                if ((keep ? ::link(fileOf(n, p).c_str(), kept.c_str()) : ::unlink(kept.c_str())) != 0) {
                    die("the baseline cannot keep or drop " + kept);
                }
            }
        }
    }

    void rewriteDocuments(int first, int count, const std::string& content) {
        for (int n = first; n < first + count; ++n) {
            for (int p = 0; p < kPages; ++p) {
                const std::string temporary = fileOf(n, p) + ".tmp";
                writeFile(temporary, content);
                if (::rename(temporary.c_str(), fileOf(n, p).c_str()) != 0) die("the baseline cannot rename");
            }
            exec("BEGIN");
            for (int p = 0; p < kPages; ++p) {
                const std::string attributes = objectAttributes(p, kRewritten);
                sqlite3_bind_blob(updateObject_, 1, attributes.data(), static_cast<int>(attributes.size()),
                                  SQLITE_TRANSIENT);
                sqlite3_bind_int64(updateObject_, 2, n * kPages + p + 1);
                run(updateObject_);
            }
            exec("COMMIT");
        }
    }

    void insertDocuments(int first, int count) {
        exec("BEGIN");
        for (int n = first; n < first + count; ++n) insertDocument(n);
        exec("COMMIT");
    }

private:
    std::string fileOf(int n, int p) const { return folder_ + "/" + std::to_string(n) + "." + std::to_string(p); }

    static void writeFile(const std::string& path, const std::string& content) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) die("the baseline cannot make " + path);
        for (size_t done = 0; done < content.size();) {
            const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno != EINTR) die("the baseline cannot write " + path);
            if (n > 0) done += static_cast<size_t>(n);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) die("the baseline cannot sync " + path);
    }

    static std::string objectAttributes(int p, const char* when) {
        AttributeMap attributes = pageAttributes(when);
        attributes["Page.number"] = std::to_string(p + 1);
        attributes["Page.mode"] = "Normal";
        return encodeAttributes(mapToAttributes(attributes));
    }

    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            die(std::string("baseline: ") + sqlite3_errmsg(db_));
        }
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
        return statement;
    }
    void run(sqlite3_stmt* statement) {
        if (sqlite3_step(statement) != SQLITE_DONE) die(std::string("baseline: ") + sqlite3_errmsg(db_));
        sqlite3_reset(statement);
    }

    void insertDocument(int n) {
        AttributeMap attributes = documentAttributes(n);
        attributes["Document.lock"] = "0";
        const std::string document = encodeAttributes(mapToAttributes(attributes));
        sqlite3_bind_int64(insertDocument_, 1, n + 1);
        sqlite3_bind_blob(insertDocument_, 2, document.data(), static_cast<int>(document.size()), SQLITE_TRANSIENT);
        run(insertDocument_);
        for (int p = 0; p < kPages; ++p) {
            const std::string object = objectAttributes(p, kCreated);
            sqlite3_bind_int64(insertObject_, 1, n * kPages + p + 1);
            sqlite3_bind_blob(insertObject_, 2, object.data(), static_cast<int>(object.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insertObject_, 3, n + 1);
            run(insertObject_);
        }
    }

    std::string folder_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertDocument_ = nullptr;
    sqlite3_stmt* insertObject_ = nullptr;
    sqlite3_stmt* updateObject_ = nullptr;
};

// Times one turn of the store and one of the baseline, each after the disk has settled.
template <class Store, class Base>
void takeTurns(Store store, Base base, double& storeSeconds, double& baselineSeconds) {
    bench::settleDisk();
    Clock::time_point start = Clock::now();
    base();
    baselineSeconds += secondsSince(start);
    bench::settleDisk();
    start = Clock::now();
    store();
    storeSeconds += secondsSince(start);
}

void report(const char* what, const char* unit, int count, double storeSeconds, double baselineSeconds, double target) {
    std::printf("%s: store %d %s in %.2f s (%.1f/s), baseline %.2f s (%.1f/s)\n", what, count, unit, storeSeconds,
                count / storeSeconds, baselineSeconds, count / baselineSeconds);
    bench::reportRatio(what, baselineSeconds / storeSeconds, target);
}

void runStoring() {
    const std::string content = makeContent(2463534242u);
    const std::string rewritten = makeContent(88675123u);
    qmdisk::deleteDirectory(qmdisk::Env::Default(), "bench-store");
    qmdisk::deleteDirectory(qmdisk::Env::Default(), "bench-baseline");
    std::unique_ptr<OpenedRepository> store = openRepository("bench-store");
    Baseline baseline;
    baseline.open("bench-baseline");
    std::vector<Document*> documents;  // by number
    const int count = kRounds * kDocumentsPerRound;
    storeDocuments(store->repository(), 0, kWarmUpDocuments, content, documents);
    baseline.storeDocuments(0, kWarmUpDocuments, content);

    double storeSeconds = 0, baselineSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int first = kWarmUpDocuments + round * kDocumentsPerRound;
        takeTurns([&] { storeDocuments(store->repository(), first, kDocumentsPerRound, content, documents); },
                  [&] { baseline.storeDocuments(first, kDocumentsPerRound, content); }, storeSeconds, baselineSeconds);
    }
    std::printf("new documents: %d pages of %zu KB and %d attributes, one lock each\n", kPages, kContentBytes / 1024,
                kAttributes);
    report("new documents", "documents", count, storeSeconds, baselineSeconds, 0.8);

    // Rewriting: short rounds taking turns, and the median of the rounds' ratios, so that one busy moment of the
    // machine does not decide.
    storeSeconds = baselineSeconds = 0;
    std::vector<double> ratios;
    for (int round = 0; round < kRewriteRounds; ++round) {
        const int first = kWarmUpDocuments + round * kRewritesPerRound;
        double storeRound = 0, baselineRound = 0;
        baseline.holdOldFiles(first, kRewritesPerRound, true);
        takeTurns([&] { rewriteDocuments(store->repository(), documents, first, kRewritesPerRound, rewritten); },
                  [&] { baseline.rewriteDocuments(first, kRewritesPerRound, rewritten); }, storeRound, baselineRound);
        baseline.holdOldFiles(first, kRewritesPerRound, false);
        ratios.push_back(baselineRound / storeRound);
        storeSeconds += storeRound;
        baselineSeconds += baselineRound;
    }
    std::sort(ratios.begin(), ratios.end());
    const int rewrites = kRewriteRounds * kRewritesPerRound;
    std::printf("rewriting: the %d pages of an existing document get new content and attributes, one lock each, %d "
                "rounds of %d\n",
                kPages, kRewriteRounds, kRewritesPerRound);
    std::printf("rewriting: store %d documents in %.2f s (%.1f/s), baseline %.2f s (%.1f/s); rounds' ratios %.2f to "
                "%.2f\n",
                rewrites, storeSeconds, rewrites / storeSeconds, baselineSeconds, rewrites / baselineSeconds,
                ratios.front(), ratios.back());
    const double median = (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    bench::reportRatio("rewriting (median of the rounds)", median, 0.5);

    storeSeconds = baselineSeconds = 0;
    for (int round = 0; round < kManyRounds; ++round) {
        const int first = kWarmUpDocuments + count + round * kDocumentsPerLock;
        takeTurns([&] { buildDocuments(store->repository(), first, kDocumentsPerLock); },
                  [&] { baseline.insertDocuments(first, kDocumentsPerLock); }, storeSeconds, baselineSeconds);
    }
    std::printf("many in one lock: %d documents of %d pages without content in one lock, %d times\n", kDocumentsPerLock,
                kPages, kManyRounds);
    report("many in one lock", "documents", kManyRounds * kDocumentsPerLock, storeSeconds, baselineSeconds, 0.2);

    store->close();
    qmdisk::deleteDirectory(qmdisk::Env::Default(), "bench-store");
    qmdisk::deleteDirectory(qmdisk::Env::Default(), "bench-baseline");
}

// The process's peak resident memory so far, in KiB; 0 when unknown.
long peakKiB() {
    std::string status;
    if (!qmdisk::readFileToString(qmdisk::Env::Default(), "/proc/self/status", status)) return 0;
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// The child's side: reopen once and report.
int reopenOnce(const std::string& folder) {
    const long before = peakKiB();
    const Clock::time_point start = Clock::now();
    std::unique_ptr<OpenedRepository> repository = openRepository(folder);
    const double seconds = secondsSince(start);
    const long peak = peakKiB();
    DocumentRepositoryLock lock(&repository->repository(), 1);
    const size_t documents = coreselfcheck::countDocuments(repository->repository(), lock.getContext());
    lock.release();
    std::cout << seconds << " " << peak << " " << before << " " << documents << std::endl;
    return 0;
}

struct Reopen {
    double seconds = 0;
    long peakKiB = 0;
    long growthKiB = 0;
    size_t documents = 0;
};

// Runs this program with --reopen in a child process.
Reopen reopenInChild(const std::string& folder) {
    const std::string out = folder + ".reopen";
    qmbase::Process child;
    child.redirectStdout(out);
    ZeltrovaException ex;
    if (!child.start({qmbase::currentExecutablePath(), "--reopen", folder}, ex) ||
        child.wait(qmbase::Process::kInfinite) != qmbase::Process::WaitResult::Exited || child.exitCode() != 0) {
        die(ex.format() + "\nreopening " + folder + " failed");
    }
    std::string text;
    qmdisk::readFileToString(qmdisk::Env::Default(), out, text);
    qmdisk::deleteFile(qmdisk::Env::Default(), out);
    Reopen result;
    long before = 0;
    std::istringstream(text) >> result.seconds >> result.peakKiB >> before >> result.documents;
    result.growthKiB = result.peakKiB - before;
    if (result.documents == 0) die("reopening " + folder + " found no documents");
    return result;
}

// The fastest of a few reopens, so that a busy moment of the machine does not count.
Reopen measureReopen(const std::string& folder) {
    Reopen best;
    for (int i = 0; i < kReopenRuns; ++i) {
        const Reopen run = reopenInChild(folder);
        if (i == 0 || run.seconds < best.seconds) best = run;
    }
    std::printf(
        "reopen: %zu documents in %.2f s (best of %d), peak memory %.1f MiB (%.1f MiB for the repository, "
        "%.2f KiB per document)\n",
        best.documents, best.seconds, kReopenRuns, best.peakKiB / 1024.0, best.growthKiB / 1024.0,
        static_cast<double>(best.growthKiB) / static_cast<double>(best.documents));
    return best;
}

void runReopen() {
    const std::string folder = "bench-reopen";
    qmdisk::deleteDirectory(qmdisk::Env::Default(), folder);
    {
        std::unique_ptr<OpenedRepository> repository = openRepository(folder);
        const Clock::time_point start = Clock::now();
        buildDocuments(repository->repository(), 0, kSmall);
        std::printf("build: %d documents in %.1f s (%d per lock)\n", kSmall, secondsSince(start), kDocumentsPerLock);
    }
    const Reopen small = measureReopen(folder);
    {
        std::unique_ptr<OpenedRepository> repository = openRepository(folder);
        const Clock::time_point start = Clock::now();
        buildDocuments(repository->repository(), kSmall, kLarge - kSmall);
        std::printf("build: %d more documents in %.1f s\n", kLarge - kSmall, secondsSince(start));
    }
    const Reopen large = measureReopen(folder);
    // Linear growth: the time and the memory grow by about as much as the documents (ratio 1); half as much again
    // leaves room for a busy machine and caches, while anything worse than linear would show far above.
    const double documents = static_cast<double>(large.documents) / static_cast<double>(small.documents);
    bench::reportRatio("reopen time growth per document growth", large.seconds / small.seconds / documents, 1.5,
                       bench::Better::Lower);
    bench::reportRatio("reopen memory growth per document growth",
                       static_cast<double>(large.growthKiB) / static_cast<double>(small.growthKiB) / documents, 1.5,
                       bench::Better::Lower);
    qmdisk::deleteDirectory(qmdisk::Env::Default(), folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--reopen") return reopenOnce(argv[2]);
    if (argc != 1) {
        std::cerr << "usage: bench_repository" << std::endl;
        return 2;
    }
    runStoring();
    runReopen();
    return 0;
}
