// The content-file store on its own: names and hash folders, readers and writers, snapshot copies and restores,
// removal and import, and what stays on disk when a write fails.
#include <cppunit/extensions/HelperMacros.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "FaultInjectionEnv.h"
#include "RepositoryFixture.h"
#include "SqliteFileRepository.h"
#include "TempDir.h"

using namespace sqlite_test;
using zeltrova_test::FaultInjectionEnv;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

using Names = std::list<Zeltrova::u8string>;

// Records where temporary files are made, every rename and every folder sync, in order (folder syncs may come
// from several threads at once).
class RecordingEnv : public qmdisk::EnvWrapper {
public:
    // Calls are passed on to the real disk, so the store works normally while it is being watched.
    RecordingEnv() : EnvWrapper(qmdisk::Env::Default()) {}
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The folder is noted before the file is made, so a failed attempt counts as well.
        tempFolders.insert(dir);
        return EnvWrapper::newTempFile(dir, prefix, suffix, path);
    }
    bool renameFile(const std::string& from, const std::string& to) override {
        // The rename comes first and is recorded only if it succeeded, so its place in the list is
        // never ahead of the rename itself.
        const bool ok = EnvWrapper::renameFile(from, to);
        std::lock_guard<std::mutex> lock(mutex_);
        if (ok) events.push_back({"rename", from, to});
        return ok;
    }
    bool syncDir(const std::string& dir) override {
        {
            // The lock covers only the list and is released before the actual sync, so that folder
            // syncs from several threads can still run side by side. The event is recorded
            // whatever the sync then answers.
            std::lock_guard<std::mutex> lock(mutex_);
            events.push_back({"sync", dir, ""});
        }
        return EnvWrapper::syncDir(dir);
    }

    // For a rename, path is the old name and to the new one. For a sync, path is the folder and to
    // is empty; the test adds "end" marks with both empty.
    struct Event {
        std::string what, path, to;
    };
    // Read once no operation runs.
    std::vector<Event> events;
    std::set<std::string> tempFolders;

private:
    std::mutex mutex_;
};

// Gives "a/b" for "a/b/c". A path without a slash comes back whole, since the search then yields
// npos.
std::string parentOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

}  // namespace

// Exercises the store without a database, on a temporary directory and through an environment that
// can be told to fail a chosen call. Most tests use id 1, whose files all lie in data/e/7, so
// listing that one folder also reveals leftover files.
class FileRepositoryTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(FileRepositoryTest);
    CPPUNIT_TEST(testPaths);
    CPPUNIT_TEST(testViewNamesMustBePlainLeafNames);
    CPPUNIT_TEST(testInitCreatesEveryLevelAndReportsABlockedFolder);
    CPPUNIT_TEST(testReaderReadsToTheEnd);
    CPPUNIT_TEST(testMissingContent);
    CPPUNIT_TEST(testWriterReplacesOnlyWhenClosed);
    CPPUNIT_TEST(testWriterReleasedWithoutCloseKeepsItsBytes);
    CPPUNIT_TEST(testFailedWritesKeepTheOldContent);
    CPPUNIT_TEST(testSnapshotCopyAndRestore);
    CPPUNIT_TEST(testSnapshotCopyFailureLeavesNoCopies);
    CPPUNIT_TEST(testRestoreTreatsUnwrittenViewsAsAbsent);
    CPPUNIT_TEST(testRestoreNeverLosesTheContent);
    CPPUNIT_TEST(testDeleteFilesWithoutContentStillDeletesViews);
    CPPUNIT_TEST(testImportRecognisesTheSameFile);
    CPPUNIT_TEST(testImportCopiesAndLinks);
    CPPUNIT_TEST(testCopyContentTo);
    CPPUNIT_TEST(testRenamedFilesHaveTheirFoldersSynced);
    CPPUNIT_TEST_SUITE_END();

