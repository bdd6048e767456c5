#include <cppunit/extensions/HelperMacros.h>

#include <sys/stat.h>

#include <cstdlib>

#include "SharedConfigImpl.h"
#include "ConfigFiles.h"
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
    TempDir dir;
    std::string bin = dir.file("bin");
    std::string roaming = dir.file("config");
    std::string local = dir.file("data");
    std::string userFolder = roaming + "/Quennmark/Zeltrova/5.0";

    World() {
        qmdisk::createDirectories(bin);
        setenv("ZELTROVA_BIN_DIR", bin.c_str(), 1);
        setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
        setenv("XDG_DATA_HOME", local.c_str(), 1);
    }
    ~World() {
        unsetenv("ZELTROVA_BIN_DIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
    void system(std::initializer_list<std::pair<const char*, const char*>> items) {
        writeFile(bin + "/Zeltrova.xml", configFile(items));
    }
};

u8string valueOf(SharedConfigImpl& config, const char* key) {
    u8string v;
    return config.getValue(key, v) ? v : u8string("<none>");
}

}  // namespace

class SharedConfigImplTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SharedConfigImplTest);
    CPPUNIT_TEST(constructionCreatesThePerUserFolders);
    CPPUNIT_TEST(layersAndOverrides);
    CPPUNIT_TEST(systemLayerAloneIsEnough);
    CPPUNIT_TEST(initFailuresNameTheirStep);
    CPPUNIT_TEST(getValueEmptiesTheCallersText);
    CPPUNIT_TEST(setValueWritesTheUserLayerOnly);
    CPPUNIT_TEST(addValueGoesToTheUserLayerWithoutWriting);
    CPPUNIT_TEST_SUITE_END();

