/*
 * Exercises the qmdisk path, directory, temporary-file and atomic-write functions against the real
 * file system. Pure string helpers run from tables; the other tests work in a scratch TempDir of
 * their own. Failures are provoked by passing a different Env: FaultInjectionEnv makes a chosen
 * step fail and counts what it injected, while FolderSwappingEnv changes the folder under a
 * running write. Tests then look at the disk through the default Env or plain system calls, so a
 * result is not judged only by the code that produced it. Some settings touched here, the umask
 * and TMPDIR, belong to the whole process and must be put back.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "Env.h"
#include "FaultInjectionEnv.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Replaces folder by a symbolic link to elsewhere (the folder itself moving to moved) at the last moment before a
// file is created in it: right after the folder is opened, or right before a temporary file is made by its path.
class FolderSwappingEnv : public qmdisk::EnvWrapper {
public:
    // Calls that are not overridden below go straight to the default Env, so apart from the swap
    // the writes are real ones.
    FolderSwappingEnv(std::string folder, std::string moved, std::string elsewhere)
        : EnvWrapper(qmdisk::Env::Default()), folder_(std::move(folder)), moved_(std::move(moved)),
          elsewhere_(std::move(elsewhere)) {}

    bool swapped() const { return swapped_; }

    // The folder is opened before the swap, so the returned object belongs to the directory that
    // now lives at moved_. A writer that goes on through this object stays there; one that goes
    // back to the path ends up in elsewhere_.
    std::unique_ptr<qmdisk::Folder> openFolder(const std::string& path) override {
        auto folder = target()->openFolder(path);
        swap();
        return folder;
    }
    // Here the swap comes first: a temporary file made by path then lands behind the link, which
    // the test detects as a stray file in elsewhere_.
    std::unique_ptr<qmdisk::WritableFile> newTempFile(const std::string& dir, const std::string& prefix,
                                                      const std::string& suffix, std::string& path) override {
        swap();
        return target()->newTempFile(dir, prefix, suffix, path);
    }

private:
    // Happens once, at whichever hook is reached first. The flag is set up front because a second
    // rename would move the link itself.
    void swap() {
        if (swapped_) return;
        swapped_ = true;
        // The rename has to come first: symlink fails with EEXIST while the old name is still
        // taken.
        CPPUNIT_ASSERT(target()->renameFile(folder_, moved_));
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(elsewhere_.c_str(), folder_.c_str()));
    }

    std::string folder_, moved_, elsewhere_;
    // Lets the test prove that a hook was reached; without that, an undisturbed write would pass
    // as well.
    bool swapped_ = false;
};

// Sets the umask for one scope and puts the old one back.
class UmaskScope {
public:
    // umask returns the previous mask while setting the new one, so one call both saves and sets.
    // The mask is shared by all threads of the process.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    // Also runs when a failed assertion throws out of the test, so later tests do not inherit the
    // mask.
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

}  // namespace

// CppUnit builds a separate fixture object for each listed test, and the class has no fields, so
// the tests share no state through it and may run in any order. A new method runs only once it is
// also named in the suite list.
class DiskTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(DiskTest);
    CPPUNIT_TEST(addLastSlashTable);
    CPPUNIT_TEST(extractExtensionTable);
    CPPUNIT_TEST(plainLeafNameTable);
    CPPUNIT_TEST(realPathResolvesLinksAndDots);
    CPPUNIT_TEST(listingIsSortedWithoutDots);
    CPPUNIT_TEST(createDirectoriesMakesEveryLevel);
    CPPUNIT_TEST(deleteDirContentKeepsTheFolderAndSparesLinkedFolders);
    CPPUNIT_TEST(readUnicodeTextFileHonoursByteOrderMarks);
    CPPUNIT_TEST(fileObject);
    CPPUNIT_TEST(tempFileIsPrivateAndDeletedAtTheEnd);
    CPPUNIT_TEST(fileStepsGoThroughTheGivenEnv);
    CPPUNIT_TEST(atomicWriteKeepsOldContentOnEveryFailure);
    CPPUNIT_TEST(atomicWriteSyncsTheFolder);
    CPPUNIT_TEST(atomicWriteGivesExactlyTheMode);
    CPPUNIT_TEST(atomicWriteStaysInTheFolderItOpened);
    CPPUNIT_TEST_SUITE_END();

public:
    void addLastSlashTable() {
        // The slash is added only when missing, so a second call changes nothing. An empty string
        // becomes "/", which is the root and not the current folder.
        const struct {
            const char* in;
            const char* out;
        } cases[] = {{"", "/"}, {"a", "a/"}, {"a/", "a/"}, {"/x/y", "/x/y/"}};
        for (const auto& c : cases) {
            std::string s(c.in);
            qmdisk::addLastSlash(s);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.in, std::string(c.out), s);
        }
        // Exactly one slash joins the parts, whether or not the first already ends in one.
        CPPUNIT_ASSERT_EQUAL(std::string("a/b"), qmdisk::joinPath("a", "b"));
        CPPUNIT_ASSERT_EQUAL(std::string("a/b"), qmdisk::joinPath("a/", "b"));
    }

    void extractExtensionTable() {
        // Only the last dot of the last path component counts: "archive.tar.gz" gives ".gz", while
        // the dot in "a.b/c" belongs to a folder and gives nothing. Backslash separates components
        // just as slash does. A final dot is returned as ".", distinct from no extension at all.
        const struct {
            const char* in;
            const char* out;
        } cases[] = {
            {"page.tif", ".tif"}, {"/x/y/archive.tar.gz", ".gz"}, {"a.b/c", ""},   {"a.b\\c", ""},
            {"dir\\f.PDF", ".PDF"}, {"noext", ""},                {"trailing.", "."}, {"", ""},
        };
        for (const auto& c : cases) {
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.in, std::string(c.out),
                                         static_cast<std::string>(qmdisk::extractExtension(c.in)));
        }
    }

    void plainLeafNameTable() {
        // A plain name cannot lead out of the folder it is joined to: empty, "." and ".." are
        // refused, and so is a name with a separator, backslash included. A leading dot alone is
        // fine.
        const struct {
            const char* name;
            bool plain;
        } cases[] = {{"page1.tif", true}, {".hidden", true}, {"", false},    {".", false},
                     {"..", false},       {"a/b", false},    {"/etc", false}, {"..\\x", false}};
        for (const auto& c : cases) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.plain, qmdisk::isPlainLeafName(c.name));
    }

    void realPathResolvesLinksAndDots() {
        TempDir dir;
        std::string root;
        // The scratch folder may itself be reached through a link, so expected results are built
        // on its resolved form and not on dir.path().
        CPPUNIT_ASSERT(qmdisk::realPath(qmdisk::Env::Default(), dir.path(), root));
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("a/b")));
        writeFile(dir.file("a/b/f.txt"), "x");
        // A relative link target is resolved from the folder holding the link, so this one leads
        // to a/b beside it.
        CPPUNIT_ASSERT_EQUAL(0, ::symlink("a/b", dir.file("link").c_str()));
        CPPUNIT_ASSERT_EQUAL(0, ::symlink("missing", dir.file("dangling").c_str()));
        // "link/.." tells real resolution from text editing: following the link gives a/b and its
        // parent is /a, whereas striking out "link/.." as text would give the root.
        const struct {
            const char* path;
            const char* resolved;  // below root; null when it does not resolve
        } cases[] = {{"a/b/f.txt", "/a/b/f.txt"}, {"a/./b/../b/f.txt", "/a/b/f.txt"}, {"link/f.txt", "/a/b/f.txt"},
                     {"link/..", "/a"},           {"a/missing", nullptr},             {"dangling", nullptr}};
        for (const auto& c : cases) {
            // Preset so that a call returning true without filling in its result fails the
            // comparison below.
            std::string resolved = "unchanged";
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.path, c.resolved != nullptr,
                                         qmdisk::realPath(qmdisk::Env::Default(), dir.file(c.path), resolved));
            if (c.resolved) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.path, root + c.resolved, resolved);
        }
        std::string resolved;
        CPPUNIT_ASSERT(!qmdisk::realPath(qmdisk::Env::Default(), "", resolved));
        // The explicit length keeps the zero byte in the string. Passed on as a C string, the path
        // would end there and name "a" instead, so it has to be refused.
        CPPUNIT_ASSERT(!qmdisk::realPath(qmdisk::Env::Default(), std::string("a\0b", 3), resolved));
    }

    void listingIsSortedWithoutDots() {
        TempDir dir;
        for (const char* n : {"b", "a", "B", "\xC3\xA9", "a.txt"}) writeFile(dir.file(n), "");
        std::vector<Zeltrova::u8string> names;
        CPPUNIT_ASSERT(qmdisk::getDirectoryContent(qmdisk::Env::Default(), dir.path(), names));
        // Plain byte order, independent of locale: "B" (0x42) precedes "a" (0x61), a prefix
        // precedes the longer name, and the UTF-8 letter starting with 0xC3 follows ASCII.
        const std::vector<std::string> expected{"B", "a", "a.txt", "b", "\xC3\xA9"};
        CPPUNIT_ASSERT(std::vector<std::string>(names.begin(), names.end()) == expected);
        CPPUNIT_ASSERT(!qmdisk::getDirectoryContent(qmdisk::Env::Default(), dir.file("missing"), names));
        // The vector still held five names from the call before, so a failed listing must clear it
        // and not leave stale entries.
        CPPUNIT_ASSERT(names.empty());
    }

    void createDirectoriesMakesEveryLevel() {
        TempDir dir;
        const std::string deep = dir.file("a/b/c/d");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), deep));
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), deep));
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), deep + "/"));  // existing, trailing slash
        writeFile(dir.file("file"), "x");
        CPPUNIT_ASSERT(!qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("file/sub")));
        // The obstacle is a regular file where a folder is needed, and errno says so. It is read
        // straight after the call, before something else can overwrite it.
        CPPUNIT_ASSERT_EQUAL(EEXIST, errno);
        // A level that cannot be made says why, not that the levels below it are missing.
        for (const int error : {EROFS, ENOSPC}) {
            zeltrova_test::FaultInjectionEnv env;
            env.failChanges(error, dir.file("x"));
            CPPUNIT_ASSERT(!qmdisk::createDirectories(&env, dir.file("x/y/z")));
            CPPUNIT_ASSERT_EQUAL(error, errno);
        }
    }

    void deleteDirContentKeepsTheFolderAndSparesLinkedFolders() {
        TempDir dir, outside;
        writeFile(outside.file("precious"), "keep");
        const std::string root = dir.file("root");
        CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), root + "/sub/deeper"));
        writeFile(root + "/f", "1");
        writeFile(root + "/sub/deeper/g", "2");
        // A link inside the tree must be removed as a link; descending through it would delete the
        // file in the other scratch folder.
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(outside.path().c_str(), (root + "/link").c_str()));

        CPPUNIT_ASSERT(qmdisk::deleteDirContent(qmdisk::Env::Default(), root));
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), root));
        std::vector<Zeltrova::u8string> names;
        CPPUNIT_ASSERT(qmdisk::getDirectoryContent(qmdisk::Env::Default(), root, names));
        CPPUNIT_ASSERT(names.empty());
        CPPUNIT_ASSERT_EQUAL(std::string("keep"), readFile(outside.file("precious")));

        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), root));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), root));
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), root));  // nothing there is fine

        // The folder named is itself a link: refused, however it is spelled, and the target keeps its content.
        const std::string link = dir.file("link");
        CPPUNIT_ASSERT_EQUAL(0, ::symlink(outside.path().c_str(), link.c_str()));
        CPPUNIT_ASSERT(!qmdisk::deleteDirContent(qmdisk::Env::Default(), link));
        // With a trailing slash the system follows the link while resolving the path, so a check
        // on the path as spelled would see an ordinary folder.
        CPPUNIT_ASSERT(!qmdisk::deleteDirContent(qmdisk::Env::Default(), link + "/"));
        CPPUNIT_ASSERT_EQUAL(std::string("keep"), readFile(outside.file("precious")));
        // Unlike deleteDirContent, deleteDirectory accepts a link, but removes just the link. The
        // target folder still exists, so the check below can fail only because of the link.
        CPPUNIT_ASSERT(qmdisk::deleteDirectory(qmdisk::Env::Default(), link));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), link));
        CPPUNIT_ASSERT_EQUAL(std::string("keep"), readFile(outside.file("precious")));
    }

    void readUnicodeTextFileHonoursByteOrderMarks() {
        TempDir dir;
        const struct {
            // A std::string with a length, since the UTF-16 case contains zero bytes: two for the
            // mark, then "h" and "i" at two bytes each, low byte first, make 6.
            std::string bytes;
            const char* text;
        } cases[] = {
            {std::string("\xFF\xFEh\0i\0", 6), "hi"},
            {"\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
            {"plain", "plain"},
            {"", ""},
        };
        for (const auto& c : cases) {
            writeFile(dir.file("t"), c.bytes);
            // Old text shows that the result is replaced, not appended to, and that an empty file
            // yields an empty text.
            Zeltrova::u8string text("old");
            CPPUNIT_ASSERT(qmdisk::readUnicodeTextFile(qmdisk::Env::Default(), dir.file("t"), text));
            CPPUNIT_ASSERT_EQUAL(std::string(c.text), static_cast<std::string>(text));
        }
        Zeltrova::u8string text;
        CPPUNIT_ASSERT(!qmdisk::readUnicodeTextFile(qmdisk::Env::Default(), dir.file("missing"), text));
    }

    void fileObject() {
        TempDir dir;
        qmdisk::Env* env = qmdisk::Env::Default();
        qmdisk::File f(dir.path());
        // append changes the object in place, so the same f stands first for the folder "sub" and
        // later for "sub/x.txt" inside it.
        f.append("sub");
        CPPUNIT_ASSERT_EQUAL(dir.path() + "/sub", f.getPath());
        CPPUNIT_ASSERT(!f.exists(env));
        CPPUNIT_ASSERT(f.mkdir(env));
        // Making a folder that exists is a failure here, whereas createDirectories accepts it.
        CPPUNIT_ASSERT(!f.mkdir(env));
        CPPUNIT_ASSERT(f.isDirectory(env));
        CPPUNIT_ASSERT(!f.isFile(env));
        CPPUNIT_ASSERT_EQUAL(std::string("sub"), f.getLeafName());
        f.append("x.txt");
        FILE* c = f.open(env, "wb");
        CPPUNIT_ASSERT(c);
        std::fputs("abc", c);
        std::fclose(c);
        CPPUNIT_ASSERT(f.isFile(env));
        CPPUNIT_ASSERT(f.getModificationTime(env) > 0);
        uint64_t size = 0;
        CPPUNIT_ASSERT(qmdisk::getFileSize(env, f.getPath(), size));
        CPPUNIT_ASSERT_EQUAL(uint64_t(3), size);
        CPPUNIT_ASSERT(qmdisk::deleteFile(env, f.getPath()));
        // Deleting a missing file reports failure, in contrast to deleteDirectory, which treats a
        // missing folder as done.
        CPPUNIT_ASSERT(!qmdisk::deleteFile(env, f.getPath()));
    }

    void tempFileIsPrivateAndDeletedAtTheEnd() {
        TempDir dir;
        const char* old = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the pointer from getenv. Afterwards old is
        // only tested for null, to tell an unset variable from an empty one.
        const std::string saved = old ? old : "";
        setenv("TMPDIR", dir.path().c_str(), 1);
        // Declared outside the block so that the name outlives the AutoDeleteFile, whose
        // destructor is what removes the file.
        std::string path;
        {
            qmdisk::AutoDeleteFile file;
            CPPUNIT_ASSERT(qmdisk::createTempFile(qmdisk::Env::Default(), "up", ".zip", file));
            path = file.getPath();
            struct stat st;
            CPPUNIT_ASSERT_EQUAL(0, ::stat(path.c_str(), &st));
            CPPUNIT_ASSERT_EQUAL(0600u, static_cast<unsigned>(st.st_mode & 0777));
            CPPUNIT_ASSERT(path.starts_with(dir.path() + "/up"));
            CPPUNIT_ASSERT(path.ends_with(".zip"));
        }
        if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), path));
    }

    // Each step fails through the Env it was given, which the process's own Env would not do.
    void fileStepsGoThroughTheGivenEnv() {
        TempDir dir;
        qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("tmp"));
        // TMPDIR names the scratch folder until the test ends, however it ends.
        struct TemporaryFolder {
            explicit TemporaryFolder(const std::string& folder) : had(std::getenv("TMPDIR") != nullptr) {
                // The value is copied before setenv below replaces it; had keeps unset apart from
                // empty for the destructor.
                if (had) saved = std::getenv("TMPDIR");
                setenv("TMPDIR", folder.c_str(), 1);
            }
            ~TemporaryFolder() {
                if (had) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
            }
            bool had;
            std::string saved;
        } temporaryFolder(dir.file("tmp"));
        const struct {
            const char* name;
            std::function<bool(qmdisk::Env*)> step;  // true when the step succeeded
        } steps[] = {
            {"stream opened to write", [&](qmdisk::Env* env) {
                 FILE* file = qmdisk::File(dir.file("w")).open(env, "wb");
                 return file && std::fclose(file) == 0;
             }},
            {"stream opened to append, no link followed", [&](qmdisk::Env* env) {
                 FILE* file = qmdisk::File(dir.file("a")).openNoFollow(env, "a");
                 return file && std::fclose(file) == 0;
             }},
            {"temporary file", [&](qmdisk::Env* env) {
                 qmdisk::AutoDeleteFile file;
                 return qmdisk::createTempFile(env, "t", ".tmp", file);
             }},
        };
        for (const auto& s : steps) {
            zeltrova_test::FaultInjectionEnv env;
            // Arms a failure of the first creation. The step runs twice on the same Env: first it
            // must fail with the injected error, then succeed, which shows that nothing but the
            // fault stopped it.
            env.failCreateAt(1);
            // Cleared so that an ENOSPC left by the previous step cannot satisfy the check.
            errno = 0;
            CPPUNIT_ASSERT_MESSAGE(s.name, !s.step(&env));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(s.name, ENOSPC, errno);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(s.name, 1, env.injected());
            CPPUNIT_ASSERT_MESSAGE(s.name, s.step(&env));
        }
        // A stream opened to read creates nothing: no creation is counted for it.
        zeltrova_test::FaultInjectionEnv env;
        env.failCreateAt(1);
        // Reads the file "w" that the first step created on its second, successful run, so this
        // part depends on the loop above.
        FILE* read = qmdisk::File(dir.file("w")).open(&env, "rb");
        CPPUNIT_ASSERT(read);
        std::fclose(read);
        CPPUNIT_ASSERT_EQUAL(0, env.injected());
        // Disarms the failure still pending, which would otherwise hit the temporary file made
        // next.
        env.failCreateAt(0);
        // The temporary file is deleted through the Env that made it.
        std::string kept;
        {
            qmdisk::AutoDeleteFile file;
            CPPUNIT_ASSERT(qmdisk::createTempFile(&env, "k", ".tmp", file));
            kept = file.getPath();
            // Set before the block ends, because the removal is attempted by the destructor of
            // file. That destructor uses env, which must therefore outlive it.
            env.refuseRemoving(kept);
        }
        CPPUNIT_ASSERT_EQUAL(1, env.injected());
        // The refusal was counted and the file is still there; a deletion through the default Env
        // would have removed it.
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), kept));
    }

    void atomicWriteKeepsOldContentOnEveryFailure() {
        TempDir dir;
        const std::string target = dir.file("settings.xml");
        writeFile(target, "old");
        zeltrova_test::FaultInjectionEnv env;
        using Arm = void (zeltrova_test::FaultInjectionEnv::*)(int);
        // Each pass arms one of the steps up to and including the rename, the point where the new
        // content takes over the name. A failure there or earlier must leave the target untouched.
        for (Arm arm :
             {&zeltrova_test::FaultInjectionEnv::failCreateAt, &zeltrova_test::FaultInjectionEnv::failAppendAt,
              &zeltrova_test::FaultInjectionEnv::failSyncAt, &zeltrova_test::FaultInjectionEnv::failCloseAt,
              &zeltrova_test::FaultInjectionEnv::failRenameAt}) {
            // The count runs on across passes, 0 to 1, then 1 to 2, up to 5, so each pass compares
            // with its own start. A step that is skipped or bypasses the Env shows up as a missing
            // count.
            const int before = env.injected();
            (env.*arm)(1);
            CPPUNIT_ASSERT(!qmdisk::writeFileAtomically(&env, "new content", target, 0600));
            CPPUNIT_ASSERT_EQUAL(before + 1, env.injected());
            CPPUNIT_ASSERT_EQUAL(std::string("old"), readFile(target));
            std::vector<std::string> names;
            CPPUNIT_ASSERT(env.getChildren(dir.path(), names));
            CPPUNIT_ASSERT_EQUAL(size_t(1), names.size());  // no temporary file left behind
        }
        // The same Env with its faults used up: earlier failures must not hinder a later write.
        CPPUNIT_ASSERT(qmdisk::writeFileAtomically(&env, "new content", target, 0600));
        CPPUNIT_ASSERT_EQUAL(std::string("new content"), readFile(target));
        struct stat st;
        CPPUNIT_ASSERT_EQUAL(0, ::stat(target.c_str(), &st));
        CPPUNIT_ASSERT_EQUAL(0600u, static_cast<unsigned>(st.st_mode & 0777));
    }

    void atomicWriteSyncsTheFolder() {
        TempDir dir;
        const std::string target = dir.file("settings.xml");
        writeFile(target, "old");
        zeltrova_test::FaultInjectionEnv env;
        env.failSyncDirAt(1);
        // The new name is in place but may not survive a power loss, so the write is not reported as done.
        CPPUNIT_ASSERT(!qmdisk::writeFileAtomically(&env, "new content", target));
        CPPUNIT_ASSERT_EQUAL(1, env.injected());
        // A false return therefore does not mean that the old content is still there: once the
        // rename is done, the new content is visible even though the call reports failure.
        CPPUNIT_ASSERT_EQUAL(std::string("new content"), readFile(target));
    }

    // A file that others must read (a vendor configuration written by root) keeps its mode whatever the umask.
    void atomicWriteGivesExactlyTheMode() {
        TempDir dir;
        const std::string target = dir.file("Vendor.xml");
        // Under this mask a file created with 0644 or 0640 would come out as 0600, so passing the
        // mode at creation is not enough.
        const UmaskScope strict(077);
        // The three writes replace the same file, each with a mode unlike the one before, so a
        // mode carried over from the replaced file would be noticed too.
        for (const unsigned mode : {0644u, 0600u, 0640u}) {
            CPPUNIT_ASSERT(qmdisk::writeFileAtomically(qmdisk::Env::Default(), "x", target, mode));
            struct stat st;
            CPPUNIT_ASSERT_EQUAL(0, ::stat(target.c_str(), &st));
            // The mask 07777 takes in the set-user, set-group and sticky bits, so an extra one of
            // these fails the comparison as well.
            CPPUNIT_ASSERT_EQUAL(mode, static_cast<unsigned>(st.st_mode & 07777));
        }
    }

    // Another user may swap the folder for a link while a file is written into it: the file goes into the folder
    // that was opened, and nothing lands where the link points.
    void atomicWriteStaysInTheFolderItOpened() {
        TempDir dir;
        const std::string folder = dir.file("conf"), moved = dir.file("moved"), elsewhere = dir.file("elsewhere");
        qmdisk::createDirectories(qmdisk::Env::Default(), folder);
        qmdisk::createDirectories(qmdisk::Env::Default(), elsewhere);
        // The old file moves along with its folder, so after the swap it is at moved, where the
        // write has to replace it.
        writeFile(folder + "/settings.xml", "old");
        FolderSwappingEnv env(folder, moved, elsewhere);
        CPPUNIT_ASSERT(qmdisk::writeFileAtomically(&env, "new", folder + "/settings.xml"));
        // Guards the checks below: had no hook been reached, an empty elsewhere would prove
        // nothing.
        CPPUNIT_ASSERT(env.swapped());
        std::vector<std::string> names;
        CPPUNIT_ASSERT(env.getChildren(elsewhere, names));
        CPPUNIT_ASSERT(names.empty());
        // Read through moved, since the original path now leads through the link to elsewhere.
        CPPUNIT_ASSERT_EQUAL(std::string("new"), readFile(moved + "/settings.xml"));
    }
};

// Adds the suite to CppUnit's global registry during static initialisation, so a runner that
// builds its tests from the registry finds it without naming the class.
CPPUNIT_TEST_SUITE_REGISTRATION(DiskTest);
