/*
 * Checks a layered configuration store against real files in a scratch folder. A test writes the
 * system, vendor and user XML files, builds the store, calls init with optional overrides, and
 * then compares what the store answers with what is on disk. The disk side is read through a
 * separate Config or as raw text, so that memory and file are judged independently. The
 * environment variables that lead to the folders belong to the whole process, so a World has to
 * exist before the store is constructed and has to outlive it.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "SharedConfigImpl.h"
#include "ConfigFiles.h"
#include "FaultInjectionEnv.h"
#include "Logs.h"
#include "TempDir.h"
#include "qmdisk.h"

using Zeltrova::u8string;
using zeltrova_test::configFile;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

namespace {

// A program folder and the two known folders inside one scratch folder, for the life of a test.
struct World {
    // Declared first because the initializers below call dir.file; members are also destroyed in
    // reverse, so the scratch folder goes last.
    TempDir dir;
    std::string bin = dir.file("bin");
    std::string roaming = dir.file("config");
    std::string local = dir.file("data");
    // Built from roaming, so it has to stay declared after it.
    std::string userFolder = roaming + "/Quennmark/Zeltrova/5.0";

    // Only the program folder is created here. A test that wants a settings.xml before the store
    // exists has to create userFolder itself, and a test that wants a system layer has to call
    // system.
    World() {
        qmdisk::createDirectories(qmdisk::Env::Default(), bin);
        setenv("ZELTROVA_BIN_DIR", bin.c_str(), 1);
        setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
        setenv("XDG_DATA_HOME", local.c_str(), 1);
    }
    // The variables are removed, not put back to earlier values, so a second World must not be
    // alive at the same time.
    ~World() {
        unsetenv("ZELTROVA_BIN_DIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    // Kept out of the constructor so that a test can run without a system file; an empty list
    // still writes one that can be read.
    void system(std::initializer_list<std::pair<const char*, const char*>> items) {
        writeFile(bin + "/Zeltrova.xml", configFile(items));
    }
};

// Turns a failed lookup into a text that an equality assertion can compare and print, so a missing
// key differs from an empty value.
u8string valueOf(SharedConfigImpl& config, const char* key) {
    u8string v;
    return config.getValue(key, v) ? v : u8string("<none>");
}

// The items of one configuration file; "<unreadable>" as the only key when it cannot be read.
std::map<u8string, u8string> itemsOf(const std::string& path) {
    qmutils::Config file;
    ZeltrovaException ex;
    if (!file.load(qmdisk::Env::Default(), "User", path, ex)) return {{"<unreadable>", ""}};
    qmxml::XMLDocPtr doc;
    // The loaded layer is exported into an XML document because its Item elements can be walked
    // there; the file itself is not written.
    file.saveSettings(doc, qmutils::Config::kUserLayer);
    std::map<u8string, u8string> items;
    for (qmxml::Node item = doc.getRootElement().getChildElement("Item"); item; item = item.getNextElement("Item")) {
        u8string name, value;
        item.getPropertyString("name", name);
        item.getPropertyString("value", value);
        // A name that occurs twice keeps its last value.
        items[name] = value;
    }
    return items;
}

// Every line of the system log files in folder.
std::string systemLogText(const std::string& folder) {
    std::vector<Zeltrova::u8string> names;
    qmdisk::getDirectoryContent(qmdisk::Env::Default(), folder, names);
    std::string text;
    // The files are joined in listing order, which is enough because the caller only searches the
    // text for a path.
    for (const auto& name : names) text += readFile(folder + "/" + name);
    return text;
}

}  // namespace

// There is no shared setUp: each test makes its own World, and table tests make a new one per
// case, so no files carry over.
class SharedConfigImplTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SharedConfigImplTest);
    CPPUNIT_TEST(constructionCreatesThePerUserFolders);
    CPPUNIT_TEST(layersAndOverrides);
    CPPUNIT_TEST(systemLayerAloneIsEnough);
    CPPUNIT_TEST(initFailuresNameTheirStep);
    CPPUNIT_TEST(getValueEmptiesTheCallersText);
    CPPUNIT_TEST(setValueWritesTheUserLayerOnly);
    CPPUNIT_TEST(addValueGoesToTheUserLayerWithoutWriting);
    CPPUNIT_TEST(overridesAreNeverSaved);
    CPPUNIT_TEST(failedWriteAnswersFalseAndKeepsTheOldValue);
    CPPUNIT_TEST_SUITE_END();

public:
    // init is deliberately not called, which shows that the folders come from construction alone.
    void constructionCreatesThePerUserFolders() {
        World w;
        SharedConfigImpl config(qmdisk::Env::Default());
        CPPUNIT_ASSERT_EQUAL(w.userFolder, std::string(config.getAppDataDir()));
        CPPUNIT_ASSERT_EQUAL(w.local + "/Quennmark/Zeltrova/5.0", std::string(config.getLocalAppDataDir()));
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), config.getAppDataDir()));
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), config.getLocalAppDataDir()));

        // Without any known folder both paths stay empty, and construction still succeeds.
        const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        // By the XDG convention these folders default to places below HOME, so HOME has to go as
        // well for neither to be found.
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        SharedConfigImpl lost(qmdisk::Env::Default());
        // Restored before the assertions, since a failing assertion throws and would leave later
        // tests without HOME.
        setenv("HOME", oldHome.c_str(), 1);
        CPPUNIT_ASSERT(lost.getAppDataDir().empty());
        CPPUNIT_ASSERT(lost.getLocalAppDataDir().empty());
    }

    // The keys are spread so that each shows one rule: "a" is in the system file only, "b" is
    // replaced by the vendor, "c" is in all three files and the user wins, "d" is overridden, and
    // "new" exists only as an override.
    void layersAndOverrides() {
        World w;
        w.system({{"a", "system"}, {"b", "system"}, {"c", "system"}, {"d", "system"}});
        writeFile(w.bin + "/Vendor.xml", configFile({{"b", "vendor"}, {"c", "vendor"}}));
        qmdisk::createDirectories(qmdisk::Env::Default(), w.userFolder);
        writeFile(w.userFolder + "/settings.xml", configFile({{"c", "user"}, {"u", "user"}}));
        SharedConfigImpl config(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({{"d", "override"}, {"new", "added"}}, ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(u8string("system"), valueOf(config, "a"));
        CPPUNIT_ASSERT_EQUAL(u8string("vendor"), valueOf(config, "b"));
        CPPUNIT_ASSERT_EQUAL(u8string("user"), valueOf(config, "c"));
        CPPUNIT_ASSERT_EQUAL(u8string("override"), valueOf(config, "d"));
        CPPUNIT_ASSERT_EQUAL(u8string("added"), valueOf(config, "new"));
        // None of the files or overrides sets this key; the store supplies the program folder
        // itself, with a slash at the end.
        CPPUNIT_ASSERT_EQUAL(u8string(w.bin + "/"), valueOf(config, "Zeltrova.Directory.Bin"));
        // -7 marks an untouched variable: a lookup that succeeds has to replace it, and the one
        // for "missing" below has to leave it alone.
        int layer = -7;
        CPPUNIT_ASSERT(config.getItemSource("c", layer));
        // 1 is the number reported for the user layer, where "c" was last set.
        CPPUNIT_ASSERT_EQUAL(1, layer);
        CPPUNIT_ASSERT(config.getItemSource("a", layer));
        CPPUNIT_ASSERT(layer != 1);
        layer = -7;
        CPPUNIT_ASSERT(!config.getItemSource("missing", layer));
        CPPUNIT_ASSERT_EQUAL(-7, layer);
        CPPUNIT_ASSERT(config.hasValue("u"));
        CPPUNIT_ASSERT(!config.hasValue("missing"));
    }

    // Vendor.xml and settings.xml are optional, and init must not create an empty settings.xml
    // just because there is none.
    void systemLayerAloneIsEnough() {
        World w;
        w.system({{"only", "1"}});
        SharedConfigImpl config(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        CPPUNIT_ASSERT_EQUAL(u8string("1"), valueOf(config, "only"));
        CPPUNIT_ASSERT(qmdisk::isDirectory(qmdisk::Env::Default(), w.userFolder));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), w.userFolder + "/settings.xml"));
    }

    // Each case breaks one step of init and expects that step's message. The messages are
    // functions because the paths in them are known only once the World exists.
    void initFailuresNameTheirStep() {
        struct Case {
            const char* name;
            void (*prepare)(World&);
            std::string (*message)(const World&);
        };
        const Case cases[] = {
            {"no system file", [](World&) {},
             [](const World& w) { return "Failed to read configuration: " + w.bin + "/Zeltrova.xml"; }},
            {"bad vendor file",
             [](World& w) {
                 // A readable system file comes first, so that init gets past it and the unclosed
                 // element in Vendor.xml is what fails.
                 w.system({});
                 writeFile(w.bin + "/Vendor.xml", "<Config>");
             },
             [](const World& w) { return "Failed to read configuration: " + w.bin + "/Vendor.xml"; }},
            {"bad settings file",
             [](World& w) {
                 w.system({});
                 qmdisk::createDirectories(qmdisk::Env::Default(), w.userFolder);
                 writeFile(w.userFolder + "/settings.xml", "not xml");
             },
             [](const World&) { return std::string("Failed to load settings.xml"); }},
            {"product folder is a file",
             [](World& w) {
                 w.system({});
                 qmdisk::createDirectories(qmdisk::Env::Default(), w.roaming + "/Quennmark");
                 // Construction has already made this folder, so it is taken away before a plain
                 // file can have its name; creating the folder then fails.
                 qmdisk::deleteDirectory(qmdisk::Env::Default(), w.roaming + "/Quennmark/Zeltrova");
                 writeFile(w.roaming + "/Quennmark/Zeltrova", "");
             },
             [](const World& w) { return "Failed to create: " + w.roaming + "/Quennmark/Zeltrova"; }},
            {"no roaming folder",
             [](World& w) {
                 w.system({});
                 writeFile(w.dir.file("file"), "");
                 // A path below a plain file cannot be created. The variable changes after
                 // construction, so this case also shows that init looks the roaming folder up
                 // again.
                 setenv("XDG_CONFIG_HOME", w.dir.file("file/below").c_str(), 1);
             },
             [](const World&) { return std::string("Failed to get CSIDL_APPDATA"); }},
        };
        for (const Case& c : cases) {
            World w;
            SharedConfigImpl config(qmdisk::Env::Default());
            // Runs between construction and init on purpose: construction creates the folders, and
            // the damage has to be found by init.
            c.prepare(w);
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.name, !config.init({}, ex));
            CPPUNIT_ASSERT_MESSAGE(c.name, !ex.empty());
            // Entries are added from the cause outwards, so the last one names the step of init.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.message(w), ex.messages().back());
        }
        // The store's own entry stays beneath this one.
        World w;
        SharedConfigImpl config(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!config.init({}, ex));
        // With no system file there are two entries: the store's own read error and "Failed to
        // read configuration" on top of it.
        CPPUNIT_ASSERT_EQUAL(size_t(2), ex.size());
    }

    void getValueEmptiesTheCallersText() {
        World w;
        w.system({{"k", "v"}});
        SharedConfigImpl config(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        // Starts with text in it, since an empty string could not tell a lookup that clears the
        // argument from one that leaves it alone.
        u8string value("left over");
        CPPUNIT_ASSERT(!config.getValue("missing", value));
        CPPUNIT_ASSERT(value.empty());
    }

    void setValueWritesTheUserLayerOnly() {
        World w;
        w.system({{"sys", "1"}});
        qmdisk::createDirectories(qmdisk::Env::Default(), w.userFolder);
        writeFile(w.userFolder + "/settings.xml", configFile({{"mine", "old"}, {"other", "kept"}}));
        SharedConfigImpl config(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        const std::string settings = w.userFolder + "/settings.xml";

        // setValue changes existing keys only; a new key needs addValue, and the refused call must
        // not leave one behind.
        CPPUNIT_ASSERT(!config.setValue("missing", "x"));
        CPPUNIT_ASSERT(!config.hasValue("missing"));

        // With the file gone, any write would bring it back, so its absence after the next call
        // proves that a system-layer change stays in memory.
        qmdisk::deleteFile(qmdisk::Env::Default(), settings);
        CPPUNIT_ASSERT(config.setValue("sys", "2"));
        CPPUNIT_ASSERT_EQUAL(u8string("2"), valueOf(config, "sys"));
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), settings));

        // A user-layer key writes the whole user layer, creating the folders that went missing.
        qmdisk::deleteDirectory(qmdisk::Env::Default(), w.roaming + "/Quennmark");
        CPPUNIT_ASSERT(config.setValue("mine", "new"));
        CPPUNIT_ASSERT(qmdisk::fileExists(qmdisk::Env::Default(), settings));
        struct stat st {};
        CPPUNIT_ASSERT_EQUAL(0, ::stat(settings.c_str(), &st));
        // Only the owner may read and write the file; the mask drops the file type bits that
        // st_mode also carries.
        CPPUNIT_ASSERT_EQUAL(0600u, static_cast<unsigned>(st.st_mode & 0777));

        // A fresh Config sees this one file and no other layer, so a system key or the supplied
        // folder key that had slipped into it would be found.
        qmutils::Config back;
        CPPUNIT_ASSERT(back.load(qmdisk::Env::Default(), "User", settings, ex));
        u8string v;
        CPPUNIT_ASSERT(back.getValue("mine", v) && v == "new");
        CPPUNIT_ASSERT(back.getValue("other", v) && v == "kept");
        CPPUNIT_ASSERT(!back.getValue("sys", v));
        CPPUNIT_ASSERT(!back.getValue("Zeltrova.Directory.Bin", v));
    }

    void addValueGoesToTheUserLayerWithoutWriting() {
        World w;
        w.system({});
        SharedConfigImpl config(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        const std::string settings = w.userFolder + "/settings.xml";
        CPPUNIT_ASSERT(config.addValue("fresh", "1"));
        CPPUNIT_ASSERT(config.hasValue("fresh"));
        // Starts at 0, so the 1 expected below can only come from the call.
        int layer = 0;
        CPPUNIT_ASSERT(config.getItemSource("fresh", layer));
        CPPUNIT_ASSERT_EQUAL(1, layer);
        CPPUNIT_ASSERT(!qmdisk::fileExists(qmdisk::Env::Default(), settings));
        CPPUNIT_ASSERT(config.addValue("second", "a"));
        // The first setValue on a user-layer key writes the layer as a whole, which is why
        // "fresh", added earlier without a write, is in the file too.
        CPPUNIT_ASSERT(config.setValue("second", "b"));
        const std::string text = readFile(settings);
        CPPUNIT_ASSERT(text.find("name=\"fresh\"") != std::string::npos);
        CPPUNIT_ASSERT(text.find("value=\"b\"") != std::string::npos);
    }

    // The three overrides cover the three ways to leak: "mine" hides a user value, "extra" exists
    // nowhere else, and "sys" hides a system value.
    void overridesAreNeverSaved() {
        World w;
        w.system({{"sys", "system"}});
        qmdisk::createDirectories(qmdisk::Env::Default(), w.userFolder);
        const std::string settings = w.userFolder + "/settings.xml";
        writeFile(settings, configFile({{"mine", "users own"}, {"other", "1"}}));
        {
            SharedConfigImpl config(qmdisk::Env::Default());
            ZeltrovaException ex;
            CPPUNIT_ASSERT(config.init({{"mine", "override"}, {"extra", "added"}, {"sys", "override"}}, ex));
            CPPUNIT_ASSERT_EQUAL(u8string("override"), valueOf(config, "mine"));
            CPPUNIT_ASSERT_EQUAL(u8string("added"), valueOf(config, "extra"));
            CPPUNIT_ASSERT_EQUAL(u8string("override"), valueOf(config, "sys"));

            // Writing the user layer for another key leaves the user's own value and no override in the file.
            CPPUNIT_ASSERT(config.setValue("other", "2"));
            // The whole map is compared, so an "extra" or "sys" item in the file would fail the
            // test as surely as a wrong value.
            const std::map<u8string, u8string> expected = {{"mine", "users own"}, {"other", "2"}};
            CPPUNIT_ASSERT(expected == itemsOf(settings));
            // Saving the user's own value must not end the override, which holds for the life of
            // this store.
            CPPUNIT_ASSERT_EQUAL(u8string("override"), valueOf(config, "mine"));
        }
        // The first store is destroyed by now; a second one without overrides shows what the next
        // start would see.
        SharedConfigImpl again(qmdisk::Env::Default());
        ZeltrovaException ex;
        CPPUNIT_ASSERT(again.init({}, ex));
        CPPUNIT_ASSERT_EQUAL(u8string("users own"), valueOf(again, "mine"));
        CPPUNIT_ASSERT_EQUAL(u8string("2"), valueOf(again, "other"));
        CPPUNIT_ASSERT_EQUAL(u8string("system"), valueOf(again, "sys"));
        CPPUNIT_ASSERT(!again.hasValue("extra"));
    }

    // The cases follow the steps of one write, from creating a file to renaming it. A failure at
    // any of them has to leave both the file and the value in memory as they were.
    void failedWriteAnswersFalseAndKeepsTheOldValue() {
        const struct {
            const char* name;
            void (*arm)(zeltrova_test::FaultInjectionEnv&);
        } cases[] = {
            {"file cannot be created", [](zeltrova_test::FaultInjectionEnv& e) { e.failCreateAt(1); }},
            {"disk full while writing", [](zeltrova_test::FaultInjectionEnv& e) { e.failAppendAt(1); }},
            {"sync fails", [](zeltrova_test::FaultInjectionEnv& e) { e.failSyncAt(1); }},
            {"close fails", [](zeltrova_test::FaultInjectionEnv& e) { e.failCloseAt(1); }},
            {"rename fails", [](zeltrova_test::FaultInjectionEnv& e) { e.failRenameAt(1); }},
        };
        for (const auto& c : cases) {
            World w;
            w.system({});
            qmdisk::createDirectories(qmdisk::Env::Default(), w.userFolder);
            const std::string settings = w.userFolder + "/settings.xml";
            writeFile(settings, configFile({{"k", "old"}}));
            const std::string logs = w.dir.file("logs");
            // The log moves to this case's own folder, so a line written by an earlier case cannot
            // satisfy the search below.
            CPPUNIT_ASSERT(qmutils::initSystemLog(qmdisk::Env::Default(), logs, 4096));
            zeltrova_test::FaultInjectionEnv env;
            {
                SharedConfigImpl config(&env);
                ZeltrovaException ex;
                CPPUNIT_ASSERT_MESSAGE(c.name, config.init({}, ex));
                // Armed only after init, so that the fault meets the write made by setValue.
                c.arm(env);
                CPPUNIT_ASSERT_MESSAGE(c.name, !config.setValue("k", "new"));
                // Proves that the armed step was reached; otherwise setValue could have answered
                // false for some other reason and the case would still pass.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, 1, env.injected());
                // What this process sees is what the next one will read.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, u8string("old"), valueOf(config, "k"));
                const std::string log = systemLogText(logs);
                CPPUNIT_ASSERT_MESSAGE(c.name + (": " + log), log.find(settings) != std::string::npos);
            }
            // Read after the store is destroyed, so a late write from its destructor would show as
            // well.
            CPPUNIT_ASSERT_MESSAGE(c.name, itemsOf(settings) == (std::map<u8string, u8string>{{"k", "old"}}));
            // Uses the same env, whose single fault is spent, so the setValue further down can
            // succeed.
            SharedConfigImpl again(&env);
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.name, again.init({}, ex));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, u8string("old"), valueOf(again, "k"));
            // Once the disk works again the value is kept.
            CPPUNIT_ASSERT_MESSAGE(c.name, again.setValue("k", "new"));
            CPPUNIT_ASSERT_MESSAGE(c.name, itemsOf(settings) == (std::map<u8string, u8string>{{"k", "new"}}));
        }
    }
};

// Adds the suite to the registry from which a test runner collects its tests.
CPPUNIT_TEST_SUITE_REGISTRATION(SharedConfigImplTest);
