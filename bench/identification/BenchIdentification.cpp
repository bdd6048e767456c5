// bench_identification: how long opening an identification job of 1,000 documents takes and how many files it
// writes, against a plain copy of the same files (each read, written and synced), measured in the same run.
//
// Two jobs are opened: one named as documents created within one second are ("doc-<seconds>.<n>.xml", index n;
// the folder listing sorts these names apart from the indexes), and one whose first document was removed, so
// that every other document must be renumbered. Each round makes the job afresh; the best of the rounds counts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "DistrIdentJob.h"
#include "BenchSupport.h"
#include "Env.h"
#include "Process.h"
#include "qmdisk.h"

namespace {

using bench::Clock;
using bench::die;
using bench::secondsSince;
using bench::settleDisk;

constexpr int kDocuments = 1000;
constexpr int kRounds = 3;

// Counts the files opened for writing through it.
class CountingEnv : public qmdisk::EnvWrapper {
public:
    CountingEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& path, unsigned mode) override {
        ++writes;
        return target()->newWritableFile(path, mode);
    }
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& path, unsigned mode) override {
        ++writes;
        return target()->newAppendableFile(path, mode);
    }
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        ++writes;
        return target()->newTempFile(dir, prefix, suffix, path);
    }
    std::atomic<long> writes{0};
};

std::string documentName(int n) { return "doc-1700000000." + std::to_string(n) + ".xml"; }

// A job folder of kDocuments documents, document n in file n with index n + shift; each document has a few
// attributes and one file, as a scanned page has.
void makeJob(const std::string& folder, int shift) {
    if (!qmdisk::deleteDirectory(qmdisk::Env::Default(), folder) ||
        !qmdisk::createDirectories(qmdisk::Env::Default(), folder + "/files")) {
        die("cannot make " + folder);
    }
    for (int n = 0; n < kDocuments; ++n) {
        const std::string number = std::to_string(n);
        const std::string xml = "<?xml version=\"1.0\"?>\n<Document index=\"" + std::to_string(n + shift) +
                                "\"><Attributes><Attribute name=\"Barcode\" value=\"400" + number +
                                "\"/><Attribute name=\"Document.type\" value=\"invoice\"/><Attribute "
                                "name=\"Number\" value=\"" + number + "\"/></Attributes><Files><File name=\"page-" +
                                number + ".tif\" mimeType=\"image/tiff\"><Version name=\"page-" + number +
                                ".tif\" mimeType=\"image/tiff\" description=\"scanned\"/></File></Files></Document>\n";
        if (!qmdisk::writeStringToFile(qmdisk::Env::Default(), xml, folder + "/" + documentName(n))) {
            die("cannot write a document");
        }
    }
}

struct Result {
    double seconds = 0;
    long writes = 0;
};

Result openJob(const std::string& folder) {
    CountingEnv env;
    const Clock::time_point start = Clock::now();
    {
        ReferencedPtr<DistrIdentJobStatus> status;
        if (!DistrIdentJobStatus::read(&env, folder, status)) die("cannot read the job status of " + folder);
        ReferencedPtr<DistrDiskIdentJob> job(DistrDiskIdentJob::create(&env));
        ZeltrovaException ex;
        if (!job->load(status.get(), ex)) die("cannot open the job: " + ex.format());
        DistrIdentJob::DocumentList documents;
        job->getDocuments(documents);
        if (documents.size() != kDocuments) die("the job lost documents");
    }
    return {secondsSince(start), env.writes.load()};
}

// The baseline: every document file of the job read, written to a file of its own and synced.
Result copyJob(const std::string& folder, const std::string& target) {
    if (!qmdisk::deleteDirectory(qmdisk::Env::Default(), target) ||
        !qmdisk::createDirectories(qmdisk::Env::Default(), target)) {
        die("cannot make " + target);
    }
    CountingEnv env;
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < kDocuments; ++n) {
        if (!qmdisk::copyFile(&env, folder + "/" + documentName(n), target + "/" + documentName(n))) {
            die("cannot copy a document");
        }
    }
    return {secondsSince(start), env.writes.load()};
}

Result best(const Result& a, const Result& b) { return a.seconds > 0 && a.seconds <= b.seconds ? a : b; }

}  // namespace

int main() {
    const std::string work = "identification-bench";
    const std::string job = work + "/job", copied = work + "/copied";
    if (!qmdisk::deleteDirectory(qmdisk::Env::Default(), work) ||
        !qmdisk::createDirectories(qmdisk::Env::Default(), work)) {
        die("cannot prepare " + work);
    }

    Result named, shifted, copy;
    for (int round = 0; round < kRounds; ++round) {
        makeJob(job, 0);
        settleDisk();
        const Result n = openJob(job);
        makeJob(job, 1);
        settleDisk();
        const Result s = openJob(job);
        settleDisk();
        const Result c = copyJob(job, copied);
        std::printf("round %d: named by creation %.3f s (%ld writes), all renumbered %.3f s (%ld writes), "
                    "plain copy %.3f s (%ld writes)\n",
                    round + 1, n.seconds, n.writes, s.seconds, s.writes, c.seconds, c.writes);
        named = best(named, n);
        shifted = best(shifted, s);
        copy = best(copy, c);
    }
    qmdisk::deleteDirectory(qmdisk::Env::Default(), work);
    std::printf("opening a job of %d documents named by creation: %.3f s, %ld file writes (best of %d)\n",
                kDocuments, named.seconds, named.writes, kRounds);
    std::printf("opening a job of %d documents that all need a new index: %.3f s, %ld file writes\n", kDocuments,
                shifted.seconds, shifted.writes);
    std::printf("plain copy of the same files, each synced: %.3f s, %ld file writes\n", copy.seconds, copy.writes);
    // Named by creation, opening only reads: a small part of the copy's time. Renumbering rewrites every file
    // atomically (temporary file, sync, rename), about what a synced copy of each costs.
    bench::reportRatio("time over the copy's, named by creation", named.seconds / copy.seconds, 0.1,
                       bench::Better::Lower);
    bench::reportRatio("time over the copy's, all renumbered", shifted.seconds / copy.seconds, 1.5,
                       bench::Better::Lower);
    return 0;
}
