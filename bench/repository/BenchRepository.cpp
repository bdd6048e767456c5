// bench_repository: how fast the document repository stores documents, against the bare cost of writing the
// same bytes, and how reopening a repository grows with its number of documents.
//
//   bench_repository                    the whole benchmark, in scratch folders below the working directory
//   bench_repository --reopen <folder>  reopens one repository and prints
//                                       "<seconds> <peak KiB> <KiB before opening> <documents>"
//
// A stored document has 3 pages of 100 KB content and 20 attributes and is made under one repository lock. The
// baseline does the same work without the repository: the three contents as files with fsync, then one SQLite
// transaction that inserts the document row and its three object rows with the same attribute bytes.
// Reopening runs in a child process of its own, so that its peak memory is its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CheckSupport.h"
#include "Document.h"
#include "DocumentRepositoryLock.h"
#include "Env.h"
#include "Page.h"
#include "Process.h"
#include "SqliteArrays.h"
#include "SqliteDatabase.h"
#include "SqliteRepository.h"
#include "SqliteStatement.h"
#include "qmdisk.h"
#include "qmxml.h"

namespace {

constexpr int kPages = 3;
constexpr size_t kContentBytes = 100 * 1024;
constexpr int kAttributes = 20;
// Store and baseline take turns, so that both see the disk in the same state.
constexpr int kRounds = 5;
constexpr int kDocumentsPerRound = 40;
// Large repositories are built with this many documents per lock.
constexpr int kDocumentsPerLock = 2000;
constexpr int kSmall = 10000;
constexpr int kLarge = 100000;
constexpr int kReopenRuns = 3;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

AttributeMap pageAttributes() { return {{"extension", ".tif"}, {"creationtime", "2024-01-31 12:00:00"}}; }

// Content bytes that no file system can compress or share.
std::string makeContent() {
    std::string content(kContentBytes, '\0');
    uint32_t x = 2463534242u;
    for (char& c : content) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return content;
}

// One repository opened on a folder the way every user opens it, and closed the same way.
class BenchRepository {
public:
    ~BenchRepository() { close(); }

    bool open(const std::string& folder) {
        ZeltrovaException ex;
        persistent_ = factory_.create(folder, ex);
        if (persistent_) {
            qmxml::XMLDocPtr page, root, documents;
            page.loadBuffer(coreselfcheck::kPageDescription, std::strlen(coreselfcheck::kPageDescription));
            root.loadBuffer(coreselfcheck::kRootDescription, std::strlen(coreselfcheck::kRootDescription));
            documents.loadBuffer(coreselfcheck::kDocumentDescription, std::strlen(coreselfcheck::kDocumentDescription));
            repository_ = DocumentRepositoryFactory().createRepository(
                persistent_, {documents.getRootElement().get()}, root.getRootElement().get(),
                page.getRootElement().get(), nullptr, ex);
        }
        if (!repository_) {
            std::cerr << ex.format() << "\nCannot open repository: " << folder << std::endl;
            close();
        }
        return repository_ != nullptr;
    }

    void close() {
        if (repository_) {
            DocumentRepositoryLock lock(repository_.get(), 1);
            repository_->close(lock.getContext());
            lock.release();
            repository_.reset();
        }
        if (persistent_) factory_.destroy(std::exchange(persistent_, nullptr));
    }

    DocumentRepository* get() const { return repository_.get(); }

private:
    SqliteRepositoryFactory factory_;
    PersistentRepositoryI* persistent_ = nullptr;
    std::unique_ptr<DocumentRepository> repository_;
};

// Stores count documents, each under a lock of its own; false when one could not be made.
bool storeDocuments(DocumentRepository& repository, int first, int count, const std::string& content) {
    for (int n = first; n < first + count; ++n) {
        DocumentRepositoryLock lock(&repository, 1);
        DocumentRepositoryTransaction* tx = lock.getContext();
        Document* doc = repository.createDocument(tx, "root", documentAttributes(n));
        if (!doc) return false;
        for (int p = 0; p < kPages; ++p) {
            Page* page = doc->createPage(tx, pageAttributes());
            ReferencedPtr<DataWriterI> writer;
            if (!page || !page->getDataWriter(tx, writer.getAssigmentAddress()) ||
                !writer->write(content.data(), static_cast<uint32_t>(content.size())) || !writer->close()) {
                return false;
            }
        }
    }
    return true;
}

// The same bytes without the repository: files with fsync, then the rows in one transaction per document.
class Baseline {
public:
    bool open(const std::string& folder) {
        folder_ = folder;
        ZeltrovaException ex;
        if (!qmdisk::createDirectories(folder) || !database_.open(folder + "/db", ex)) {
            std::cerr << ex.format() << "\nCannot open the baseline database in " << folder << std::endl;
            return false;
        }
        return true;
    }