public:
    void constructionCreatesThePerUserFolders() {
        World w;
        SharedConfigImpl config;
        CPPUNIT_ASSERT_EQUAL(w.userFolder, std::string(config.getAppDataDir()));
        CPPUNIT_ASSERT_EQUAL(w.local + "/Quennmark/Zeltrova/5.0", std::string(config.getLocalAppDataDir()));
        CPPUNIT_ASSERT(qmdisk::isDirectory(config.getAppDataDir()));
        CPPUNIT_ASSERT(qmdisk::isDirectory(config.getLocalAppDataDir()));

        // Without any known folder both paths stay empty, and construction still succeeds.
        const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        SharedConfigImpl lost;
        setenv("HOME", oldHome.c_str(), 1);
        CPPUNIT_ASSERT(lost.getAppDataDir().empty());
        CPPUNIT_ASSERT(lost.getLocalAppDataDir().empty());
    }

    void layersAndOverrides() {
        World w;
        w.system({{"a", "system"}, {"b", "system"}, {"c", "system"}, {"d", "system"}});
        writeFile(w.bin + "/Vendor.xml", configFile({{"b", "vendor"}, {"c", "vendor"}}));
        qmdisk::createDirectories(w.userFolder);
        writeFile(w.userFolder + "/settings.xml", configFile({{"c", "user"}, {"u", "user"}}));
        SharedConfigImpl config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({{"d", "override"}, {"new", "added"}}, ex));
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(u8string("system"), valueOf(config, "a"));
        CPPUNIT_ASSERT_EQUAL(u8string("vendor"), valueOf(config, "b"));
        CPPUNIT_ASSERT_EQUAL(u8string("user"), valueOf(config, "c"));
        CPPUNIT_ASSERT_EQUAL(u8string("override"), valueOf(config, "d"));
        CPPUNIT_ASSERT_EQUAL(u8string("added"), valueOf(config, "new"));
        CPPUNIT_ASSERT_EQUAL(u8string(w.bin + "/"), valueOf(config, "Zeltrova.Directory.Bin"));
        int layer = -7;
        CPPUNIT_ASSERT(config.getItemSource("c", layer));
        CPPUNIT_ASSERT_EQUAL(1, layer);
        CPPUNIT_ASSERT(config.getItemSource("a", layer));
        CPPUNIT_ASSERT(layer != 1);
        layer = -7;
        CPPUNIT_ASSERT(!config.getItemSource("missing", layer));
        CPPUNIT_ASSERT_EQUAL(-7, layer);
        CPPUNIT_ASSERT(config.hasValue("u"));
        CPPUNIT_ASSERT(!config.hasValue("missing"));
    }

    void systemLayerAloneIsEnough() {
        World w;
        w.system({{"only", "1"}});
        SharedConfigImpl config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        CPPUNIT_ASSERT_EQUAL(u8string("1"), valueOf(config, "only"));
        CPPUNIT_ASSERT(qmdisk::isDirectory(w.userFolder));
        CPPUNIT_ASSERT(!qmdisk::fileExists(w.userFolder + "/settings.xml"));
    }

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
                 w.system({});
                 writeFile(w.bin + "/Vendor.xml", "<Config>");
             },
             [](const World& w) { return "Failed to read configuration: " + w.bin + "/Vendor.xml"; }},
            {"bad settings file",
             [](World& w) {
                 w.system({});
                 qmdisk::createDirectories(w.userFolder);
                 writeFile(w.userFolder + "/settings.xml", "not xml");
             },
             [](const World&) { return std::string("Failed to load settings.xml"); }},
            {"product folder is a file",
             [](World& w) {
                 w.system({});
                 qmdisk::createDirectories(w.roaming + "/Quennmark");
                 qmdisk::deleteDirectory(w.roaming + "/Quennmark/Zeltrova");
                 writeFile(w.roaming + "/Quennmark/Zeltrova", "");
             },
             [](const World& w) { return "Failed to create: " + w.roaming + "/Quennmark/Zeltrova"; }},
            {"no roaming folder",
             [](World& w) {
                 w.system({});
                 writeFile(w.dir.file("file"), "");
                 setenv("XDG_CONFIG_HOME", w.dir.file("file/below").c_str(), 1);
             },
             [](const World&) { return std::string("Failed to get CSIDL_APPDATA"); }},
        };
        for (const Case& c : cases) {
            World w;
            SharedConfigImpl config;
            c.prepare(w);
            ZeltrovaException ex;
            CPPUNIT_ASSERT_MESSAGE(c.name, !config.init({}, ex));
            CPPUNIT_ASSERT_MESSAGE(c.name, !ex.empty());
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.name, c.message(w), ex.messages().back());
        }
        // The store's own entry stays beneath this one.
        World w;
        SharedConfigImpl config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!config.init({}, ex));
        CPPUNIT_ASSERT_EQUAL(size_t(2), ex.size());
    }

    void getValueEmptiesTheCallersText() {
        World w;
        w.system({{"k", "v"}});
        SharedConfigImpl config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        u8string value("left over");
        CPPUNIT_ASSERT(!config.getValue("missing", value));
        CPPUNIT_ASSERT(value.empty());
    }

    void setValueWritesTheUserLayerOnly() {
        World w;
        w.system({{"sys", "1"}});
        qmdisk::createDirectories(w.userFolder);
        writeFile(w.userFolder + "/settings.xml", configFile({{"mine", "old"}, {"other", "kept"}}));
        SharedConfigImpl config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        const std::string settings = w.userFolder + "/settings.xml";

        CPPUNIT_ASSERT(!config.setValue("missing", "x"));
        CPPUNIT_ASSERT(!config.hasValue("missing"));

        qmdisk::deleteFile(settings);
        CPPUNIT_ASSERT(config.setValue("sys", "2"));
        CPPUNIT_ASSERT_EQUAL(u8string("2"), valueOf(config, "sys"));
        CPPUNIT_ASSERT(!qmdisk::fileExists(settings));

        // A user-layer key writes the whole user layer, creating the folders that went missing.
        qmdisk::deleteDirectory(w.roaming + "/Quennmark");
        CPPUNIT_ASSERT(config.setValue("mine", "new"));
        CPPUNIT_ASSERT(qmdisk::fileExists(settings));
        struct stat st {};
        CPPUNIT_ASSERT_EQUAL(0, ::stat(settings.c_str(), &st));
        CPPUNIT_ASSERT_EQUAL(0600u, static_cast<unsigned>(st.st_mode & 0777));

        qmutils::Config back;
        CPPUNIT_ASSERT(back.load("User", settings, ex));
        u8string v;
        CPPUNIT_ASSERT(back.getValue("mine", v) && v == "new");
        CPPUNIT_ASSERT(back.getValue("other", v) && v == "kept");
        CPPUNIT_ASSERT(!back.getValue("sys", v));
        CPPUNIT_ASSERT(!back.getValue("Zeltrova.Directory.Bin", v));
    }

    void addValueGoesToTheUserLayerWithoutWriting() {
        World w;
        w.system({});
        SharedConfigImpl config;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(config.init({}, ex));
        const std::string settings = w.userFolder + "/settings.xml";
        CPPUNIT_ASSERT(config.addValue("fresh", "1"));
        CPPUNIT_ASSERT(config.hasValue("fresh"));
        int layer = 0;
        CPPUNIT_ASSERT(config.getItemSource("fresh", layer));
        CPPUNIT_ASSERT_EQUAL(1, layer);
        CPPUNIT_ASSERT(!qmdisk::fileExists(settings));
        CPPUNIT_ASSERT(config.addValue("second", "a"));
        CPPUNIT_ASSERT(config.setValue("second", "b"));
        const std::string text = readFile(settings);
        CPPUNIT_ASSERT(text.find("name=\"fresh\"") != std::string::npos);
        CPPUNIT_ASSERT(text.find("value=\"b\"") != std::string::npos);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(SharedConfigImplTest);
