#include <cppunit/extensions/HelperMacros.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DistrIdentJob.h"
#include "EarthTime.h"
#include "TempDir.h"
#include "qmdisk.h"

using Zeltrova::u8string;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// A document file as another program writes it; the comment disappears once this system saves the file again.
std::string documentText(int index, const char* tag) {
    return "<?xml version=\"1.0\"?>\n<!-- original -->\n<Document index=\"" + std::to_string(index) +
           "\"><Attributes><Attribute name=\"tag\" value=\"" + tag + "\"/></Attributes></Document>\n";
}

bool savedAgain(const std::string& path) { return readFile(path).find("<!-- original -->") == std::string::npos; }

int indexInFile(const std::string& path) {
    const std::string text = readFile(path);
    const size_t at = text.find("index=\"");
    return at == std::string::npos ? -100 : std::atoi(text.c_str() + at + 7);
}

ReferencedPtr<DistrIdentJob> openJob(const std::string& folder, ZeltrovaException& ex, bool* loaded = nullptr) {
    ReferencedPtr<DistrIdentJobStatus> status;
    if (!DistrIdentJobStatus::read(folder, status)) return {};
    ReferencedPtr<DistrDiskIdentJob> job(DistrDiskIdentJob::create());
    const bool ok = job->load(status.get(), ex);
    if (loaded) *loaded = ok;
    return ReferencedPtr<DistrIdentJob>(job.get());
}

std::vector<std::string> tags(const DistrIdentJob& job) {
    DistrIdentJob::DocumentList list;
    job.getDocuments(list);
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d->attributes["tag"] + "@" + std::to_string(d->getIndex()));
    return out;
}

}  // namespace

class DistrIdentJobTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DistrIdentJobTest);
    CPPUNIT_TEST(statusOfFoldersOnly);
    CPPUNIT_TEST(statusReadsTheMarkerFiles);
    CPPUNIT_TEST(emptyJobLocksAndUnlocks);
    CPPUNIT_TEST(documentsInOrderAreNotSavedAgain);
    CPPUNIT_TEST(documentsOutOfOrderAreRenumbered);
    CPPUNIT_TEST(createDocumentTable);
    CPPUNIT_TEST(addDocumentNeedsADocument);
    CPPUNIT_TEST(badDocumentFailsTheLoadButKeepsTheLock);
    CPPUNIT_TEST(plantedLinkIsNotFollowed);
    CPPUNIT_TEST_SUITE_END();

