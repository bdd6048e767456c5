/*
 * Checks the export profile of a scan: its defaults, its XML form, its change tracking and the
 * file and directory names it generates. Profiles are filled through their setters or from a
 * single Service element, then compared through their getters, the saved bytes or the generated
 * names. The settings list turns a profile into lines of text, which lets the round trip be
 * compared setting by setting. The name tests cover the expansion of tokens, the cleaning of
 * inserted values and the width of counters.
 */
#include <cppunit/extensions/HelperMacros.h>

#include <string>
#include <vector>

#include "Env.h"
#include "NameTemplate.h"
#include "ScanDEProfile.h"
#include "TempDir.h"

using Zeltrova::u8string;

namespace {

// A profile loaded from one "Service" element with the given attributes.
ScanDEProfile loadFrom(std::initializer_list<std::pair<const char*, const char*>> attributes,
                       ScanDEProfile profile = ScanDEProfile()) {
    // The profile is taken by value, so the caller's copy is untouched and its fields serve as the
    // starting state for load. The result of load and its messages are dropped; callers judge by
    // the profile that comes back.
    qmxml::XMLDocPtr doc;
    doc.create("Service");
    qmxml::Node node = doc.getRootElement();
    for (const auto& [name, value] : attributes) node.setPropertyString(name, value);
    ZeltrovaException ex;
    profile.load(node, ex);
    return profile;
}

// Every setting of a profile, one "name=value" line each, in the order of the getters.
std::vector<std::string> settings(const ScanDEProfile& p) {
    // The round-trip test sees only what is listed here, so a new setting needs a line here and a
    // changed value in everySettingChanged. The name in front makes a failed comparison tell which
    // setting differs.
    const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    const auto n = [](int32_t v) { return std::to_string(v); };
    return {
        "name=" + p.getName(),
        "visible=" + b(p.isVisible()),
        "displayDialog=" + b(p.isDisplayDialog()),
        "deleteJob=" + b(p.isDeleteJob()),
        "directory=" + p.getDirectory(),
        "runCommand=" + p.getRunCommand(),
        "mode=" + n(p.getMode()),
        "filePrefix=" + p.getFilePrefix(),
        "useFileIndex=" + b(p.isUseFileIndex()),
        "fileIndex=" + n(p.getFileIndex()),
        "fileIndexSize=" + n(p.getFileIndexSize()),
        "fileAppendPage=" + b(p.isFileAppendPage()),
        "useSubdirectories=" + b(p.isUseSubdirectories()),
        "subdirectoryPrefix=" + p.getSubdirectoryPrefix(),
        "useSubdirectoryIndex=" + b(p.isUseSubdirectoryIndex()),
        "subdirectoryIndex=" + n(p.getSubdirectoryIndex()),
        "subdirectoryIndexSize=" + n(p.getSubdirectoryIndexSize()),
        "subdirectoryMaxItems=" + n(p.getSubdirectoryMaxItems()),
        "subdirectoryKeepPagesTogether=" + b(p.isSubdirectoryKeepPagesTogether()),
        "subdirectoryCreateAlways=" + b(p.isSubdirectoryCreateAlways()),
        "docFormat=" + n(p.getDocExportFormat()),
        "digitalSignature=" + b(p.isDigitalSignature()),
        "pdfA=" + b(p.isPdfA()),
        "fileTitle=" + p.getFileTitle(),
        "fileAuthor=" + p.getFileAuthor(),
    };
}

// A profile with every setting away from its default.
ScanDEProfile everySettingChanged() {
    // A value equal to its default would fail the check at the start of the round-trip test. The
    // texts also carry what XML has to escape, percent tokens and a letter outside ASCII, and one
    // index is negative.
    ScanDEProfile p;
    p.setName("Invoices", false);
    p.setVisible(false);
    p.setDisplayDialog(false);
    p.setDeleteJob(true);
    p.setDirectory("/export/in & out");
    p.setRunCommand("convert \"%f\" <page> 'x'");
    p.setMode(ScanDEProfile::MODE_DIR);
    p.setFilePrefix("inv-%batch%");
    p.setUseFileIndex(false);
    p.setFileIndex(41);
    p.setFileIndexSize(5);
    p.setFileAppendPage(true);
    p.setUseSubdirectories(true);
    p.setSubdirectoryPrefix("day-%Y");
    p.setUseSubdirectoryIndex(false);
    p.setSubdirectoryIndex(-2);
    p.setSubdirectoryIndexSize(4);
    p.setSubdirectoryMaxItems(250);
    p.setSubdirectoryKeepPagesTogether(true);
    p.setSubdirectoryCreateAlways(true);
    p.setDocExportFormat(ScanDEProfile::DEF_PDF);
    p.setDigitalSignature(true);
    p.setPdfA(true);
    p.setFileTitle("Monthly \u00fcbersicht");
    p.setFileAuthor("Back office");
    return p;
}

}  // namespace

class ScanDEProfileTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(ScanDEProfileTest);
    CPPUNIT_TEST(defaultsAndSavedForm);
    CPPUNIT_TEST(everySettingRoundTripsInTheSameFile);
    CPPUNIT_TEST(loadFallsBackOnMissingOrMalformedValues);
    CPPUNIT_TEST(settersMarkModifiedOnlyOnChange);
    CPPUNIT_TEST(defaultNameIsReserved);
    CPPUNIT_TEST(templateTokens);
    CPPUNIT_TEST(saveWithoutParentFails);
    CPPUNIT_TEST(hostileValuesStayOneComponent);
    CPPUNIT_TEST(indexWidthIsBounded);
    CPPUNIT_TEST_SUITE_END();

public:
    void defaultsAndSavedForm() {
        ScanDEProfile profile;
        CPPUNIT_ASSERT(profile.isVisible() && profile.isDisplayDialog() && !profile.isDeleteJob());
        CPPUNIT_ASSERT_EQUAL(u8string("scan-%Y%m%d"), profile.getFilePrefix());
        CPPUNIT_ASSERT_EQUAL(int32_t(3), profile.getFileIndexSize());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), profile.getDocExportFormat());
        profile.setMode(ScanDEProfile::MODE_FILES);
        // A negative maximum is not corrected: it is saved as "-5".
        profile.setSubdirectoryMaxItems(-5);

        qmxml::XMLDocPtr doc;
        doc.create("root");
        qmxml::Node root = doc.getRootElement();
        ZeltrovaException ex;
        CPPUNIT_ASSERT(profile.save(root, ex));
        qmxml::Node s = root.getChildElement("Service");
        const std::pair<const char*, const char*> expected[] = {
            {"mode", "FILES"},       {"docFormat", "1"},          {"visible", "1"},   {"deleteJob", "0"},
            {"fileIndexSize", "3"},  {"subdirectoryMaxItems", "-5"}, {"directory", ""}, {"fileTitle", ""},
        };
        for (const auto& [name, value] : expected) {
            u8string v;
            // Asserted before the comparison, because directory and fileTitle are expected to be
            // present with empty text, which differs from being absent.
            CPPUNIT_ASSERT_MESSAGE(name, s.getPropertyString(name, v));
            CPPUNIT_ASSERT_EQUAL_MESSAGE(name, u8string(value), v);
        }
        // Out-of-range enumerations are written as empty text.
        profile.setMode(9);
        profile.setDocExportFormat(7);
        // Saving again under the same parent adds a second Service element and leaves the first in
        // place, so the new one is reached as the next sibling of s.
        CPPUNIT_ASSERT(profile.save(root, ex));
        qmxml::Node second = s.getNextElement("Service");
        u8string v;
        // The attribute must exist and be empty; a missing one would fail the first half.
        CPPUNIT_ASSERT(second.getPropertyString("mode", v) && v.empty());
        CPPUNIT_ASSERT(second.getPropertyString("docFormat", v) && v.empty());
    }

    void everySettingRoundTripsInTheSameFile() {
        const ScanDEProfile profile = everySettingChanged();
        const std::vector<std::string> changed = settings(profile);
        const std::vector<std::string> defaults = settings(ScanDEProfile());
        CPPUNIT_ASSERT_EQUAL(defaults.size(), changed.size());
        // Guards the test itself: if a changed value equalled its default, a setting lost on
        // saving or loading would come back as that default and pass unnoticed.
        for (size_t i = 0; i < changed.size(); ++i) CPPUNIT_ASSERT_MESSAGE(changed[i], changed[i] != defaults[i]);

        zeltrova_test::TempDir dir;
        const std::string path = dir.file("profiles.xml");
        {
            qmxml::XMLDocPtr doc;
            CPPUNIT_ASSERT(doc.create("Services"));
            qmxml::Node root = doc.getRootElement();
            ZeltrovaException ex;
            CPPUNIT_ASSERT(profile.save(root, ex));
            CPPUNIT_ASSERT(doc.saveFile(qmdisk::Env::Default(), path, true, ex));
        }
        // The saved form, byte for byte: attribute order, numbers, flags, enumerations and escaping.
        std::string bytes;
        CPPUNIT_ASSERT(qmdisk::readFileToString(qmdisk::Env::Default(), path, bytes));
        // Compared as a whole, so moving an attribute in save is enough to fail here even if
        // loading still works. Double quotes in the command become &quot; because the attribute is
        // delimited by them, while the apostrophes around x stay as they are.
        CPPUNIT_ASSERT_EQUAL(
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<Services>\n"
                        "  <Service directory=\"/export/in &amp; out\" mode=\"DIR\" deleteJob=\"1\" displayDialog=\"0\""
                        " runCommand=\"convert &quot;%f&quot; &lt;page&gt; 'x'\" docFormat=\"2\" fileIndex=\"41\""
                        " fileIndexSize=\"5\" filePrefix=\"inv-%batch%\" fileAppendPage=\"1\" name=\"Invoices\""
                        " subdirectoryIndex=\"-2\" subdirectoryIndexSize=\"4\" subdirectoryPrefix=\"day-%Y\""
                        " subdirectoryKeepPagesTogether=\"1\" subdirectoryCreateAlways=\"1\""
                        " subdirectoryMaxItems=\"250\""
                        " useFileIndex=\"0\" useSubdirectories=\"1\" useSubdirectoryIndex=\"0\" visible=\"0\""
                        " digitalSignature=\"1\" pdfA=\"1\" fileAuthor=\"Back office\""
                        " fileTitle=\"Monthly \u00fcbersicht\"/>\n"
                        "</Services>\n"),
            bytes);

        qmxml::XMLDocPtr doc;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(doc.loadFile(qmdisk::Env::Default(), path, ex));
        qmxml::Node service = doc.getRootElement().getChildElement("Service");
        // Starts from the defaults, which differ from the saved values in each listed setting, so
        // a match below must come from the file.
        ScanDEProfile loaded;
        CPPUNIT_ASSERT(loaded.load(service, ex));
        CPPUNIT_ASSERT(ex.empty());
        const std::vector<std::string> back = settings(loaded);
        for (size_t i = 0; i < changed.size(); ++i) CPPUNIT_ASSERT_EQUAL(changed[i], back[i]);
        // Loading replaces the fields but does not count as a change by the user of the profile.
        CPPUNIT_ASSERT(!loaded.isModified());
    }

    void loadFallsBackOnMissingOrMalformedValues() {
        ScanDEProfile base;
        base.setMode(ScanDEProfile::MODE_DIR);
        base.setDocExportFormat(ScanDEProfile::DEF_PDF);
        base.setDirectory("kept");
        // The setters above marked base as modified. Clearing that makes the last check of this
        // part speak about load alone.
        base.setModified(false);
        ScanDEProfile p = loadFrom({{"mode", "dir"}, {"docFormat", "7"}}, base);
        CPPUNIT_ASSERT_EQUAL(int32_t(ScanDEProfile::MODE_DIR), p.getMode());
        // The text "7" names no known format, so the profile keeps the DEF_PDF it came with.
        CPPUNIT_ASSERT_EQUAL(int32_t(ScanDEProfile::DEF_PDF), p.getDocExportFormat());
        CPPUNIT_ASSERT_EQUAL(u8string("kept"), p.getDirectory());  // absent text keeps the field
        CPPUNIT_ASSERT(p.isDisplayDialog());                       // absent reads as true
        // These three are true in a new profile, so an absent attribute switches them off instead
        // of keeping the field, unlike the directory above.
        CPPUNIT_ASSERT(!p.isVisible() && !p.isUseFileIndex() && !p.isUseSubdirectoryIndex());
        CPPUNIT_ASSERT_EQUAL(int32_t(0), p.getFileIndexSize());    // absent counters read as 0
        CPPUNIT_ASSERT(!p.isModified());

        // The text "01" is given to two flags on purpose: useSubdirectoryIndex compares the text
        // with "1" and stays false, while deleteJob reads a number and becomes true.
        p = loadFrom({{"displayDialog", "0"},
                      {"useFileIndex", "1"},
                      {"visible", "true"},
                      {"useSubdirectoryIndex", "01"},
                      {"deleteJob", "01"},
                      {"mode", "FILES"},
                      {"docFormat", "0"},
                      {"fileIndex", "42"}});
        CPPUNIT_ASSERT(!p.isDisplayDialog());
        CPPUNIT_ASSERT(p.isUseFileIndex());
        CPPUNIT_ASSERT(!p.isVisible());               // only "1" counts for these
        CPPUNIT_ASSERT(!p.isUseSubdirectoryIndex());
        CPPUNIT_ASSERT(p.isDeleteJob());              // numeric 1 counts for these
        CPPUNIT_ASSERT_EQUAL(int32_t(ScanDEProfile::MODE_FILES), p.getMode());
        // Zero is a valid format and replaces the 1 of a new profile; it is not treated as a
        // missing value.
        CPPUNIT_ASSERT_EQUAL(int32_t(0), p.getDocExportFormat());
        CPPUNIT_ASSERT_EQUAL(int32_t(42), p.getFileIndex());
    }

    void settersMarkModifiedOnlyOnChange() {
        ScanDEProfile p;
        // Each value up to the first check is what a new profile already holds, so none of these
        // calls may mark it. Going from 0 to 2 afterwards is the first real change.
        p.setVisible(true);
        p.setFilePrefix("scan-%Y%m%d");
        p.setFileIndex(0);
        p.setDirectory("");
        p.setName("", true);
        CPPUNIT_ASSERT(!p.isModified());
        p.setFileIndex(2);
        CPPUNIT_ASSERT(p.isModified());
    }

    void defaultNameIsReserved() {
        // Without permission the reserved name gets a 2 appended: "Default" is stored as
        // "Default2". The comparison respects case, so "default" passes unchanged. All three cases
        // differ from the empty initial name and therefore mark the profile.
        const struct {
            const char* name;
            bool allowDefault;
            const char* stored;
        } cases[] = {{"Default", false, "Default2"}, {"Default", true, "Default"}, {"default", false, "default"}};
        for (const auto& c : cases) {
            ScanDEProfile p;
            p.setName(c.name, c.allowDefault);
            CPPUNIT_ASSERT_EQUAL(u8string(c.stored), p.getName());
            CPPUNIT_ASSERT(p.isModified());
        }
    }

    void templateTokens() {
        NameTemplate t("someone");
        // With true, a name stands for itself between percent signs: "self" replaces "%self%". The
        // values go in before the built-in tokens, otherwise "%Y%" would turn into the year
        // followed by a stray percent sign. That order also lets the "%u" brought in by k become
        // the user text, "someone".
        t.setValues({{"Y", "not the year"}, {"self", "x%self%x"}, {"k", "%u"}}, true);
        u8string text = "%self%-%k%-%Y%-%u-%%";
        t.expand(text);
        // A value holding its own token is inserted once; a value holding a later token is expanded by it.
        CPPUNIT_ASSERT_EQUAL(u8string("x%self%x-someone-not the year-someone-%%"), text);

        NameTemplate plain("");
        // With false the names are matched bare, so both "ab" in "abab" become "c". The empty name
        // is skipped; it would otherwise match at every position.
        plain.setValues({{"", "never"}, {"ab", "c"}}, false);
        text = "abab";
        plain.expand(text);
        CPPUNIT_ASSERT_EQUAL(u8string("cc"), text);

        ScanDEProfile p;
        p.setFilePrefix("%batch%_");
        // A size of 0 means no padding, so the counter appears with just its own digits behind
        // "B7_".
        p.setFileIndexSize(0);
        p.setFileIndex(-1);  // written as an unsigned 32-bit number
        u8string name;
        p.generateFileName(name, {{"batch", "B7"}});
        CPPUNIT_ASSERT_EQUAL(u8string("B7_4294967295"), name);
    }

    void saveWithoutParentFails() {
        ScanDEProfile p;
        // A default-constructed node refers to no element, so there is nothing to attach the
        // Service element to. save must return false and leave the reason as its last message.
        qmxml::Node none;
        ZeltrovaException ex;
        CPPUNIT_ASSERT(!p.save(none, ex));
        CPPUNIT_ASSERT_EQUAL(std::string("Failed to create node"), ex.messages().back());
    }

    void hostileValuesStayOneComponent() {
        // Slashes, backslashes and the dots of a ".." are replaced one for one, so "../../etc"
        // becomes six underscores and "etc". Single dots pass, which is why the finished folder
        // name is checked once more: "." and "." join to "..", and that becomes "__". The file
        // name keeps them, because with the counter "..007" is an ordinary name.
        const struct {
            ScanDEProfile::Values values;
            const char* prefix;
            const char* folder;    // below "/export", without an index
            const char* fileName;  // with the file counter 7 of 3 digits
        } cases[] = {
            {{{"batch", "../../etc"}}, "%batch%", "/export/______etc", "______etc007"},
            {{{"batch", "a/b"}}, "%batch%", "/export/a_b", "a_b007"},
            {{{"batch", "a\\b"}}, "%batch%", "/export/a_b", "a_b007"},
            {{{"batch", ".."}}, "%batch%", "/export/__", "__007"},
            {{{"batch", "/etc/passwd"}}, "%batch%", "/export/_etc_passwd", "_etc_passwd007"},
            {{{"batch", ""}}, "%batch%", "/export", "007"},
            {{{"batch", "x..y"}}, "scan-%batch%", "/export/scan-x__y", "scan-x__y007"},
            // Harmless values that together make a parent reference.
            {{{"a", "."}, {"b", "."}}, "%a%%b%", "/export/__", "..007"},
            {{{"a", "."}}, "%a%", "/export/_", ".007"},
        };
        for (const auto& c : cases) {
            ScanDEProfile p;
            p.setDirectory("/export");
            p.setUseSubdirectories(true);
            // Without the index the folder name is the expanded prefix alone. When that is empty,
            // no component is added and the result is "/export" without a trailing slash.
            p.setUseSubdirectoryIndex(false);
            p.setSubdirectoryPrefix(c.prefix);
            p.setFilePrefix(c.prefix);
            p.setFileIndex(7);
            p.setFileIndexSize(3);
            u8string folder, name;
            p.generateDirectory(folder, c.values);
            p.generateFileName(name, c.values);
            // The first value of the case serves as the message, so a failure in the loop shows
            // which input caused it.
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.values.begin()->second, u8string(c.folder), folder);
            CPPUNIT_ASSERT_EQUAL_MESSAGE(c.values.begin()->second, u8string(c.fileName), name);
        }
        // The user text is a value like any other.
        NameTemplate t("../me");
        // The user text "../me" turns into three underscores and "me", by the same replacement as
        // above.
        u8string text = "%u";
        t.expand(text);
        CPPUNIT_ASSERT_EQUAL(u8string("___me"), text);
    }

    void indexWidthIsBounded() {
        ScanDEProfile p;
        p.setFilePrefix("f-");
        p.setFileIndex(7);
        // The width is limited to 10 when the name is built, so a huge setting cannot produce a
        // huge name: "f-" and 10 digits make 12 characters.
        p.setFileIndexSize(200000000);
        u8string name;
        p.generateFileName(name);
        // A 32-bit counter has at most 10 digits; no width pads further.
        CPPUNIT_ASSERT_EQUAL(size_t(12), name.size());
        CPPUNIT_ASSERT_EQUAL(u8string("f-0000000007"), name);

        p.setDirectory("/export");
        p.setUseSubdirectories(true);
        p.setSubdirectoryPrefix("d-");
        // As an unsigned 32-bit number -1 is 4294967295, which fills the 10 digits by itself. With
        // the 10 characters of "/export/d-" the path has 20.
        p.setSubdirectoryIndex(-1);
        p.setSubdirectoryIndexSize(INT32_MAX);
        u8string folder;
        p.generateDirectory(folder);
        CPPUNIT_ASSERT_EQUAL(size_t(20), folder.size());
        CPPUNIT_ASSERT_EQUAL(u8string("/export/d-4294967295"), folder);
        p.setSubdirectoryIndex(12);
        // 11 is the first width above the limit, so 12 is padded to 10 digits, not 11. The folder
        // text still holds the previous path and must be replaced, not extended.
        p.setSubdirectoryIndexSize(11);
        p.generateDirectory(folder);
        CPPUNIT_ASSERT_EQUAL(u8string("/export/d-0000000012"), folder);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(ScanDEProfileTest);
