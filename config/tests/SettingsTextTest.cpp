// The user's settings.xml is never written with text that XML 1.0 cannot hold: such a value or key leaves the
// file as it was (so the next start still reads it), and every other text reads back exactly.
#include <cppunit/extensions/HelperMacros.h>

#include <cstdlib>

#include "ConfigFiles.h"
#include "SharedConfigImpl.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmdisk.h"

using zeltrova_test::configFile;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;
using zeltrova_test::XmlText;
using zeltrova_test::xmlTexts;

namespace {

// A program folder with a system layer and a user folder with settings.xml, inside one scratch folder.
struct World {
    TempDir dir;
    std::string bin = dir.file("bin");
    std::string settings = dir.file("config") + "/Quennmark/Zeltrova/5.0/settings.xml";

    World() {
        qmdisk::createDirectories(qmdisk::Env::Default(), bin);
        qmdisk::createDirectories(qmdisk::Env::Default(), dir.file("config") + "/Quennmark/Zeltrova/5.0");
        setenv("ZELTROVA_BIN_DIR", bin.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        writeFile(bin + "/Zeltrova.xml", configFile({{"system.key", "s"}}));
    }
    ~World() {
        unsetenv("ZELTROVA_BIN_DIR");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_DATA_HOME");
    }
};

}  // namespace

class SettingsTextTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SettingsTextTest);
    CPPUNIT_TEST(valuesAndKeysReadBackOrLeaveTheFileAlone);
    CPPUNIT_TEST_SUITE_END();

public:
    void valuesAndKeysReadBackOrLeaveTheFileAlone() {
        for (const XmlText& t : xmlTexts()) {
            for (const bool asKey : {false, true}) {
                const std::string label = std::string(t.label) + (asKey ? " as a key" : " as a value");
                World w;
                writeFile(w.settings, configFile({{"user.key", "old"}}));
                const std::string before = readFile(w.settings);
                {
                    SharedConfigImpl config(qmdisk::Env::Default());
                    ZeltrovaException ex;
                    CPPUNIT_ASSERT_MESSAGE(ex.format(), config.init({}, ex));
                    // A new key is written with the next change of a user-layer value.
                    if (asKey) CPPUNIT_ASSERT(config.addValue(t.text, "added"));
                    // A refused text fails the write, and the write's failure is the caller's to see.
                    const bool written = config.setValue("user.key", asKey ? "new" : t.text);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, t.kind == XmlText::kFine, written);
                }
                SharedConfigImpl next(qmdisk::Env::Default());
                ZeltrovaException ex;
                CPPUNIT_ASSERT_MESSAGE(label + ": the next start fails: " + ex.format(), next.init({}, ex));
                Zeltrova::u8string value;
                if (t.kind != XmlText::kFine) {
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, before, readFile(w.settings));
                    continue;
                }
                CPPUNIT_ASSERT_MESSAGE(label, next.getValue("user.key", value));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, asKey ? std::string("new") : t.text, std::string(value));
                if (asKey) {
                    CPPUNIT_ASSERT_MESSAGE(label, next.getValue(t.text, value));
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("added"), std::string(value));
                }
            }
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(SettingsTextTest);