public:
    void statusOfFoldersOnly() {
        TempDir dir;
        writeFile(dir.file("file"), "");
        ReferencedPtr<DistrIdentJobStatus> status;
        CPPUNIT_ASSERT(!DistrIdentJobStatus::read(dir.file("file"), status));
        CPPUNIT_ASSERT(!DistrIdentJobStatus::read(dir.file("missing"), status));
        CPPUNIT_ASSERT(!status);
        CPPUNIT_ASSERT(DistrIdentJobStatus::read(dir.path(), status));
        CPPUNIT_ASSERT_EQUAL(u8string(dir.path() + "/"), status->path);
        CPPUNIT_ASSERT_EQUAL(status->path, status->id);
        CPPUNIT_ASSERT_EQUAL(qmdisk::File(dir.path()).getLeafName(), std::string(status->name));
        CPPUNIT_ASSERT(status->lockTime.empty());
        CPPUNIT_ASSERT(status->user.empty());
        CPPUNIT_ASSERT_EQUAL(int32_t(0), status->state);
        CPPUNIT_ASSERT(status->constantTrue());
    }

    void statusReadsTheMarkerFiles() {
        TempDir dir;
        writeFile(dir.file("state"), "7");
        writeFile(dir.file("user"), std::string("\xFF\xFE" "a\0l\0i\0c\0e\0", 12));  // UTF-16LE with its mark
        writeFile(dir.file("lock"), "");
        const time_t when = 1700000000;
        struct timespec times[2] = {{when, 0}, {when, 0}};
        CPPUNIT_ASSERT_EQUAL(0, utimensat(AT_FDCWD, dir.file("lock").c_str(), times, 0));
        ReferencedPtr<DistrIdentJobStatus> status;
        CPPUNIT_ASSERT(DistrIdentJobStatus::read(dir.path() + "/", status));
        CPPUNIT_ASSERT_EQUAL(int32_t(7), status->state);
        CPPUNIT_ASSERT_EQUAL(u8string("alice"), status->user);
        qmbase::EarthTime t;
        t.setLocal(when);
        CPPUNIT_ASSERT_EQUAL(u8string(t.formatDate() + " " + t.formatTime(true)), status->lockTime);
        CPPUNIT_ASSERT_EQUAL(size_t(19), status->lockTime.size());
    }

    void emptyJobLocksAndUnlocks() {
        TempDir dir;
        writeFile(dir.file("other.xml"), "<Document/>");
        ZeltrovaException ex;
        bool loaded = false;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded);
        CPPUNIT_ASSERT(loaded);
        CPPUNIT_ASSERT(tags(*job).empty());
        CPPUNIT_ASSERT(qmdisk::fileExists(dir.file("lock")));
        CPPUNIT_ASSERT_EQUAL(dir.path() + "/lock", job->lockPath());
        job.reset();
        CPPUNIT_ASSERT(!qmdisk::fileExists(dir.file("lock")));
    }

    void documentsInOrderAreNotSavedAgain() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), documentText(0, "a"));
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
        const std::vector<std::string> expected = {"b@0", "a@1"};
        CPPUNIT_ASSERT(expected == tags(*job));
        CPPUNIT_ASSERT(savedAgain(dir.file("doc-1.0.xml")));
        CPPUNIT_ASSERT_EQUAL(1, indexInFile(dir.file("doc-1.0.xml")));
        CPPUNIT_ASSERT(!savedAgain(dir.file("doc-1.1.xml")));
    }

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
            created->attributes["tag"] = "new";
            CPPUNIT_ASSERT(tags(*job) == c.order);
            // Every document whose index moved was saved with its new index.
            for (int i = 0; i < c.existing; ++i) {
                const std::string path = dir.file("doc-1." + std::to_string(i) + ".xml");
                const bool moved = c.index >= 0 && i >= c.index;
                CPPUNIT_ASSERT_EQUAL(moved, savedAgain(path));
                CPPUNIT_ASSERT_EQUAL(moved ? i + 1 : i, indexInFile(path));
            }
            ReferencedPtr<DistrDiskIdentDocument> disk(dynamic_cast<DistrDiskIdentDocument*>(created.get()));
            CPPUNIT_ASSERT_EQUAL(created->getIndex(), indexInFile(disk->getFilePath()));
        }
    }

    void addDocumentNeedsADocument() {
        TempDir dir;
        ZeltrovaException ex;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex);
        CPPUNIT_ASSERT(!job->addDocument(nullptr, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Null pointer"), ex.messages().back());
    }

    void badDocumentFailsTheLoadButKeepsTheLock() {
        TempDir dir;
        writeFile(dir.file("doc-1.0.xml"), documentText(0, "a"));
        writeFile(dir.file("doc-1.1.xml"), "<Page/>");
        ZeltrovaException ex;
        bool loaded = true;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.path(), ex, &loaded);
        CPPUNIT_ASSERT(!loaded);
        CPPUNIT_ASSERT_EQUAL("Cannot open document, path: " + dir.file("doc-1.1.xml"), ex.messages().back());
        const std::vector<std::string> expected = {"a@0"};
        CPPUNIT_ASSERT(expected == tags(*job));
        CPPUNIT_ASSERT(qmdisk::fileExists(dir.file("lock")));
        job.reset();
        CPPUNIT_ASSERT(!qmdisk::fileExists(dir.file("lock")));
    }

    void plantedLinkIsNotFollowed() {
        TempDir dir;
        qmdisk::createDirectories(dir.file("job"));
        writeFile(dir.file("precious"), "keep me");
        CPPUNIT_ASSERT_EQUAL(0, symlink(dir.file("precious").c_str(), dir.file("job/lock").c_str()));
        ZeltrovaException ex;
        bool loaded = true;
        ReferencedPtr<DistrIdentJob> job = openJob(dir.file("job"), ex, &loaded);
        CPPUNIT_ASSERT(!loaded);
        CPPUNIT_ASSERT_EQUAL(std::string("Failed to lock job"), ex.messages().back());
        job.reset();
        CPPUNIT_ASSERT_EQUAL(std::string("keep me"), readFile(dir.file("precious")));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(DistrIdentJobTest);