    bool storeDocuments(int first, int count, const std::string& content) {
        qmdisk::Env* env = qmdisk::Env::Default();
        for (int n = first; n < first + count; ++n) {
            for (int p = 0; p < kPages; ++p) {
                std::unique_ptr<qmdisk::WritableFile> file =
                    env->newWritableFile(folder_ + "/" + std::to_string(n) + "." + std::to_string(p));
                if (!file || !file->append(content) || !file->sync() || !file->close()) return false;
            }
            database_.beginTransaction(true);
            SqliteStatement(database_, "INSERT INTO dbDocument(id, documentType, attributes) VALUES(?, ?, ?)")
                .bindInt(1, n + 1)
                .bindText(2, "root")
                .bindBlob(3, encodeAttributes(mapToAttributes(withLock(documentAttributes(n)))))
                .run();
            for (int p = 0; p < kPages; ++p) {
                AttributeMap attributes = pageAttributes();
                attributes["Page.number"] = std::to_string(p + 1);
                attributes["Page.mode"] = "Normal";
                SqliteStatement(database_, "INSERT INTO dbObject(id, attributes, document) VALUES(?, ?, ?)")
                    .bindInt(1, n * kPages + p + 1)
                    .bindBlob(2, encodeAttributes(mapToAttributes(attributes)))
                    .bindInt(3, n + 1)
                    .run();
            }
            database_.commit();
        }
        return true;
    }

private:
    static AttributeMap withLock(AttributeMap attributes) {
        attributes["Document.lock"] = "0";
        return attributes;
    }

