/*
 * Runs real job objects against document files in temporary folders and checks how they load,
 * lock, order, renumber and unlock. The tests write small files, open the folder through openJob
 * (first its status, then the job) and compare the documents, the messages and what is left on
 * disk. Writes are detected by a comment that saving drops from a file, or by an Env that counts
 * opened and renamed files; another Env injects disk faults. The lock marker lives as long as the
 * job object, so a test releases the job before it looks for the marker's removal.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DistrIdentJob.h"
#include "EarthTime.h"
#include "FaultInjectionEnv.h"
#include "TempDir.h"
#include "qmdisk.h"

using Zeltrova::u8string;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// A document file as another program writes it; the comment disappears once this system saves the file again.
std::string documentText(int index, const char* tag) {
    // The text is built by hand and not by the job's own writer, so that the comment in it can
    // tell an untouched file from a saved one.
    return "<?xml version=\"1.0\"?>\n<!-- original -->\n<Document index=\"" + std::to_string(index) +
           "\"><Attributes><Attribute name=\"tag\" value=\"" + tag + "\"/></Attributes></Document>\n";
}

// Works only for files that began as documentText, since the missing comment is the sole sign of a
// save.
bool savedAgain(const std::string& path) { return readFile(path).find("<!-- original -->") == std::string::npos; }

int indexInFile(const std::string& path) {
    const std::string text = readFile(path);
    const size_t at = text.find("index=\"");
    // The 7 skips index=" itself, and atoi stops at the closing quote: index="12" gives 12. A file
    // without the attribute gives -100, which no test expects as an index.
    return at == std::string::npos ? -100 : std::atoi(text.c_str() + at + 7);
}

// Counts the files written through it: each file opened for writing, and per path the files that ended there
// (written in place or renamed over it).
class CountingEnv : public qmdisk::EnvWrapper {
public:
    // The wrapped Env does the real work, so the files do reach the disk and can be read back by
    // the tests.
    CountingEnv() : EnvWrapper(qmdisk::Env::Default()) {}

    std::unique_ptr<qmdisk::WritableFile> newWritableFile(const std::string& path, unsigned mode) override {
        count(&path);
        return target()->newWritableFile(path, mode);
    }
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& path, unsigned mode) override {
        count(&path);
        return target()->newAppendableFile(path, mode);
    }
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        // The final name is not known yet, so just the opening is counted here. The path is
        // counted in renameFile, once the temporary file has taken its place.
        count(nullptr);
        return target()->newTempFile(dir, prefix, suffix, path);
    }
    bool renameFile(const std::string& from, const std::string& to) override {
        const bool ok = target()->renameFile(from, to);
        // A failed rename leaves the target as it was and is not counted as a write to it. The
        // opening is not counted again either: saving one file through a temporary one gives
        // opened 1 and byPath 1.
        if (ok) {
            std::lock_guard<std::mutex> guard(mutex_);
            ++byPath_[to];
        }
        return ok;
    }

    int opened() const { return opened_; }
    std::map<std::string, int> byPath() const {
        // Returns a copy taken under the lock, so the caller can compare it while the Env stays in
        // use.
        std::lock_guard<std::mutex> guard(mutex_);
        return byPath_;
    }
    void reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        opened_ = 0;
        byPath_.clear();
    }

private:
    // A null path stands for a temporary file, which raises the total but has no entry in the map.
    void count(const std::string* path) {
        std::lock_guard<std::mutex> guard(mutex_);
        ++opened_;
        if (path) ++byPath_[*path];
    }

    mutable std::mutex mutex_;
    int opened_ = 0;
    std::map<std::string, int> byPath_;
};

ReferencedPtr<DistrIdentJob> openJob(const std::string& folder, ZeltrovaException& ex, bool* loaded = nullptr,
                                     qmdisk::Env* env = qmdisk::Env::Default()) {
    ReferencedPtr<DistrIdentJobStatus> status;
    // With no readable status there is no job: the result is null and *loaded keeps the value the
    // caller gave it. Callers therefore preset it to the opposite of what they expect.
    if (!DistrIdentJobStatus::read(env, folder, status)) return {};
    ReferencedPtr<DistrDiskIdentJob> job(DistrDiskIdentJob::create(env));
    const bool ok = job->load(status.get(), ex);
    if (loaded) *loaded = ok;
    // The job is returned even when load failed, so that a test can look at its documents and its
    // lock. The caller ends up with the last reference, and dropping that one destroys the job.
    return ReferencedPtr<DistrIdentJob>(job.get());
}

// Opens the job at folder through env, whose one injected fault must fail the load; the load's last two messages.
std::pair<std::string, std::string> failedLoad(const std::string& folder, zeltrova_test::FaultInjectionEnv& env) {
    ZeltrovaException ex;
    // Starts as true because openJob leaves it alone when the status cannot be read; such an early
    // end then fails the assertion below and does not pass for a failed load.
    bool loaded = true;
    // The returned job is dropped at once, so its destructor has run before the messages and the
    // fault count are read.
    openJob(folder, ex, &loaded, &env);
    CPPUNIT_ASSERT(!loaded);
    // Exactly one fault shows that the load failed at the planned step, and that neither the rest
    // of the load nor the release of the job ran into a second one.
    CPPUNIT_ASSERT_EQUAL(1, env.injected());
    const std::vector<std::string> messages = ex.messages();
    CPPUNIT_ASSERT(messages.size() >= 2);
    // Messages are added from the inside out: the step that failed comes first, and the last one
    // is added by the step around it.
    return {messages[messages.size() - 2], messages.back()};
}

std::vector<std::string> tags(const DistrIdentJob& job) {
    DistrIdentJob::DocumentList list;
    job.getDocuments(list);
    std::vector<std::string> out;
    // One entry joins the tag with the index held in memory, as in "a@0". A comparison with a list
    // of these checks the order and the numbering in one go.
    for (const auto& d : list) out.push_back(d->attributes["tag"] + "@" + std::to_string(d->getIndex()));
    return out;
}

}  // namespace

// Each test makes its own temporary folder, so the tests share no state and can run in any order.
// A new test method also needs a CPPUNIT_TEST line, or it compiles but does not run.
class DistrIdentJobTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DistrIdentJobTest);
    CPPUNIT_TEST(statusOfFoldersOnly);
    CPPUNIT_TEST(statusReadsTheMarkerFiles);
    CPPUNIT_TEST(emptyJobLocksAndUnlocks);
    CPPUNIT_TEST(documentsInOrderAreNotSavedAgain);
    CPPUNIT_TEST(documentsOutOfOrderAreRenumbered);
    CPPUNIT_TEST(loadingWritesEachChangedFileOnce);
    CPPUNIT_TEST(thousandDocumentsOfOneSecondLoadWithoutWrites);
    CPPUNIT_TEST(renumberingSyncsTheFolderOnce);
    CPPUNIT_TEST(failedRenumberingFailsTheLoad);
    CPPUNIT_TEST(createDocumentTable);
    CPPUNIT_TEST(addDocumentNeedsADocument);
    CPPUNIT_TEST(badDocumentFailsTheLoadButKeepsTheLock);
    CPPUNIT_TEST(plantedLinkIsNotFollowed);
    CPPUNIT_TEST(markerStepsGoThroughTheJobsEnv);
    CPPUNIT_TEST_SUITE_END();

public:
    void statusOfFoldersOnly() {
        TempDir dir;
        writeFile(dir.file("file"), "");
        ReferencedPtr<DistrIdentJobStatus> status;
        CPPUNIT_ASSERT(!DistrIdentJobStatus::read(qmdisk::Env::Default(), dir.file("file"), status));
        CPPUNIT_ASSERT(!DistrIdentJobStatus::read(qmdisk::Env::Default(), dir.file("missing"), status));
        // Neither failed read may leave a status behind, for a plain file as little as for a
        // missing path.
        CPPUNIT_ASSERT(!status);
        CPPUNIT_ASSERT(DistrIdentJobStatus::read(qmdisk::Env::Default(), dir.path(), status));
        // The path is given without a slash at its end and comes back with one. The id is that
        // same text, while the name is just the last part of the path.
        CPPUNIT_ASSERT_EQUAL(u8string(dir.path() + "/"), status->path);
        CPPUNIT_ASSERT_EQUAL(status->path, status->id);
        CPPUNIT_ASSERT_EQUAL(qmdisk::File(dir.path()).getLeafName(), std::string(status->name));
        // An empty folder is a valid job that is not locked: without marker files the texts are
        // empty and the state is 0.
        CPPUNIT_ASSERT(status->lockTime.empty());
        CPPUNIT_ASSERT(status->user.empty());
        CPPUNIT_ASSERT_EQUAL(int32_t(0), status->state);
        CPPUNIT_ASSERT(status->constantTrue());
    }

    void statusReadsTheMarkerFiles() {
        TempDir dir;
        writeFile(dir.file("state"), "7");
        // The length is given because the text contains zero bytes: 2 for the mark and 5 times 2
        // for the letters make 12. The literal is split after \xFE because the "a" that follows is
        // a hex digit and would be read as part of the escape.
        writeFile(dir.file("user"), std::string("\xFF\xFE" "a\0l\0i\0c\0e\0", 12));  // UTF-16LE with its mark
        writeFile(dir.file("lock"), "");
        // The lock file is empty, so the lock time can come only from the file's own time, which
        // is set to a fixed second here.
        const time_t when = 1700000000;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        CPPUNIT_ASSERT_EQUAL(0, utimensat(AT_FDCWD, dir.file("lock").c_str(), times, 0));
        ReferencedPtr<DistrIdentJobStatus> status;
        // This time the path already ends in a slash, unlike in the test above; both forms are
        // accepted.
        CPPUNIT_ASSERT(DistrIdentJobStatus::read(qmdisk::Env::Default(), dir.path() + "/", status));
        CPPUNIT_ASSERT_EQUAL(int32_t(7), status->state);
        CPPUNIT_ASSERT_EQUAL(u8string("alice"), status->user);
        qmbase::EarthTime t;
        // The expected text goes through the same local time conversion, so the test passes in
        // whatever time zone it runs.
        t.setLocal(when);
        CPPUNIT_ASSERT_EQUAL(u8string(t.formatDate() + " " + t.formatTime(true)), status->lockTime);
        // Date and time take 18 characters and the space between them one more. This catches a
        // change of format that the comparison above would miss, as both of its sides use the same
        // functions.
        CPPUNIT_ASSERT_EQUAL(size_t(19), status->lockTime.size());
    }

    void emptyJobLocksAndUnlocks() {
        TempDir dir;
        // The content would do as a document, but the name does not begin with "doc-", so the job
        // must leave the file out.
        writeFile(dir.file("other.xml"), "<Document/>");
        ZeltrovaException ex;
        bool loaded = false;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded);
        CPPUNIT_ASSERT(loaded);
        CPPUNIT_ASSERT(tags(*job).empty());
        // Loading itself takes the lock, even when the folder holds no documents.
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), dir.file("lock")));
        CPPUNIT_ASSERT_EQUAL(dir.path() + "/lock", job->lockPath());
        // This is the last reference, so the job is destroyed here and takes its marker with it.
        job.reset();
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("lock")));
    }

    void documentsInOrderAreNotSavedAgain() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), documentText(0, "a"));
        // The indexes 0 and 1 are already the positions the documents end at, so there is nothing
        // to save.
        writeFile(dir.file("doc-1.1.xml"), documentText(1, "b"));
        ZeltrovaException ex;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex);
        const std::vector<std::string> expected = {"a@0", "b@1"};
        CPPUNIT_ASSERT(expected == tags(*job));
        CPPUNIT_ASSERT(!savedAgain(dir.file("doc-1.0.xml")));
        CPPUNIT_ASSERT(!savedAgain(dir.file("doc-1.1.xml")));
    }

    void documentsOutOfOrderAreRenumbered() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), documentText(1, "a"));
        writeFile(dir.file("doc-1.1.xml"), documentText(0, "b"));
        ZeltrovaException ex;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex);
        // The index in the file decides the order, not the file name: "b" holds 0 and comes first
        // although its name is listed second.
        const std::vector<std::string> expected = {"b@0", "a@1"};
        CPPUNIT_ASSERT(expected == tags(*job));
        // Both files already hold the indexes they end with, so neither is written.
        CPPUNIT_ASSERT(!savedAgain(dir.file("doc-1.0.xml")));
        CPPUNIT_ASSERT_EQUAL(1, indexInFile(dir.file("doc-1.0.xml")));
        CPPUNIT_ASSERT(!savedAgain(dir.file("doc-1.1.xml")));
    }

    // After the documents are sorted by their stored index, those whose index differs from their
    // position are saved. In "gaps close up" the stored 0, 3, 5 become 0, 1, 2, so "a" stays as it
    // is while "c" and "b" are written.
    void loadingWritesEachChangedFileOnce() {
        struct File {
            const char* name;
            std::optional<int> index;  // none: the file has no index
            const char* tag;
        };
        const struct {
            const char* name;
            std::vector<File> files;
            std::vector<std::string> order;    // tags with indexes after loading
            std::vector<std::string> written;  // files written while loading, each once
        } cases[] = {
            {"listed in reverse", {{"doc-1.0.xml", 1, "a"}, {"doc-1.1.xml", 0, "b"}}, {"b@0", "a@1"}, {}},
            {"gaps close up",
             {{"doc-1.0.xml", 0, "a"}, {"doc-1.1.xml", 5, "b"}, {"doc-1.2.xml", 3, "c"}},
             {"a@0", "c@1", "b@2"},
             {"doc-1.1.xml", "doc-1.2.xml"}},
            {"equal indexes keep the listing order",
             {{"doc-1.0.xml", 1, "a"}, {"doc-1.1.xml", 1, "b"}, {"doc-1.2.xml", 0, "c"}},
             {"c@0", "a@1", "b@2"},
             {"doc-1.1.xml"}},
            {"a document without an index goes last",
             {{"doc-1.0.xml", std::nullopt, "a"}, {"doc-1.1.xml", 0, "b"}, {"doc-1.2.xml", 1, "c"}},
             {"b@0", "c@1", "a@2"},
             {"doc-1.0.xml"}},
            {"names that sort apart from the numbers",
             {{"doc-1.10.xml", 10, "k"}, {"doc-1.2.xml", 2, "c"}, {"doc-1.9.xml", 9, "j"}, {"doc-1.0.xml", 0, "a"},
              {"doc-1.1.xml", 1, "b"}, {"doc-1.3.xml", 3, "d"}, {"doc-1.4.xml", 4, "e"}, {"doc-1.5.xml", 5, "f"},
              {"doc-1.6.xml", 6, "g"}, {"doc-1.7.xml", 7, "h"}, {"doc-1.8.xml", 8, "i"}},
             {"a@0", "b@1", "c@2", "d@3", "e@4", "f@5", "g@6", "h@7", "i@8", "j@9", "k@10"},
             {}},
        };
        for (const auto& c : cases) {
            TempDir dir;
            for (const File& f : c.files) {
                std::string text = f.index ? documentText(*f.index, f.tag) : documentText(0, f.tag);
                // The attribute with the space before it is 10 characters long. It can be found
                // because the text was made with index 0 just above.
                if (!f.index) text.replace(text.find(" index=\"0\""), 10, "");
                writeFile(dir.file(f.name), text);
            }
            // Declared before the job and so destroyed after it: the job still uses this Env when
            // it removes its marker at the end of its life. The temporary folder outlives both for
            // the same reason.
            CountingEnv env;
            ZeltrovaException ex;
            bool loaded = false;
            ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded, &env);
            CPPUNIT_ASSERT_MESSAGE(c.name, loaded);
            CPPUNIT_ASSERT_MESSAGE(c.name, c.order == tags(*job));
            // The maps must be equal, so a write to an unlisted file fails as well as a missing or
            // a second one. The lock marker appears in neither count.
            std::map<std::string, int> expected;
            for (const std::string& name : c.written) expected[dir.file(name)] = 1;
            CPPUNIT_ASSERT_MESSAGE(c.name, expected == env.byPath());
            // Temporary files are counted too, so one that was opened but not renamed into place
            // would show up here.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, int(c.written.size()), env.opened());
            // The files now hold the order: opening the job again writes nothing and gives the same documents.
            job.reset();
            // The counts of the first load are cleared so that the second is measured alone. The
            // first job was released before that and took its lock marker with it.
            env.reset();
            job = openJob(dir.path(), ex, &loaded, &env);
            CPPUNIT_ASSERT_MESSAGE(c.name, loaded && c.order == tags(*job));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 0, env.opened());
        }
    }

    // Guards against numbering the documents in the order they are listed.
    void thousandDocumentsOfOneSecondLoadWithoutWrites() {
        // Documents created within one second are named "doc-<seconds>.<n>.xml" with n = 0..999; the listing
        // sorts them by name (0, 1, 10, 100, ...), not by their index.
        TempDir dir;
        std::vector<std::string> expected;
        for (int n = 0; n < 1000; ++n) {
            writeFile(dir.file("doc-1700000000." + std::to_string(n) + ".xml"),
                      documentText(n, std::to_string(n).c_str()));
            expected.push_back(std::to_string(n) + "@" + std::to_string(n));
        }
        // In the listing, document 10 is third. Had it been given index 2 on the way and its own
        // index later, the files would be written many times over; with the stored indexes used
        // for sorting, no file needs a write.
        CountingEnv env;
        ZeltrovaException ex;
        bool loaded = false;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded, &env);
        CPPUNIT_ASSERT(loaded);
        CPPUNIT_ASSERT_EQUAL(0, env.opened());
        CPPUNIT_ASSERT(expected == tags(*job));
    }

    // Renumbered documents are made durable by one sync of the job's folder once all are saved: a failing sync
    // fails the load, so that a job is never used with names a power loss could take back.
    void renumberingSyncsTheFolderOnce() {
        // The two passes together prove exactly one sync: making the first fail breaks the load,
        // so there is at least one, and a fault planned for the second is not reached, so there
        // are no more.
        for (const int failing : {1, 2}) {
            TempDir dir;
            // The stored 4, 5, 3 become 1, 2, 0, so all three files are saved. A sync after each
            // of them would reach the second one and fail the second pass.
            writeFile(dir.file("doc-1.0.xml"), documentText(4, "a"));
            writeFile(dir.file("doc-1.1.xml"), documentText(5, "b"));
            writeFile(dir.file("doc-1.2.xml"), documentText(3, "c"));
            zeltrova_test::FaultInjectionEnv env;
            env.failSyncDirAt(failing);
            ZeltrovaException ex;
            bool loaded = false;
            ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded, &env);
            const bool firstSyncFails = failing == 1;
            // The collected messages are used as the assertion's text, so a load that fails
            // unexpectedly tells why.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(ex.format(), !firstSyncFails, loaded);
            CPPUNIT_ASSERT_EQUAL(firstSyncFails ? 1 : 0, env.injected());
            if (firstSyncFails) {
                CPPUNIT_ASSERT(ex.format().find("Cannot sync the folder " + dir.path()) != std::string::npos);
            }
            job = nullptr;
        }
    }

    void failedRenumberingFailsTheLoad() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), documentText(0, "a"));
        // Sorted by index the order is a, c, b. "a" already has 0 and is not saved, so the first
        // rename belongs to "c" and the second to "b".
        writeFile(dir.file("doc-1.1.xml"), documentText(5, "b"));
        writeFile(dir.file("doc-1.2.xml"), documentText(3, "c"));
        zeltrova_test::FaultInjectionEnv env;
        env.failRenameAt(2);  // c is renumbered first and saved; b's save fails
        const auto [saving, adding] = failedLoad(dir.path(), env);
        CPPUNIT_ASSERT_EQUAL(std::string("Cannot save"), saving);
        CPPUNIT_ASSERT_EQUAL(std::string("Cannot add document"), adding);
        // A failed load does not undo what was saved before the fault: "c" keeps its new index 1.
        // "b" still has its old file, since the rename that would have replaced it did not happen.
        CPPUNIT_ASSERT_EQUAL(1, indexInFile(dir.file("doc-1.2.xml")));
        CPPUNIT_ASSERT_EQUAL(5, indexInFile(dir.file("doc-1.1.xml")));
        CPPUNIT_ASSERT(!savedAgain(dir.file("doc-1.1.xml")));
        // Opened again on a sound disk, the job ends in the same order.
        ZeltrovaException ex;
        bool loaded = false;
        // The stored indexes are now 0, 1 and 5. Their order is that of the first attempt, so a
        // renumbering that stopped halfway can simply be done again.
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded);
        const std::vector<std::string> expected = {"a@0", "c@1", "b@2"};
        CPPUNIT_ASSERT(loaded && expected == tags(*job));
    }

    // An index within the list puts the new document there and moves the later ones up by one. A
    // negative index, or one beyond the end, appends: 10 with two documents gives position 2.
    void createDocumentTable() {
        const struct {
            int existing;
            int32_t index;
            std::vector<std::string> order;  // tags with indexes afterwards; "new" is the created document
        } cases[] = {
            {3, -1, {"0@0", "1@1", "2@2", "new@3"}},
            {2, 0, {"new@0", "0@1", "1@2"}},
            {2, 1, {"0@0", "new@1", "1@2"}},
            {2, 10, {"0@0", "1@1", "new@2"}},
        };
        for (const auto& c : cases) {
            TempDir dir;
            for (int i = 0; i < c.existing; ++i) {
                writeFile(dir.file("doc-1." + std::to_string(i) + ".xml"), documentText(i, std::to_string(i).c_str()));
            }
            ZeltrovaException ex;
            ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex);
            ReferencedPtr<DistrIdentDocument> created;
            CPPUNIT_ASSERT(job->createDocument(c.index, created, ex));
            // The list holds the created object itself and no copy, so a tag set here, after the
            // creation, shows up in tags below.
            created->attributes["tag"] = "new";
            CPPUNIT_ASSERT(tags(*job) == c.order);
            // Every document whose index moved was saved with its new index.
            for (int i = 0; i < c.existing; ++i) {
                const std::string path = dir.file("doc-1." + std::to_string(i) + ".xml");
                // With index 1 and two documents, document 0 stays and document 1 becomes 2.
                // Appending moves none: -1 is ruled out by the first test, and 10 is above both
                // positions.
                const bool moved = c.index >= 0 && i >= c.index;
                CPPUNIT_ASSERT_EQUAL(moved, savedAgain(path));
                CPPUNIT_ASSERT_EQUAL(moved ? i + 1 : i, indexInFile(path));
            }
            // The file path belongs to the disk form of a document, hence the cast. The file must
            // already hold the index when createDocument returns.
            ReferencedPtr<DistrDiskIdentDocument> disk(dynamic_cast<DistrDiskIdentDocument*>(created.get()));
            CPPUNIT_ASSERT_EQUAL(created->getIndex(), indexInFile(disk->getFilePath()));
        }
    }

    void addDocumentNeedsADocument() {
        TempDir dir;
        ZeltrovaException ex;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex);
        // A null document is refused with a message and a false result, not with a crash.
        CPPUNIT_ASSERT(!job->addDocument(nullptr, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Null pointer"), ex.messages().back());
    }

    void badDocumentFailsTheLoadButKeepsTheLock() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), documentText(0, "a"));
        // Well-formed XML whose root is not a document, so it is the opening of the document that
        // fails and not the reading of the file.
        writeFile(dir.file("doc-1.1.xml"), "<Page/>");
        ZeltrovaException ex;
        bool loaded = true;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded);
        CPPUNIT_ASSERT(!loaded);
        CPPUNIT_ASSERT_EQUAL("Cannot open document, path: " + dir.file("doc-1.1.xml"), ex.messages().back());
        // Documents opened before the bad one stay in the job; loading stops without clearing the
        // list.
        const std::vector<std::string> expected = {"a@0"};
        CPPUNIT_ASSERT(expected == tags(*job));
        // The lock belongs to the job object and not to the success of the load, so it stays until
        // the object is released.
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), dir.file("lock")));
        job.reset();
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), dir.file("lock")));
    }

    void plantedLinkIsNotFollowed() {
        TempDir dir;
        // The job gets a folder of its own inside the temporary one, so that the link's target
        // lies outside the job.
        qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("job"));
        writeFile(dir.file("precious"), "keep me");
        // The link has the marker's name. Creating the marker by simply opening that path for
        // writing would empty the file behind it.
        CPPUNIT_ASSERT_EQUAL(0, symlink(dir.file("precious").c_str(), dir.file("job/lock").c_str()));
        ZeltrovaException ex;
        bool loaded = true;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.file("job"), ex, &loaded);
        CPPUNIT_ASSERT(!loaded);
        CPPUNIT_ASSERT_EQUAL(std::string("Failed to lock job"), ex.messages().back());
        job.reset();
        // Read after the release, so this covers both the attempt to lock and the clean-up of a
        // job that did not get its lock.
        CPPUNIT_ASSERT_EQUAL(std::string("keep me"), readFile(dir.file("precious")));
    }

    // The marker is written and removed through the Env the job was given, so a failing disk shows there.
    void markerStepsGoThroughTheJobsEnv() {
        {
            TempDir dir;
            zeltrova_test::FaultInjectionEnv env;
            // The first file created during a load is the marker, so this fault hits the locking.
            // It is reported as a full disk, which is where ENOSPC in the expected message comes
            // from.
            env.failCreateAt(1);
            const auto [marker, locking] = failedLoad(dir.path(), env);
            CPPUNIT_ASSERT_EQUAL("Cannot create the marker " + dir.file("lock") + ": " + std::strerror(ENOSPC), marker);
            CPPUNIT_ASSERT_EQUAL(std::string("Failed to lock job"), locking);
            // Looks through the plain Env, so the answer comes from the disk and not from the Env
            // with the fault.
            CPPUNIT_ASSERT(!qmdisk::Env::Default()->exists(dir.file("lock")));
        }
        {
            TempDir dir;
            zeltrova_test::FaultInjectionEnv env;
            // Lets the load succeed and blocks the removal of the marker when the job is released.
            env.refuseRemoving(dir.file("lock"));
            ZeltrovaException ex;
            bool loaded = false;
            ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded, &env);
            CPPUNIT_ASSERT(loaded);
            job.reset();
            // The refusal was counted, so the removal was asked of this Env. A job that removed
            // its marker by another way would leave the count at 0 and the marker gone.
            CPPUNIT_ASSERT_EQUAL(1, env.injected());
            CPPUNIT_ASSERT(qmdisk::Env::Default()->exists(dir.file("lock")));
        }
    }
};

// Adds the suite to CppUnit's registry, from which a test runner can collect it without naming the
// class.
CPPUNIT_TEST_SUITE_REGISTRATION(DistrIdentJobTest);
