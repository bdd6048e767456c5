// The scan web-service list and disk export profiles are never written with text that XML 1.0 cannot hold: such
// a text leaves the file as it was (the manager keeps its services), and every other text reads back exactly.
#include <cppunit/extensions/HelperMacros.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "ScanDEProfile.h"
#include "ScanTestSupport.h"
#include "ScanWSManager.h"
#include "TempDir.h"
#include "XmlTexts.h"
#include "qmxml.h"

using scan_test::FakeScanComponent;
using Zeltrova::u8string;
using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::XmlText;
using zeltrova_test::xmlTexts;

// Both tests try each sample text in each field, one field at a time while the others keep plain
// values. A failure can thus be traced to a single pair, which the label names as "text in field".
class SettingsTextTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(SettingsTextTest);
    CPPUNIT_TEST(serviceListReadsBackOrStaysAsItWas);
    CPPUNIT_TEST(diskExportProfileReadsBackOrStaysAsItWas);
    CPPUNIT_TEST_SUITE_END();

public:
    void serviceListReadsBackOrStaysAsItWas() {
        using Get = std::function<u8string(const ScanWSServiceConfig&)>;
        using Make = std::function<ScanWSServiceConfig(const std::string&)>;
        // Each row holds the field name, a function that builds a configuration with the text in
        // that field, and the getter that reads it back. The first three fields are constructor
        // arguments; the last two need a setter, so their functions build the object first.
        const std::vector<std::tuple<const char*, Make, Get>> fields = {
            {"caption", [](const std::string& t) { return ScanWSServiceConfig(t, "h", 81, "/p", false); },
             [](const ScanWSServiceConfig& c) { return c.getCaption(); }},
            {"address", [](const std::string& t) { return ScanWSServiceConfig("C", t, 81, "/p", false); },
             [](const ScanWSServiceConfig& c) { return c.getServer(); }},
            {"prefix", [](const std::string& t) { return ScanWSServiceConfig("C", "h", 81, t, false); },
             [](const ScanWSServiceConfig& c) { return c.getPath(); }},
            {"mainAttribute",
             [](const std::string& t) {
                 ScanWSServiceConfig c("C", "h", 81, "/p", false);
                 c.setMainAttribute(t);
                 return c;
             },
             [](const ScanWSServiceConfig& c) { return c.getMainAttribute(); }},
            {"splitAttribute",
             [](const std::string& t) {
                 ScanWSServiceConfig c("C", "h", 81, "/p", false);
                 c.setSplitAttribute(t);
                 return c;
             },
             [](const ScanWSServiceConfig& c) { return c.getSplitAttribute(); }},
        };
        TempDir dir;
        const std::string file = dir.file("services.xml");
        nsCOMPtr<FakeScanComponent> component(new FakeScanComponent());
        ScanWSManager manager(qmdisk::Env::Default());
        ZeltrovaException configured;
        // Starts the manager without services but with a file name, which applyConfiguration
        // requires. The file gets its first content from the loop below.
        CPPUNIT_ASSERT(manager.configure(component.get(), nullptr, qmxml::Node(), "me", file, configured));
        for (const XmlText& t : xmlTexts()) {
            for (const auto& [field, make, get] : fields) {
                const std::string label = std::string(t.label) + " in " + field;
                // An empty caption is refused for its own reason.
                if (std::string(field) == "caption" && t.text.empty()) continue;
                // New for each case, so the message search further down cannot hit on text left by
                // an earlier case.
                ZeltrovaException ex;
                ScanWSConfigHelper old;
                old.add(ScanWSServiceConfig("Old", "h", 80, "", false));
                // Brings both the file and the manager back to one known service, because an
                // accepted text in the previous case has replaced them.
                CPPUNIT_ASSERT_MESSAGE(ex.format(), manager.applyConfiguration(old, ex));
                const std::string before = readFile(file);
                // After a refused case the manager still had "Old", so applying it again has just
                // logged "unregister Old". Left in the log, that entry would look as if the next
                // refused text had removed the service.
                component->log.clear();

                ScanWSConfigHelper helper;
                helper.add(make(t.text));
                const bool applied = manager.applyConfiguration(helper, ex);
                // Texts of any other kind must be refused as a whole: the call fails, the file
                // keeps its bytes and the registered service stays.
                if (t.kind != XmlText::kFine) {
                    CPPUNIT_ASSERT_MESSAGE(label, !applied);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, before, readFile(file));
                    // Either the field's own entry ("failed to set prefix") or the file's says why.
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + ex.format(),
                                           ex.format().find("Failed to save configuration") != std::string::npos);
                    // The manager goes on with the services it had.
                    CPPUNIT_ASSERT_MESSAGE(label, std::find(component->log.begin(), component->log.end(),
                                                            "unregister Old") == component->log.end());
                    continue;
                }
                CPPUNIT_ASSERT_MESSAGE(label + ": " + ex.format(), applied);
                qmxml::XMLDocPtr saved;
                CPPUNIT_ASSERT_MESSAGE(label, saved.loadFile(qmdisk::Env::Default(), file));
                ScanWSConfigHelper back;
                CPPUNIT_ASSERT(back.load(saved.getRootElement().getChildElement("Service").get(), ex));
                // Compared as plain strings against the original text, so changed white space or a
                // lost character counts as a failure.
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, t.text, std::string(get(*back.getConfig(0))));
            }
        }
    }

    // Works on ScanDEProfile and the document directly, without a manager. Building the element
    // and writing the file are separate steps here, and each has its own result to check.
    void diskExportProfileReadsBackOrStaysAsItWas() {
        using Set = void (ScanDEProfile::*)(const u8string&);
        using Get = u8string (ScanDEProfile::*)() const;
        // Setters and getters are member pointers, so one loop serves all the fields. The name row
        // has no setter because setName takes a second argument and does not fit the Set type; the
        // loop treats null as a sign to call it directly.
        const std::vector<std::tuple<const char*, Set, Get>> fields = {
            {"directory", &ScanDEProfile::setDirectory, &ScanDEProfile::getDirectory},
            {"runCommand", &ScanDEProfile::setRunCommand, &ScanDEProfile::getRunCommand},
            {"filePrefix", &ScanDEProfile::setFilePrefix, &ScanDEProfile::getFilePrefix},
            {"subdirectoryPrefix", &ScanDEProfile::setSubdirectoryPrefix, &ScanDEProfile::getSubdirectoryPrefix},
            {"fileTitle", &ScanDEProfile::setFileTitle, &ScanDEProfile::getFileTitle},
            {"fileAuthor", &ScanDEProfile::setFileAuthor, &ScanDEProfile::getFileAuthor},
            {"name", nullptr, &ScanDEProfile::getName},
        };
        TempDir dir;
        const std::string file = dir.file("profiles.xml");
        {
            qmxml::XMLDocPtr doc;
            CPPUNIT_ASSERT(doc.create("Profiles"));
            ZeltrovaException ex;
            qmxml::Node root = doc.getRootElement();
            // A default profile provides the baseline file that refused texts must leave
            // unchanged.
            CPPUNIT_ASSERT(ScanDEProfile().save(root, ex));
            CPPUNIT_ASSERT(doc.saveFile(qmdisk::Env::Default(), file, true, ex));
        }
        // Taken once for all cases. This works because a refused case must not alter the file and
        // an accepted one writes these bytes back at its end.
        const std::string before = readFile(file);
        for (const XmlText& t : xmlTexts()) {
            for (const auto& [field, set, get] : fields) {
                const std::string label = std::string(t.label) + " in " + field;
                ScanDEProfile profile;
                if (set)
                    (profile.*set)(t.text);
                else
                    profile.setName(t.text, true);
                qmxml::XMLDocPtr doc;
                CPPUNIT_ASSERT(doc.create("Profiles"));
                qmxml::Node root = doc.getRootElement();
                ZeltrovaException ex;
                const bool built = profile.save(root, ex);
                // Called even when save has failed: a caller that ignores the first result must
                // still not get a damaged or incomplete file, so the document itself has to
                // refuse.
                const bool saved = doc.saveFile(qmdisk::Env::Default(), file, true, ex);
                if (t.kind != XmlText::kFine) {
                    CPPUNIT_ASSERT_MESSAGE(label, !built);
                    // The message has to name the field in question, so a refusal for some other
                    // reason does not pass.
                    CPPUNIT_ASSERT_MESSAGE(label + ": " + ex.format(),
                                           ex.format().find(std::string("Fail to set attribute ") + field) !=
                                               std::string::npos);
                    CPPUNIT_ASSERT_MESSAGE(label, !saved);
                    CPPUNIT_ASSERT_EQUAL_MESSAGE(label, before, readFile(file));
                    continue;
                }
                CPPUNIT_ASSERT_MESSAGE(label + ": " + ex.format(), built && saved);
                qmxml::XMLDocPtr back;
                CPPUNIT_ASSERT_MESSAGE(label, back.loadFile(qmdisk::Env::Default(), file));
                // A new object, so the value compared below can only come from the file and not
                // from the profile that was saved.
                ScanDEProfile read;
                qmxml::Node service = back.getRootElement().getChildElement("Service");
                CPPUNIT_ASSERT(read.load(service, ex));
                CPPUNIT_ASSERT_EQUAL_MESSAGE(label, t.text, std::string((read.*get)()));
                // Leave the old profile in the file for the next case.
                zeltrova_test::writeFile(file, before);
            }
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(SettingsTextTest);
