// The pending list over a backlog: what a call costs in file-layer work does not grow with the number of pending
// documents, and changes made by others between two calls are seen by the second one.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>

#include "CaptureTestWorld.h"
#include "TempDir.h"
#include "qmdisk.h"

using namespace capture_test;

namespace {

// Counts the file-layer calls by kind.
class CountingEnv : public qmdisk::EnvWrapper {
public:
    CountingEnv() : EnvWrapper(qmdisk::Env::Default()) {}

    int listings = 0;       // getChildren
    int statusCalls = 0;    // exists, isFile, isDirectory, size, id, time
    int reads = 0;          // files opened for reading
    int appendOpens = 0;    // files opened for appending

    void reset() { listings = statusCalls = reads = appendOpens = 0; }
    int total() const { return listings + statusCalls + reads + appendOpens; }

    bool getChildren(const std::string& d, std::vector<std::string>& n) override {
        ++listings;
        return EnvWrapper::getChildren(d, n);
    }
    bool exists(const std::string& p) override { return ++statusCalls, EnvWrapper::exists(p); }
    bool isFile(const std::string& p) override { return ++statusCalls, EnvWrapper::isFile(p); }
    bool isDirectory(const std::string& p) override { return ++statusCalls, EnvWrapper::isDirectory(p); }
    bool getFileSize(const std::string& p, uint64_t& s) override {
        return ++statusCalls, EnvWrapper::getFileSize(p, s);
    }
    bool getFileId(const std::string& p, qmdisk::FileId& id) override {
        return ++statusCalls, EnvWrapper::getFileId(p, id);
    }
    bool getModificationTime(const std::string& p, int64_t& s) override {
        return ++statusCalls, EnvWrapper::getModificationTime(p, s);
    }
    std::unique_ptr<qmdisk::SequentialFile> newSequentialFile(const std::string& p) override {
        ++reads;
        return EnvWrapper::newSequentialFile(p);
    }
    std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& p, unsigned m) override {
        ++appendOpens;
        return EnvWrapper::newAppendableFile(p, m);
    }
};

std::string inbox(const TestWorld& world, const std::string& name) {
    return world.path("domains/alpha/inbox/" + name);
}

int32_t countOf(zcomIDocuments* documents) {
    zcomVariant count;
    CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
    CPPUNIT_ASSERT_EQUAL(VT_I4, count.vt());
    return count.lVal();
}

// The calls the document server makes for one document of one package page: count, first item, id, attributes,
// pages, validity, type, open, save, close, send and count again. Answers the id it sent.
uint32_t processFirst(zcomIDocuments* documents) {
    countOf(documents);
    auto document = getItem(documents, 0);
    const uint32_t id = getId(document.get());
    ReferencedPtr<zcomIAttributes> attributes;
    CAPTURE_ASSERT_HR(S_OK, document->attributes(attributes.getAssigmentAddress()));
    zcomVariant values;
    CAPTURE_ASSERT_HR(S_OK, attributes->values(&values));
    for (const auto& page : getPages(document.get())) {
        VARIANT_BOOL valid = VARIANT_FALSE;
        CAPTURE_ASSERT_HR(S_OK, page->isValid(&valid));
        Zeltrova::u8string type;
        CAPTURE_ASSERT_HR(S_OK, page->type(&type));
        ReferencedPtr<zcomIDispatch> view;
        CAPTURE_ASSERT_HR(S_OK, page->open(view.getAssigmentAddress()));
        auto objectView = query<zcomIObjectView>(view.get());
        CAPTURE_ASSERT_HR(S_OK, objectView->save());
        CAPTURE_ASSERT_HR(S_OK, objectView->close());
    }
    CAPTURE_ASSERT_HR(S_OK, document->send());
    countOf(documents);
    return id;
}

}  // namespace

class CaptureBacklogTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CaptureBacklogTest);
    CPPUNIT_TEST(callsCostTheSameWhateverTheBacklog);
    CPPUNIT_TEST(changesBetweenCallsAreSeenAtOnce);
    CPPUNIT_TEST(faultsFileChangesAreSeenAtOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        world_ = std::make_unique<TestWorld>();
        world_->addDomain("alpha");
    }
    void tearDown() override { world_.reset(); }

    // The file-layer work of processing one document, measured at a small and at a large backlog, must be the
    // same: nothing in a call walks the other pending documents.
    void callsCostTheSameWhateverTheBacklog() {
        for (int id = 1; id <= 400; ++id) {
            world_->addDocument("alpha", std::to_string(id), {{"Number", std::to_string(id)}},
                                {{"p.pkg", "Zeltrova.Package"}});
        }
        CountingEnv env;
        auto app = world_->start(&env);
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        processFirst(documents.get());  // the first look may list the inbox
        env.reset();
        CPPUNIT_ASSERT_EQUAL(2u, processFirst(documents.get()));
        const int largeBacklog = env.total(), largeListings = env.listings, largeReads = env.reads;
        const int largeAppendOpens = env.appendOpens;
        // Bring the backlog down to a handful and measure again.
        for (uint32_t expected = 3; expected <= 395; ++expected) {
            CPPUNIT_ASSERT_EQUAL(expected, processFirst(documents.get()));
        }
        env.reset();
        CPPUNIT_ASSERT_EQUAL(396u, processFirst(documents.get()));
        const int smallBacklog = env.total();
        CPPUNIT_ASSERT_EQUAL(4, countOf(documents.get()));
        CPPUNIT_ASSERT_EQUAL(0, largeListings);
        // document.xml is read once per document, not once per call; the journal stays open.
        CPPUNIT_ASSERT(largeReads <= 1);
        CPPUNIT_ASSERT_EQUAL(0, largeAppendOpens);
        CPPUNIT_ASSERT(largeBacklog <= smallBacklog + 2);
        CPPUNIT_ASSERT(largeBacklog < 40);
    }

    // Each change is made between two calls and must show in the second one; none of them may be missed
    // because the list of pending documents is kept between calls.
    void changesBetweenCallsAreSeenAtOnce() {
        world_->addDocument("alpha", "5", {}, {});
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        qmdisk::Env* env = qmdisk::Env::Default();
        const struct {
            const char* what;
            std::function<void()> change;
            int count;
            uint32_t first;
        } cases[] = {
                {"a document arrives", [&] { world_->addDocument("alpha", "7", {}, {}); }, 2, 5},
                {"a hidden folder is built", [&] { world_->addDocument("alpha", ".3", {}, {}); }, 2, 5},
                {"it is renamed into place",
                 [&] { CPPUNIT_ASSERT(env->renameFile(inbox(*world_, ".3"), inbox(*world_, "3"))); }, 3, 3},
                {"a folder without document.xml", [&] { CPPUNIT_ASSERT(env->createDir(inbox(*world_, "1"))); }, 3, 3},
                {"its document.xml is written",
                 [&] { zeltrova_test::writeFile(inbox(*world_, "1") + "/document.xml", "<Document/>"); }, 4, 1},
                {"a document is taken away",
                 [&] { CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), inbox(*world_, "1"))); }, 3, 3},
                {"a document is hidden again",
                 [&] { CPPUNIT_ASSERT(env->renameFile(inbox(*world_, "3"), inbox(*world_, ".3"))); }, 2, 5},
                {"the inbox is replaced",
                 [&] {
                     CPPUNIT_ASSERT(
                             env->renameFile(world_->path("domains/alpha/inbox"), world_->path("domains/alpha/old")));
                     world_->addDocument("alpha", "9", {}, {});
                 },
                 1, 9},
                {"the old inbox comes back",
                 [&] {
                     CPPUNIT_ASSERT(
                             qmdisk::deleteDirectory(qmdisk::Env::Default(), world_->path("domains/alpha/inbox")));
                     CPPUNIT_ASSERT(
                             env->renameFile(world_->path("domains/alpha/old"), world_->path("domains/alpha/inbox")));
                 },
                 2, 5},
        };
        CPPUNIT_ASSERT_EQUAL(1, countOf(documents.get()));
        for (const auto& c : cases) {
            c.change();
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.count, countOf(documents.get()));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, c.first, getId(getItem(documents.get(), 0).get()));
        }
        // A document whose document.xml changes shows its new content.
        world_->addDocument("alpha", "2", {{"Round", "1"}}, {});
        auto document = getItem(documents.get(), 0);
        CPPUNIT_ASSERT_EQUAL(2u, getId(document.get()));
        for (const char* round : {"2", "3", "4"}) {
            world_->addDocument("alpha", "2", {{"Round", round}}, {});
            ReferencedPtr<zcomIAttributes> attributes;
            CAPTURE_ASSERT_HR(S_OK, document->attributes(attributes.getAssigmentAddress()));
            zcomVariant values;
            CAPTURE_ASSERT_HR(S_OK, attributes->values(&values));
            const int32_t at[2] = {0, 1};
            zcomVariant value;
            CAPTURE_ASSERT_HR(S_OK, values.parray()->getElement(at, &value));
            CPPUNIT_ASSERT_EQUAL(std::string(round), static_cast<std::string>(value.bstrVal()));
        }
    }

    // A faults file written, rewritten in place with a rule of the same length, or removed between two calls
    // decides the second call.
    void faultsFileChangesAreSeenAtOnce() {
        world_->addDocument("alpha", "1", {}, {});
        auto app = world_->start();
        auto documents = getDocuments(getDomain(app.get(), "alpha").get());
        CPPUNIT_ASSERT_EQUAL(1, countOf(documents.get()));
        zcomVariant count;
        for (const std::string domain : {"alpha", ""}) {
            world_->writeFaults(domain, "Documents.count E_FAIL *\n");
            CAPTURE_ASSERT_HR(E_FAIL, documents->count(&count));
            world_->writeFaults(domain, "Documents.count S_FALSE *\n");
            CAPTURE_ASSERT_HR(S_FALSE, documents->count(&count));
            world_->writeFaults(domain, "Documents.item  S_FALSE *\n");
            CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
            const std::string file = domain.empty() ? world_->path("faults") : world_->path("domains/alpha/faults");
            CPPUNIT_ASSERT(qmdisk::Env::Default()->removeFile(file));
            CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
            world_->writeFaults(domain, "Documents.count E_FAIL 1\n");
            CAPTURE_ASSERT_HR(E_FAIL, documents->count(&count));
            CAPTURE_ASSERT_HR(S_OK, documents->count(&count));
        }
    }

private:
    std::unique_ptr<TestWorld> world_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(CaptureBacklogTest);
