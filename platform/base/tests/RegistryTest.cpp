/*
 * Tests RegistryStore, which keeps keys with optional values in a text file, one "key=value" per
 * line. A store is loaded from a path or a hive, changed in memory by setDefaultValue and
 * deleteKey, and reaches the disk at save, which goes to the path of the last load. The second
 * argument of loadFile marks a user store, for which root checks the owner of the file.
 * Environment variables that decide the paths are set through ScopedEnv, so that they do not leak
 * into other tests.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "FaultInjectionEnv.h"
#include "Registry.h"
#include "TempDir.h"

using qmbase::RegistryHive;
using qmbase::RegistryStore;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// Sets or clears an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    // Null removes the variable, while "" sets it to empty, which are separate cases for the path
    // rules. Only the pointer to the name is kept, so the name must outlive the object; the
    // callers pass literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, because the setenv or unsetenv below may invalidate what
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Without a value when the variable was not set before, so that the destructor removes it and
    // does not leave it set to "".
    std::optional<std::string> old_;
};

// Turns the three states of a key into one comparable string: its value, which may be empty, "<no
// value>" for a key that exists without one, or "<no key>".
std::string valueOf(const RegistryStore& store, const char* key) {
    std::string value;
    if (store.getDefaultValue(key, value)) return value;
    return store.hasKey(key) ? "<no value>" : "<no key>";
}

}  // namespace

class RegistryTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(RegistryTest);
    CPPUNIT_TEST(storePathsFollowTheEnvironment);
    CPPUNIT_TEST(readsTheLineFormat);
    CPPUNIT_TEST(missingStoreIsEmptyAndUnreadableStoreFails);
    CPPUNIT_TEST(rootIgnoresUserStoresOfOtherOwners);
    CPPUNIT_TEST(changesSaveAndReadBack);
    CPPUNIT_TEST(refusedChangesAndFailedSavesKeepTheStore);
    CPPUNIT_TEST_SUITE_END();

public:
    void storePathsFollowTheEnvironment() {
        // The rows go down the order of precedence: the store's own variable, then
        // XDG_CONFIG_HOME, then HOME. The third row shows that an empty variable counts as unset,
        // the last that a user store has no path when nothing names a folder.
        const struct {
            const char* machine;
            const char* user;
            const char* configHome;
            const char* home;
            const char* machinePath;
            const char* userPath;
        } cases[] = {
            {"/m/reg", "/u/reg", "/cfg", "/h", "/m/reg", "/u/reg"},
            {nullptr, nullptr, "/cfg", "/h", "/etc/zeltrova/registry", "/cfg/zeltrova/registry"},
            {"", "", "", "/h", "/etc/zeltrova/registry", "/h/.config/zeltrova/registry"},
            {nullptr, nullptr, nullptr, nullptr, "/etc/zeltrova/registry", ""},
        };
        for (const auto& c : cases) {
            // These objects end with each round and put the old values back, so no row sees the
            // settings of the row before.
            ScopedEnv m("ZELTROVA_REGISTRY_MACHINE", c.machine), u("ZELTROVA_REGISTRY_USER", c.user);
            ScopedEnv x("XDG_CONFIG_HOME", c.configHome), h("HOME", c.home);
            CPPUNIT_ASSERT_EQUAL(std::string(c.machinePath), qmbase::registryStorePath(RegistryHive::LocalMachine));
            CPPUNIT_ASSERT_EQUAL(std::string(c.userPath), qmbase::registryStorePath(RegistryHive::CurrentUser));
        }
    }

    void readsTheLineFormat() {
        TempDir dir;
        // The first "=" ends the key, so "Eq=a=b=" holds "a=b=". A carriage return before the line
        // feed is dropped, but spaces are kept. Keys ignore case and the later line wins: TWICE
        // replaces Twice, and the second Cleared line, having no "=", takes the value away but
        // leaves the key.
        writeFile(dir.file("reg"),
                  "# a comment=not a key\n"
                  "\n"
                  "SOFTWARE\\Vendor\\App\\InstallPath=/opt/app/program/\r\n"
                  "SOFTWARE\\Vendor\\Empty=\n"
                  "SOFTWARE\\Vendor\\NoValue\n"
                  "SOFTWARE\\Vendor\\Eq=a=b=\n"
                  "SOFTWARE\\Vendor\\Twice=first\n"
                  "software\\vendor\\TWICE=second\n"
                  "SOFTWARE\\Vendor\\Cleared=value\n"
                  "SOFTWARE\\Vendor\\Cleared\n"
                  "SOFTWARE\\Vendor\\Spaces= a b \n"
                  "SOFTWARE\\Vendor\\Last=no line feed");
        RegistryStore store(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(store.loadFile(dir.file("reg"), false, ex));
        CPPUNIT_ASSERT(ex.empty());

        // "Ap" guards against matching by leading characters: it starts the name "App" but is no
        // key of its own. The comment line has an "=" and still must not produce a key.
        const struct {
            const char* key;
            const char* value;
        } cases[] = {
            {"SOFTWARE\\Vendor\\App\\InstallPath", "/opt/app/program/"},
            {"software\\VENDOR\\app\\installpath", "/opt/app/program/"},
            {"SOFTWARE\\Vendor\\Empty", ""},
            {"SOFTWARE\\Vendor\\NoValue", "<no value>"},
            {"SOFTWARE\\Vendor\\Eq", "a=b="},
            {"SOFTWARE\\Vendor\\Twice", "second"},
            {"SOFTWARE\\Vendor\\Cleared", "<no value>"},
            {"SOFTWARE\\Vendor\\Spaces", " a b "},
            {"SOFTWARE\\Vendor\\Last", "no line feed"},
            {"SOFTWARE\\Vendor\\App", "<no value>"},  // exists through the key below it
            {"SOFTWARE\\Vendor\\Ap", "<no key>"},
            {"SOFTWARE\\Vendor\\App\\InstallPath\\More", "<no key>"},
            {"# a comment", "<no key>"},
            {"", "<no key>"},
        };
        for (const auto& c : cases) CPPUNIT_ASSERT_EQUAL_MESSAGE(c.key, std::string(c.value), valueOf(store, c.key));
    }

    void missingStoreIsEmptyAndUnreadableStoreFails() {
        TempDir dir;
        RegistryStore store(qmdisk::Env::Default());
        ZeltrovaException ex;
        // A missing file, a missing folder and an empty path all load as an empty store without an
        // error. The empty path is what registryStorePath returns for a user without a home.
        CPPUNIT_ASSERT(store.loadFile(dir.file("missing"), true, ex));
        CPPUNIT_ASSERT(store.loadFile(dir.file("missing/below"), false, ex));
        CPPUNIT_ASSERT(store.loadFile("", true, ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT(!store.hasKey("A"));

        writeFile(dir.file("reg"), "A=1\n");
        // load takes a hive and finds the file through the environment, here the file just
        // written.
        ScopedEnv m("ZELTROVA_REGISTRY_MACHINE", dir.file("reg").c_str());
        CPPUNIT_ASSERT(store.load(RegistryHive::LocalMachine, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), valueOf(store, "a"));

        // A folder in place of the store opens but cannot be read; what was loaded before is gone.
        CPPUNIT_ASSERT(!store.loadFile(dir.path(), false, ex));
        CPPUNIT_ASSERT_EQUAL(size_t(1), ex.size());
        CPPUNIT_ASSERT(!store.hasKey("A"));
    }

    void rootIgnoresUserStoresOfOtherOwners() {
        TempDir dir;
        writeFile(dir.file("reg"), "Key=value\n");
        // The result depends on who runs the tests: as root the ignored case is checked, as
        // another user the normal one.
        const bool root = ::geteuid() == 0;
        // As root the file is handed to another user; an ordinary user can only test its own files.
        if (root) CPPUNIT_ASSERT_EQUAL(0, ::chown(dir.file("reg").c_str(), 65534, 65534));

        ZeltrovaException ex;
        RegistryStore user(qmdisk::Env::Default());
        CPPUNIT_ASSERT(user.loadFile(dir.file("reg"), true, ex));
        // loadFile reports success for a file it ignores; ignored() is what tells this apart from
        // an empty or missing store.
        CPPUNIT_ASSERT_EQUAL(root, user.ignored());
        CPPUNIT_ASSERT_EQUAL(std::string(root ? "<no key>" : "value"), valueOf(user, "Key"));
        if (root) {
            user.setDefaultValue("Key", "root's");
            // The store looks empty in memory, so saving it would replace the other user's keys
            // with the one set here. save must refuse and leave the file as it was.
            CPPUNIT_ASSERT(!user.save(ex));
            CPPUNIT_ASSERT_EQUAL(std::string("Key=value\n"), readFile(dir.file("reg")));
        }

        // The machine store is read whoever owns it.
        RegistryStore machine(qmdisk::Env::Default());
        CPPUNIT_ASSERT(machine.loadFile(dir.file("reg"), false, ex));
        CPPUNIT_ASSERT(!machine.ignored());
        CPPUNIT_ASSERT_EQUAL(std::string("value"), valueOf(machine, "Key"));

        if (root) {
            // With root as the owner, loading again into the same object must clear the ignored
            // state and bring the value in.
            CPPUNIT_ASSERT_EQUAL(0, ::chown(dir.file("reg").c_str(), 0, 0));
            CPPUNIT_ASSERT(user.loadFile(dir.file("reg"), true, ex));
            CPPUNIT_ASSERT(!user.ignored());
            CPPUNIT_ASSERT_EQUAL(std::string("value"), valueOf(user, "Key"));
        }
    }

    void changesSaveAndReadBack() {
        TempDir dir;
        // Neither folder exists: loading sees an empty store, and save has to create both.
        const std::string path = dir.file("new/folders/reg");
        RegistryStore store(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(store.loadFile(path, true, ex));
        CPPUNIT_ASSERT(store.setDefaultValue("Classes\\AppID\\{X}", "Server"));
        CPPUNIT_ASSERT(store.setDefaultValue("Classes\\AppID\\{X}\\Sub", "below"));
        CPPUNIT_ASSERT(store.setDefaultValue("Classes\\AppIDs", "sibling"));
        CPPUNIT_ASSERT(store.setDefaultValue("Other", "a=b"));
        // Another case means the same key, so this changes the value set first. The file keeps the
        // spelling of the first call: "Classes\AppID\{X}=Renamed".
        CPPUNIT_ASSERT(store.setDefaultValue("classes\\appid\\{x}", "Renamed"));
        CPPUNIT_ASSERT(store.save(ex));
        // "Classes" and "Classes\AppID" exist through the keys below them but have no value, and
        // no line is written for them.
        CPPUNIT_ASSERT_EQUAL(std::string("Classes\\AppID\\{X}=Renamed\nClasses\\AppID\\{X}\\Sub=below\n"
                                         "Classes\\AppIDs=sibling\nOther=a=b\n"),
                             readFile(path));

        // Takes the keys below with it, here {X} and {X}\Sub. "Classes\AppIDs" shares the leading
        // characters but is a sibling and must survive. Deleting the same key again finds nothing
        // and returns false.
        CPPUNIT_ASSERT(store.deleteKey("CLASSES\\AppID"));
        CPPUNIT_ASSERT(!store.deleteKey("Classes\\AppID"));
        CPPUNIT_ASSERT(store.save(ex));
        CPPUNIT_ASSERT(ex.empty());

        // A fresh store shows what save put on disk, not what the first one still has in memory.
        RegistryStore back(qmdisk::Env::Default());
        CPPUNIT_ASSERT(back.loadFile(path, true, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("<no key>"), valueOf(back, "Classes\\AppID\\{X}"));
        CPPUNIT_ASSERT_EQUAL(std::string("<no key>"), valueOf(back, "Classes\\AppID\\{X}\\Sub"));
        CPPUNIT_ASSERT_EQUAL(std::string("sibling"), valueOf(back, "Classes\\AppIDs"));
        CPPUNIT_ASSERT_EQUAL(std::string("a=b"), valueOf(back, "Other"));
    }

    void refusedChangesAndFailedSavesKeepTheStore() {
        TempDir dir;
        const std::string path = dir.file("reg");
        writeFile(path, "Key=old\n");
        zeltrova_test::FaultInjectionEnv env;
        RegistryStore store(&env);
        ZeltrovaException ex;
        CPPUNIT_ASSERT(store.loadFile(path, false, ex));

        // Each pair would read back as something else: "#Key" as a comment, "K=ey" with value "v"
        // as key "K" with value "ey=v", a line feed as the start of another entry, and a final
        // carriage return as part of the line end.
        const struct {
            const char* key;
            const char* value;
        } refused[] = {{"", "v"}, {"#Key", "v"}, {"K=ey", "v"}, {"Key\nNew", "v"}, {"Key", "v\nNew=1"}, {"Key", "v\r"}};
        for (const auto& c : refused) CPPUNIT_ASSERT_MESSAGE(c.key, !store.setDefaultValue(c.key, c.value));
        CPPUNIT_ASSERT_EQUAL(std::string("old"), valueOf(store, "Key"));

        CPPUNIT_ASSERT(store.setDefaultValue("Key", "new"));
        // save replaces the file by a rename, so when that step fails the old content is still
        // whole.
        env.failRenameAt(1);
        CPPUNIT_ASSERT(!store.save(ex));
        CPPUNIT_ASSERT_EQUAL(size_t(1), ex.size());
        CPPUNIT_ASSERT_EQUAL(std::string("Key=old\n"), readFile(path));
        // The failed save did not drop the change: it is still in memory, and saving again is
        // enough.
        CPPUNIT_ASSERT(store.save(ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Key=new\n"), readFile(path));

        // A store that was not loaded has no path to write to, so save must fail.
        RegistryStore unloaded(qmdisk::Env::Default());
        CPPUNIT_ASSERT(!unloaded.save(ex));
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(RegistryTest);
