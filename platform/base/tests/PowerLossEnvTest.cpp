// What a power loss leaves of a folder (PowerLossEnv): the names a folder's sync made durable come back with the
// bytes their files' syncs made durable, under the name the folder has on disk after the loss, whatever name the
// folder had when its names were synced.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>

#include "Env.h"
#include "PowerLossEnv.h"
#include "Process.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::PowerLossEnv;

namespace {

// Writes and syncs a file through env.
bool writeSynced(qmdisk::Env* env, const std::string& path, const std::string& bytes) {
    std::unique_ptr<qmdisk::WritableFile> file = env->newWritableFile(path, 0600);
    return file && file->append(bytes) && file->sync() && file->close();
}

// What a file holds, or "none" when it is not there.
std::string contentOf(const std::string& path) {
    return qmdisk::fileExists(qmdisk::Env::Default(), path) ? zeltrova_test::readFile(path) : "none";
}

struct Case {
    const char* what;
    // The steps before the power goes, on root, which holds an empty folder "a" made durable before.
    std::function<bool(qmdisk::Env*, const std::string& root)> steps;
    const char* inA;  // what a/f holds after the loss
    const char* inB;  // what b/f holds after the loss
};

const Case kCases[] = {
    {"a file synced, its name not", [](qmdisk::Env* env, const std::string& root) {
         return writeSynced(env, root + "/a/f", "x");
     }, "none", "none"},
    {"a file and its name synced", [](qmdisk::Env* env, const std::string& root) {
         return writeSynced(env, root + "/a/f", "x") && env->syncDir(root + "/a");
     }, "x", "none"},
    {"a name synced before its file's bytes", [](qmdisk::Env* env, const std::string& root) {
         std::unique_ptr<qmdisk::WritableFile> file = env->newWritableFile(root + "/a/f", 0600);
         return file && file->append("x") && file->close() && env->syncDir(root + "/a");
     }, "", "none"},
    {"the folder renamed and the rename synced", [](qmdisk::Env* env, const std::string& root) {
         return writeSynced(env, root + "/a/f", "x") && env->syncDir(root + "/a") &&
                env->renameFile(root + "/a", root + "/b") && env->syncDir(root);
     }, "none", "x"},
    {"the folder renamed, the rename not synced", [](qmdisk::Env* env, const std::string& root) {
         return writeSynced(env, root + "/a/f", "x") && env->syncDir(root + "/a") &&
                env->renameFile(root + "/a", root + "/b");
     }, "x", "none"},
    {"the folder's names synced after its rename", [](qmdisk::Env* env, const std::string& root) {
         return env->renameFile(root + "/a", root + "/b") && env->syncDir(root) &&
                writeSynced(env, root + "/b/f", "x") && env->syncDir(root + "/b");
     }, "none", "x"},
};

}  // namespace

class PowerLossEnvTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(PowerLossEnvTest);
    CPPUNIT_TEST(whatComesBack);
    CPPUNIT_TEST_SUITE_END();

public:
    void whatComesBack() {
        for (const Case& c : kCases) {
            zeltrova_test::TempDir temp;
            const std::string root = temp.file("root");
            CPPUNIT_ASSERT(qmdisk::createDirectories(qmdisk::Env::Default(), root + "/a"));
            qmbase::Process copy;
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(ex.format(), copy.startCopy(
                                                    [&] {
                                                        PowerLossEnv env(root, {});
                                                        if (!c.steps(&env, root)) return 1;
                                                        env.cutAt(1);
                                                        env.createDir(root + "/c");
                                                        return 2;
                                                    },
                                                    ex));
            CPPUNIT_ASSERT(copy.wait(qmbase::Process::kInfinite) == qmbase::Process::WaitResult::Exited);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what, PowerLossEnv::kPowerLost, copy.exitCode());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what + std::string(": a/f"), std::string(c.inA), contentOf(root + "/a/f"));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.what + std::string(": b/f"), std::string(c.inB), contentOf(root + "/b/f"));
            CPPUNIT_ASSERT_MESSAGE(c.what + std::string(": c"), !qmdisk::Env::Default()->exists(root + "/c"));
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(PowerLossEnvTest);