    std::string folder_;
    SqliteDatabase database_;
};

// Adds documents of 3 pages (attributes only, no content) and 20 attributes, many per lock.
bool buildDocuments(DocumentRepository& repository, int first, int count) {
    for (int n = first; n < first + count;) {
        DocumentRepositoryLock lock(&repository, 1);
        for (int end = std::min(first + count, n + kDocumentsPerLock); n < end; ++n) {
            Document* doc = repository.createDocument(lock.getContext(), "root", documentAttributes(n));
            if (!doc) return false;
            for (int p = 0; p < kPages; ++p) {
                if (!doc->createPage(lock.getContext(), pageAttributes())) return false;
            }
        }
    }
    return true;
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
    BenchRepository repository;
    if (!repository.open(folder)) return 1;
    const double seconds = secondsSince(start);
    const long peak = peakKiB();
    DocumentRepositoryLock lock(repository.get(), 1);
    const size_t documents = coreselfcheck::countDocuments(*repository.get(), lock.getContext());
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
bool reopenInChild(const std::string& folder, Reopen& result) {
    const std::string out = folder + ".reopen";
    qmbase::Process child;
    child.redirectStdout(out);
    ZeltrovaException ex;
    if (!child.start({qmbase::currentExecutablePath(), "--reopen", folder}, ex) ||
        child.wait(qmbase::Process::kInfinite) != qmbase::Process::WaitResult::Exited || child.exitCode() != 0) {
        std::cerr << ex.format() << "\nreopening " << folder << " failed" << std::endl;
        return false;
    }
    std::string text;
    qmdisk::readFileToString(qmdisk::Env::Default(), out, text);
    qmdisk::deleteFile(out);
    long before = 0;
    std::istringstream(text) >> result.seconds >> result.peakKiB >> before >> result.documents;
    result.growthKiB = result.peakKiB - before;
    return result.documents > 0;
}

// The fastest of a few reopens, so that a busy moment of the machine does not count.
bool measureReopen(const std::string& folder, Reopen& result) {
    for (int i = 0; i < kReopenRuns; ++i) {
        Reopen run;
        if (!reopenInChild(folder, run)) return false;
        if (i == 0 || run.seconds < result.seconds) result = run;
    }
    return true;
}

void printReopen(const Reopen& r) {
    std::printf("reopen:   %zu documents in %.2f s (best of %d), peak memory %.1f MiB (%.1f MiB for the repository, %.2f KiB "
                "per document)\n",
                r.documents, r.seconds, kReopenRuns, r.peakKiB / 1024.0, r.growthKiB / 1024.0,
                static_cast<double>(r.growthKiB) / static_cast<double>(r.documents));
}

int runThroughput() {
    const std::string content = makeContent();
    qmdisk::deleteDirectory("bench-store");
    qmdisk::deleteDirectory("bench-baseline");
    BenchRepository store;
    Baseline baseline;
    if (!store.open("bench-store") || !baseline.open("bench-baseline")) return 1;
    double storeSeconds = 0, baselineSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int first = round * kDocumentsPerRound;
        Clock::time_point start = Clock::now();
        if (!baseline.storeDocuments(first, kDocumentsPerRound, content)) {
            std::cerr << "the baseline could not write its files" << std::endl;
            return 1;
        }
        baselineSeconds += secondsSince(start);
        start = Clock::now();
        if (!storeDocuments(*store.get(), first, kDocumentsPerRound, content)) {
            std::cerr << "the repository could not store a document" << std::endl;
            return 1;
        }
        storeSeconds += secondsSince(start);
    }
    store.close();
    const int documents = kRounds * kDocumentsPerRound;
    const double storeRate = documents / storeSeconds;
    const double baselineRate = documents / baselineSeconds;
    std::printf("store:    %d documents (%d pages of %zu KB, %d attributes, one lock each) in %.2f s: %.1f "
                "documents/s\n",
                documents, kPages, kContentBytes / 1024, kAttributes, storeSeconds, storeRate);
    std::printf("baseline: %d documents (files with fsync, one SQLite transaction of rows each) in %.2f s: %.1f "
                "documents/s\n",
                documents, baselineSeconds, baselineRate);
    std::printf("ratio:    %.2f of the baseline (target >= 0.5)\n", storeRate / baselineRate);
    qmdisk::deleteDirectory("bench-store");
    qmdisk::deleteDirectory("bench-baseline");
    return 0;
}

int runReopen() {
    const std::string folder = "bench-reopen";
    qmdisk::deleteDirectory(folder);
    Reopen small, large;
    {
        BenchRepository repository;
        if (!repository.open(folder)) return 1;
        Clock::time_point start = Clock::now();
        if (!buildDocuments(*repository.get(), 0, kSmall)) return 1;
        std::printf("build:    %d documents in %.1f s (%d per lock)\n", kSmall, secondsSince(start),
                    kDocumentsPerLock);
    }
    if (!measureReopen(folder, small)) return 1;
    printReopen(small);
    {
        BenchRepository repository;
        if (!repository.open(folder)) return 1;
        Clock::time_point start = Clock::now();
        if (!buildDocuments(*repository.get(), kSmall, kLarge - kSmall)) return 1;
        std::printf("build:    %d more documents in %.1f s\n", kLarge - kSmall, secondsSince(start));
    }
    if (!measureReopen(folder, large)) return 1;
    printReopen(large);
    std::printf("growth:   %.0fx the documents: %.1fx the time, %.1fx the memory (linear: about %.0fx)\n",
                static_cast<double>(large.documents) / small.documents, large.seconds / small.seconds,
                static_cast<double>(large.growthKiB) / small.growthKiB,
                static_cast<double>(large.documents) / small.documents);
    qmdisk::deleteDirectory(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--reopen") return reopenOnce(argv[2]);
    if (argc != 1) {
        std::cerr << "usage: bench_repository" << std::endl;
        return 2;
    }
    if (int rc = runThroughput()) return rc;
    return runReopen();
}