public:
    void setUp() override {
        temp_ = std::make_unique<TempDir>();
        env_ = std::make_unique<FaultInjectionEnv>();
        // The store is given a raw pointer to the environment, so the environment is made first
        // and has to outlive it.
        store_ = std::make_unique<SqliteFileRepository>(env_.get());
        ZeltrovaException error;
        CPPUNIT_ASSERT(store_->init(Zeltrova::pstring(temp_->path()), Zeltrova::pstring("data"), error));
    }
    void tearDown() override {
        // Taken down in reverse: the store uses the environment, and both use files in the
        // directory.
        store_.reset();
        env_.reset();
        temp_.reset();
    }

    // A path is two hash folders, the id as 16 hex digits, then an optional ".snapshot" and an
    // optional ".v_name". The folders depend on the id alone, so a content file, its snapshots and
    // its views share one folder and can be renamed into each other. The ids of 0x100000000 check
    // that the upper 32 bits reach the name.
    void testPaths() {
        struct Case {
            int64_t id;
            // -1 stands for the current file and adds nothing to the name.
            int snapshot;
            const char* view;
            const char* path;
        };
        const Case cases[] = {
            {1, -1, "", "e/7/0000000000000001"},
            {1, 1, "", "e/7/0000000000000001.1"},
            {1, -1, "Thumbnail", "e/7/0000000000000001.v_Thumbnail"},
            {1, 2, "Thumbnail", "e/7/0000000000000001.2.v_Thumbnail"},
            {2, -1, "", "4/0/0000000000000002"},
            {0x100000000LL, -1, "", "8/f/0000000100000000"},
            {0x100000000LL, 12, "FinalFileFormat", "8/f/0000000100000000.12.v_FinalFileFormat"},
        };
        for (const Case& c : cases) {
            Zeltrova::pstring path;
            // With false as the last argument the path is only computed; the folder check after
            // the loop relies on that.
            CPPUNIT_ASSERT(store_->getFilePath(c.id, c.snapshot, Zeltrova::u8string(c.view), path, false));
            CPPUNIT_ASSERT_EQUAL(temp_->path() + "/data/" + c.path, std::string(path));
        }
        // Folders appear only when asked for.
        Zeltrova::pstring path;
        CPPUNIT_ASSERT(!env_->isDirectory(temp_->path() + "/data/e"));
        // The overload without a view name, here with folder creation switched on.
        store_->getFilePath(1, -1, path, true);
        CPPUNIT_ASSERT(env_->isDirectory(temp_->path() + "/data/e/7"));
    }

    // A view name becomes part of a file name, so separators and dot names are refused both when a
    // path is asked for and when a writer is. The backslash is refused too, although it is an
    // ordinary character in POSIX file names.
    void testViewNamesMustBePlainLeafNames() {
        for (const char* name : {"a/b", "..", ".", "../x", "x\\y"}) {
            Zeltrova::pstring path;
            CPPUNIT_ASSERT_MESSAGE(name, !store_->getFilePath(1, -1, Zeltrova::u8string(name), path, true));
            ReferencedPtr<DataWriterI> writer;
            CPPUNIT_ASSERT(!store_->createViewWriter(1, -1, Zeltrova::u8string(name), writer.getAssigmentAddress()));
        }
        CPPUNIT_ASSERT(!env_->exists(temp_->path() + "/x"));
    }

    void testInitCreatesEveryLevelAndReportsABlockedFolder() {
        // A store of its own, as the one from setUp has already been initialised on the temporary
        // directory.
        SqliteFileRepository store(env_.get());
        ZeltrovaException error;
        CPPUNIT_ASSERT(store.init(Zeltrova::pstring(temp_->file("a/b/c")), Zeltrova::pstring("data"), error));
        CPPUNIT_ASSERT(env_->isDirectory(temp_->file("a/b/c/data")));
        CPPUNIT_ASSERT(error.empty());

        // A regular file with this name makes it impossible to create "data" below it.
        writeFile(temp_->file("blocked"), "");
        CPPUNIT_ASSERT(!store.init(Zeltrova::pstring(temp_->file("blocked")), Zeltrova::pstring("data"), error));
        // The same error object served the successful call, so exactly one message here also means
        // that success added none.
        CPPUNIT_ASSERT(error.messages() == std::vector<std::string>{"Cannot find directory: " +
                                                                    temp_->file("blocked/data")});
    }

    // A read may give fewer bytes than asked for and still succeed. The end is a successful read
    // of 0 bytes, so callers have to check the count and not only the result.
    void testReaderReadsToTheEnd() {
        writeContent(1, "nazdar");
        ReferencedPtr<DataReaderI> reader;
        CPPUNIT_ASSERT(store_->createReader(1, reader.getAssigmentAddress()));
        char buffer[10];
        // Starts at a value no read of 10 bytes can give, so a count left unset would be noticed.
        uint32_t got = 99;
        CPPUNIT_ASSERT(reader->read(buffer, 10, got));
        CPPUNIT_ASSERT_EQUAL(6u, got);
        CPPUNIT_ASSERT(reader->read(buffer, 10, got));
        CPPUNIT_ASSERT_EQUAL(0u, got);
        int64_t size = 0;
        // The size is that of the whole file, whatever has been read so far.
        CPPUNIT_ASSERT(reader->getSize(size));
        CPPUNIT_ASSERT_EQUAL(int64_t(6), size);
        CPPUNIT_ASSERT_EQUAL(6u, store_->getContentSize(1));
    }

    void testMissingContent() {
        // Missing content has its own answer, because 0 is the size of an existing empty file. A
        // missing view, at the end of this test, simply gives 0.
        CPPUNIT_ASSERT_EQUAL(0xFFFFFFFFu, store_->getContentSize(7));
        // An address that is only compared, never followed, to show that a failed call leaves the
        // output alone. A plain pointer is used so that nothing tries to release it.
        DataReaderI* untouched = reinterpret_cast<DataReaderI*>(0x1);
        CPPUNIT_ASSERT(!store_->createReader(7, &untouched));
        CPPUNIT_ASSERT(untouched == reinterpret_cast<DataReaderI*>(0x1));
        CPPUNIT_ASSERT_EQUAL(uint64_t(0), store_->getViewSize(7, -1, Zeltrova::u8string("Thumbnail")));
    }

    void testWriterReplacesOnlyWhenClosed() {
        writeContent(1, "old");
        ReferencedPtr<DataWriterI> writer;
        CPPUNIT_ASSERT(store_->createWriter(1, writer.getAssigmentAddress()));
        CPPUNIT_ASSERT(writer->write("new content", 11));
        CPPUNIT_ASSERT_EQUAL(std::string("old"), content(1));  // readers see the old content meanwhile
        CPPUNIT_ASSERT(writer->close());
        // Closing works once; a second close and a write after it are refused and must not alter
        // the content already in place.
        CPPUNIT_ASSERT(!writer->close());
        CPPUNIT_ASSERT(!writer->write("x", 1));
        CPPUNIT_ASSERT_EQUAL(std::string("new content"), content(1));
        // The new file took the old one's name and left no temporary file beside it.
        CPPUNIT_ASSERT(filesIn("e/7") == std::vector<std::string>{"0000000000000001"});
    }

    void testWriterReleasedWithoutCloseKeepsItsBytes() {
        {
            // Leaving the block drops the writer without a close. Its bytes are still put in
            // place, so giving up a writer is no way to cancel a write.
            ReferencedPtr<DataWriterI> writer;
            CPPUNIT_ASSERT(store_->createWriter(1, writer.getAssigmentAddress()));
            CPPUNIT_ASSERT(writer->write("ahoj", 4));
        }
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), content(1));
    }

    // Disk full or I/O errors at every step of a write: the writer says so and the old content stays whole. A
    // file is synced (and closed) with the folders before the next commit: failures there are the commit's, which
    // then fails and brings the old content back (ObjectTest).
    void testFailedWritesKeepTheOldContent() {
        const std::string big(200 * 1024, 'b');  // several appends through the writer's buffer
        struct Case {
            const char* what;
            // Pointer to the method that arms the fault; n is passed to it to choose which call
            // fails.
            void (FaultInjectionEnv::*arm)(int);
            int n;
            // True where the writer itself succeeds and the failure shows only in the next
            // syncFolders.
            bool atCommit;
        };
        const Case cases[] = {
            {"create", &FaultInjectionEnv::failCreateAt, 1, false},
            {"1st append", &FaultInjectionEnv::failAppendAt, 1, false},
            {"2nd append", &FaultInjectionEnv::failAppendAt, 2, false},
            {"3rd append", &FaultInjectionEnv::failAppendAt, 3, false},
            {"rename", &FaultInjectionEnv::failRenameAt, 1, false},
            {"sync", &FaultInjectionEnv::failSyncAt, 1, true},
            {"close", &FaultInjectionEnv::failCloseAt, 1, true},
        };
        for (const Case& c : cases) {
            env_ = std::make_unique<FaultInjectionEnv>();  // fresh counters
            // The old store pointed at the environment just replaced, so it is made anew as well.
            // The directory is kept between the cases.
            store_ = std::make_unique<SqliteFileRepository>(env_.get());
            ZeltrovaException error;
            store_->init(Zeltrova::pstring(temp_->path()), Zeltrova::pstring("data"), error);
            // Written before the fault is armed, so that there is whole old content to protect.
            writeContent(1, "old content");
            (env_.get()->*c.arm)(c.n);
            ReferencedPtr<DataWriterI> writer;
            bool ok = store_->createWriter(1, writer.getAssigmentAddress());
            // In the "create" case there is no writer to call, and ok is already false.
            if (ok) {
                // The write stands before the && so that it runs even after an earlier one failed.
                // If the first append fails, the later writes still happen and ok stays false: a
                // later success must not hide the error.
                for (int i = 0; i < 3; ++i) ok = writer->write(big.data(), static_cast<uint32_t>(big.size())) && ok;
                // Closed even after a failed write, to check that the close does not put
                // incomplete bytes in place of the old content.
                ok = writer->close() && ok;
            }
            if (c.atCommit) {
                CPPUNIT_ASSERT_MESSAGE(c.what, ok);
                CPPUNIT_ASSERT_MESSAGE(c.what, !store_->syncFolders());
                // Shows that the armed fault was really reached and the failure had no other
                // cause.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 1, env_->injected());
                CPPUNIT_ASSERT_MESSAGE(c.what, store_->syncFolders());  // reported once
                continue;
            }
            CPPUNIT_ASSERT_MESSAGE(c.what, !ok);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, 1, env_->injected());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, std::string("old content"), content(1));
            // The only file in the folder is the content itself: neither a partial file nor a
            // second copy remains.
            CPPUNIT_ASSERT_MESSAGE(c.what, filesIn("e/7") == std::vector<std::string>{"0000000000000001"});
        }
    }

    // The first list names the views that exist now, the second those saved in the snapshot.
    // Thumbnail is in both and gets its saved bytes back; Final is only in the first and is
    // deleted.
    void testSnapshotCopyAndRestore() {
        writeContent(1, "ahoj");
        writeView(1, "Thumbnail", "small");
        CPPUNIT_ASSERT(store_->copyToSnapshot(1, 1, Names{"Thumbnail"}));
        writeContent(1, "cau");
        writeView(1, "Thumbnail", "changed");
        writeView(1, "Final", "later");
        CPPUNIT_ASSERT(store_->restoreSnapshot(1, 1, Names{"Thumbnail", "Final"}, Names{"Thumbnail"}));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), content(1));
        // The snapshot's own files are gone as well: restoring uses them up, so the same snapshot
        // cannot be restored twice from its files.
        CPPUNIT_ASSERT(filesIn("e/7") ==
                       (std::vector<std::string>{"0000000000000001", "0000000000000001.v_Thumbnail"}));
        CPPUNIT_ASSERT_EQUAL(std::string("small"), readFile(path(1, -1, "Thumbnail")));
    }

    void testSnapshotCopyFailureLeavesNoCopies() {
        // No content file yet.
        CPPUNIT_ASSERT(!store_->copyToSnapshot(1, 1, Names{}));
        // A listed view without a file: the content copy made before is taken back.
        writeContent(1, "ahoj");
        // A snapshot is all or nothing: one missing view fails the whole copy.
        CPPUNIT_ASSERT(!store_->copyToSnapshot(1, 1, Names{"Thumbnail"}));
        // The n-th write of the copy fails.
        writeView(1, "Thumbnail", std::string(100 * 1024, 't'));
        // The four bytes of content take the first append, so the second falls in the copy of the
        // view, when the content copy already exists and has to be removed again.
        env_->failAppendAt(2);
        CPPUNIT_ASSERT(!store_->copyToSnapshot(1, 1, Names{"Thumbnail"}));
        // Only the current files are left; no name with ".1" after the id may remain from the
        // failed attempts.
        CPPUNIT_ASSERT(filesIn("e/7") ==
                       (std::vector<std::string>{"0000000000000001", "0000000000000001.v_Thumbnail"}));
    }

    // A view made after the snapshot and never written has no file: the revert goes through.
    void testRestoreTreatsUnwrittenViewsAsAbsent() {
        writeContent(1, "ahoj");
        CPPUNIT_ASSERT(store_->copyToSnapshot(1, 1, Names{}));
        // The missing file is accepted because the view was only to be deleted. A view listed as
        // saved would need its snapshot file.
        CPPUNIT_ASSERT(store_->restoreSnapshot(1, 1, Names{"NeverWritten"}, Names{}));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), content(1));
    }

    // A failed restore must keep both sides: the current content for readers, and the snapshot
    // file for another attempt. The last step here depends on the second, as it restores the
    // snapshot whose first restore failed.
    void testRestoreNeverLosesTheContent() {
        writeContent(1, "ahoj");
        CPPUNIT_ASSERT(store_->copyToSnapshot(1, 1, Names{}));
        writeContent(1, "cau");
        // Makes the restore fail while it moves the saved file into place.
        env_->failRenameAt(1);
        CPPUNIT_ASSERT(!store_->restoreSnapshot(1, 1, Names{}, Names{}));
        CPPUNIT_ASSERT_EQUAL(std::string("cau"), content(1));
        // Without a snapshot file there is nothing to restore, and the current content stays.
        CPPUNIT_ASSERT(!store_->restoreSnapshot(1, 2, Names{}, Names{}));
        CPPUNIT_ASSERT_EQUAL(std::string("cau"), content(1));
        // With the current content gone, the saved one still comes back.
        CPPUNIT_ASSERT(env_->removeFile(path(1, -1, "")));
        // The restore does not need a current file to replace.
        CPPUNIT_ASSERT(store_->restoreSnapshot(1, 1, Names{}, Names{}));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), content(1));
    }

    void testDeleteFilesWithoutContentStillDeletesViews() {
        writeView(1, "Thumbnail", "small");
        writeView(1, "Final", "big");
        // Neither the missing content nor the view without a file counts as a failure, and neither
        // stops the other files from being deleted.
        CPPUNIT_ASSERT(store_->deleteFiles(1, -1, Names{"Thumbnail", "Final", "NeverWritten"}));
        CPPUNIT_ASSERT(filesIn("e/7").empty());
        // Deleting a single view is stricter: it answers false when there is no file.
        CPPUNIT_ASSERT(store_->deleteViewFile(1, -1, Zeltrova::u8string("Thumbnail")) == false);
    }

    // Importing a content file onto itself succeeds and changes nothing. Comparing path strings
    // would miss most of these spellings; copying or linking a file over itself could lose its
    // bytes.
    void testImportRecognisesTheSameFile() {
        writeContent(1, "ahoj");
        const std::string own = path(1, -1, "");
        // The plain path, one with ".", one with a doubled slash and "..", and a symbolic link,
        // which is created just below.
        const std::string spellings[] = {own, temp_->path() + "/data/e/./7/0000000000000001",
                                         temp_->path() + "//data/e/7/../7/0000000000000001", temp_->file("link")};
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(own.c_str(), temp_->file("link").c_str()));
        for (const std::string& spelling : spellings) {
            CPPUNIT_ASSERT_MESSAGE(spelling, store_->importContent(Zeltrova::pstring(spelling), 1, false));
            // The same must hold when the file is to be moved in.
            CPPUNIT_ASSERT_MESSAGE(spelling, store_->importContent(Zeltrova::pstring(spelling), 1, true));
            CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), content(1));
        }
    }

    // A copy, or a second name of the same file (the database removes the first name once its transaction has
    // committed); the source stays either way, and nothing is left in the temporary folder.
    void testImportCopiesAndLinks() {
        writeFile(temp_->file("copied"), "copied");
        CPPUNIT_ASSERT(store_->importContent(Zeltrova::pstring(temp_->file("copied")), 1, false));
        CPPUNIT_ASSERT_EQUAL(std::string("copied"), content(1));
        CPPUNIT_ASSERT(env_->exists(temp_->file("copied")));
        qmdisk::FileId source, stored;
        CPPUNIT_ASSERT(env_->getFileId(temp_->file("copied"), source) && env_->getFileId(path(1, -1, ""), stored));
        // The ids tell files apart on disk: a copy is a file of its own, so later changes to the
        // source cannot reach the stored content.
        CPPUNIT_ASSERT(!(source == stored));

        writeFile(temp_->file("moved"), "moved");
        CPPUNIT_ASSERT(store_->importContent(Zeltrova::pstring(temp_->file("moved")), 1, true));
        CPPUNIT_ASSERT_EQUAL(std::string("moved"), content(1));
        CPPUNIT_ASSERT_EQUAL(std::string("moved"), readFile(temp_->file("moved")));
        CPPUNIT_ASSERT(env_->getFileId(temp_->file("moved"), source) && env_->getFileId(path(1, -1, ""), stored));
        // Here both names lead to one file, so no bytes were copied. Until one of the names is
        // removed, writing through the source would change the stored content too.
        CPPUNIT_ASSERT(source == stored);
        CPPUNIT_ASSERT(filesIn("tmp").empty());

        CPPUNIT_ASSERT(!store_->importContent(Zeltrova::pstring(temp_->file("missing")), 1, false));
        // A directory is no valid source, even though it exists.
        CPPUNIT_ASSERT(!store_->importContent(Zeltrova::pstring(temp_->path()), 1, true));
        // Both refused imports left the content of the last successful one.
        CPPUNIT_ASSERT_EQUAL(std::string("moved"), content(1));
    }

    void testCopyContentTo() {
        writeContent(1, "ahoj");
        // Longer than the content on purpose: overwriting without cutting the file off would leave
        // "ahojthing longer".
        writeFile(temp_->file("target"), "something longer");
        CPPUNIT_ASSERT(store_->copyContentTo(1, Zeltrova::pstring(temp_->file("target"))));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readFile(temp_->file("target")));
        // Id 2 has no content. The target must not be emptied before that is known.
        CPPUNIT_ASSERT(!store_->copyContentTo(2, Zeltrova::pstring(temp_->file("target"))));
        CPPUNIT_ASSERT_EQUAL(std::string("ahoj"), readFile(temp_->file("target")));
    }

    // A rename is durable only with its folders: each one is followed, by the time the store syncs its folders (as
    // every commit does first), by a sync of the folder it renamed into (and, for a move into the store, of the
    // folder it left). Temporary files stay in the store's own folder.
    void testRenamedFilesHaveTheirFoldersSynced() {
        // Uses its own environment and store, as the ones from setUp do not record events.
        RecordingEnv env;
        SqliteFileRepository store(&env);
        ZeltrovaException error;
        CPPUNIT_ASSERT(store.init(Zeltrova::pstring(temp_->file("synced")), Zeltrova::pstring("data"), error));
        // Each step ends as a transaction does, with the folder syncs, and an "end" mark after them.
        auto end = [&env, &store] {
            CPPUNIT_ASSERT(store.syncFolders());
            // The mark limits the search below: a sync that comes only in a later step does not
            // count for a rename in this one.
            env.events.push_back({"end", "", ""});
        };
        ReferencedPtr<DataWriterI> writer;
        CPPUNIT_ASSERT(store.createWriter(1, writer.getAssigmentAddress()));
        CPPUNIT_ASSERT(writeAll(writer.get(), "content"));
        end();
        ReferencedPtr<DataWriterI> view;
        CPPUNIT_ASSERT(store.createViewWriter(1, -1, "Thumbnail", view.getAssigmentAddress()));
        CPPUNIT_ASSERT(writeAll(view.get(), "view"));
        end();
        CPPUNIT_ASSERT(store.copyToSnapshot(1, 1, {"Thumbnail"}));
        end();
        CPPUNIT_ASSERT(store.restoreSnapshot(1, 1, {"Thumbnail"}, {"Thumbnail"}));
        end();
        writeFile(temp_->file("moved"), "moved");
        CPPUNIT_ASSERT(store.importContent(Zeltrova::pstring(temp_->file("moved")), 1, true));
        end();

        // Temporary files were made in exactly one folder, the store's own, and never beside their
        // targets.
        CPPUNIT_ASSERT(env.tempFolders == std::set<std::string>{store.tempFolder()});
        int renames = 0;
        for (size_t i = 0; i < env.events.size(); ++i) {
            if (env.events[i].what != "rename") continue;
            ++renames;
            // Both ends of the rename are checked: the new name's folder and the one the old name
            // left. For a restore the two are the same folder, which is then simply checked twice.
            for (const std::string& folder : {parentOf(env.events[i].to), parentOf(env.events[i].path)}) {
                if (folder == store.tempFolder()) continue;  // a temporary name that goes is no loss
                bool synced = false;
                // Starts after the rename, since a sync made before it does not cover the changed
                // name. Rename, sync of e/7, end passes; sync of e/7, rename, end does not.
                for (size_t j = i + 1; j < env.events.size() && env.events[j].what != "end" && !synced; ++j) {
                    synced = env.events[j].what == "sync" && env.events[j].path == folder;
                }
                CPPUNIT_ASSERT_MESSAGE(env.events[i].path + " -> " + env.events[i].to + ": " + folder, synced);
            }
        }
        // Without this lower bound the loop would also pass if no rename had been recorded.
        CPPUNIT_ASSERT(renames >= 6);  // two writers, two snapshot copies, the restore and the move
    }

