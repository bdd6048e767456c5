// cfgwright never writes a file that the configuration store cannot read back: a name or value holding a text
// that XML 1.0 cannot hold stops it with exit code 2 and a line naming the parameter (the old file stays), and
// every other text, tab, line feed and carriage return included, reads back exactly.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <sstream>

#include "CfgWright.h"
#include "Config.h"
#include "TempDir.h"
#include "XmlTexts.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;
using zeltrova_test::XmlText;
using zeltrova_test::xmlTexts;

class CfgWrightTextTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(CfgWrightTextTest);
    CPPUNIT_TEST(parametersReadBackOrStopTheRun);
    CPPUNIT_TEST_SUITE_END();

public:
    void parametersReadBackOrStopTheRun() {
        TempDir dir;
        const std::string path = dir.file("Vendor.xml");
        for (const XmlText& t : xmlTexts()) {
            // A command-line argument cannot hold a NUL; a name ends at its first "=".
            if (t.text.find('\0') != std::string::npos) continue;
            for (const bool asName : {false, true}) {
                if (asName && (t.text.find('=') != std::string::npos || t.text.empty())) continue;
                const std::string label = std::string(t.label) + (asName ? " as a name" : " as a value");
                const std::string name = asName ? t.text : std::string("Vendor.Code");
                const std::string value = asName ? std::string("v") : t.text;
                writeFile(path, "old");
                std::ostringstream out, err;
                const int code =
                    cfgwright::run({"cfgwright", path, "First=1", name + "=" + value, "Last=2"}, qmdisk::Env::Default(),
                                   out, err);
                if (code != 0) {
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + err.str(), t.kind != XmlText::kFine);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, 2, code);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, std::string("old"), readFile(path));
                    // One line that names the parameter by its place on the command line.
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + err.str(), err.str().find("Cannot write the parameter: 3 (") == 0);
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + err.str(), err.str().find("XML 1.0 cannot hold") != std::string::npos);
                    const std::string printed = err.str();
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, size_t(1), size_t(std::count(printed.begin(), printed.end(), '\n')));
                    continue;
                }
                // Written: the file must read back, with the text as cfgwright took it (malformed UTF-8 becomes
                // U+FFFD on the way in, so that is what may arrive; a control character may not).
                CPPUNIT_ASSERT_MESSAGE(label + " written although XML cannot hold it",
                                       t.kind != XmlText::kControl && t.kind != XmlText::kNonCharacter);
                qmutils::Config config;
                ZeltrovaException ex;
                CPPUNIT_ASSERT_MESSAGE(label + ": written but unreadable: " + ex.format(),
                                       config.load(qmdisk::Env::Default(), "Vendor", path, ex));
                Zeltrova::u8string read;
                CPPUNIT_ASSERT_MESSAGE(label, config.getValue(cfgwright::toUtf8(name), read));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, cfgwright::toUtf8(value), std::string(read));
                if (t.kind == XmlText::kFine) CPPUNIT_ASSERT_EQUAL_MESSAGE(label, value, std::string(read));
                CPPUNIT_ASSERT(config.getValue("Last", read));
                CPPUNIT_ASSERT_EQUAL(std::string("2"), std::string(read));
            }
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(CfgWrightTextTest);