private:
    // Only computes the path and creates no folder. The result of getFilePath is not checked, so
    // pass valid view names.
    std::string path(int64_t id, int snapshot, const char* view) {
        Zeltrova::pstring p;
        store_->getFilePath(id, snapshot, Zeltrova::u8string(view), p, false);
        return p;
    }
    // Goes through the store's own writer, so an armed fault can strike here as well; tests arm
    // theirs after preparing the files.
    void writeContent(int64_t id, const std::string& bytes) {
        ReferencedPtr<DataWriterI> writer;
        CPPUNIT_ASSERT(store_->createWriter(id, writer.getAssigmentAddress()));
        CPPUNIT_ASSERT(writeAll(writer.get(), bytes));
    }
    void writeView(int64_t id, const char* view, const std::string& bytes) {
        ReferencedPtr<DataWriterI> writer;
        CPPUNIT_ASSERT(store_->createViewWriter(id, -1, Zeltrova::u8string(view), writer.getAssigmentAddress()));
        CPPUNIT_ASSERT(writeAll(writer.get(), bytes));
    }
    std::string content(int64_t id) {
        ReferencedPtr<DataReaderI> reader;
        // The marker keeps missing content apart from empty content, which reads as "".
        if (!store_->createReader(id, reader.getAssigmentAddress())) return "<none>";
        return readAll(reader.get());
    }
    std::vector<std::string> filesIn(const std::string& folder) {
        std::vector<std::string> names;
        // The result is ignored, so a folder that does not exist looks the same as an empty one.
        // Callers compare the names in order.
        env_->getChildren(temp_->path() + "/data/" + folder, names);
        return names;
    }

    // Declared in order of dependence, so the members would also be destroyed store first and
    // directory last.
    std::unique_ptr<TempDir> temp_;
    std::unique_ptr<FaultInjectionEnv> env_;
    std::unique_ptr<SqliteFileRepository> store_;
};

CPPUNIT_TEST_SUITE_REGISTRATION(FileRepositoryTest);

