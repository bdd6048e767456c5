// The disk export profile checks that the client self-check program carries as well.
#include <cppunit/extensions/HelperMacros.h>

#include "EarthTime.h"
#include "ScanDEProfile.h"

using Zeltrova::u8string;

// Every test builds its own profiles, so the fixture keeps no state and the tests may run in
// either order. A new test method runs only once it is listed in the suite block below.
class TestScanDEProfile : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(TestScanDEProfile);
    CPPUNIT_TEST(testSave);
    CPPUNIT_TEST(testGenerateFileName);
    CPPUNIT_TEST(testGenerateDirectory);
    CPPUNIT_TEST_SUITE_END();

public:
    // Fills one profile, saves it and loads the result into a second one, so the getters at the
    // end read what came through the XML and not what the setters left behind.
    void testSave() {
        ScanDEProfile profile;
        profile.setDirectory("directory");
        profile.setDocExportFormat(ScanDEProfile::DEF_PDF);
        profile.setFileIndex(1);
        profile.setFileIndexSize(1);
        profile.setFilePrefix("filePrefix");
        profile.setName("name", false);
        profile.setSubdirectoryIndex(1);
        profile.setSubdirectoryIndexSize(1);
        profile.setSubdirectoryPrefix("subdirectoryPrefix");
        profile.setUseFileIndex(true);
        profile.setUseSubdirectories(true);
        profile.setUseSubdirectoryIndex(true);
        profile.setVisible(true);

        qmxml::XMLDocPtr doc;
        CPPUNIT_ASSERT(doc.create("root"));
        qmxml::Node root = doc.getRootElement();
        ZeltrovaException ex;
        CPPUNIT_ASSERT(profile.save(root, ex));
        // save adds a child named Service under the node it is given, while load takes that child
        // itself, not its parent.
        qmxml::Node service = root.getChildElement("Service");
        CPPUNIT_ASSERT(service);

        ScanDEProfile loaded;
        CPPUNIT_ASSERT(loaded.load(service, ex));
        // The same ex went through save and load, so an empty one here shows that neither left a
        // message.
        CPPUNIT_ASSERT(ex.empty());
        CPPUNIT_ASSERT_EQUAL(u8string("directory"), loaded.getDirectory());
        // CPPUNIT_ASSERT_EQUAL needs both sides to have one type, hence the casts of the enum
        // value and the literals.
        CPPUNIT_ASSERT_EQUAL(int32_t(ScanDEProfile::DEF_PDF), loaded.getDocExportFormat());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), loaded.getFileIndex());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), loaded.getFileIndexSize());
        CPPUNIT_ASSERT_EQUAL(u8string("filePrefix"), loaded.getFilePrefix());
        CPPUNIT_ASSERT_EQUAL(u8string("name"), loaded.getName());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), loaded.getSubdirectoryIndex());
        CPPUNIT_ASSERT_EQUAL(int32_t(1), loaded.getSubdirectoryIndexSize());
        CPPUNIT_ASSERT_EQUAL(u8string("subdirectoryPrefix"), loaded.getSubdirectoryPrefix());
        CPPUNIT_ASSERT(loaded.isUseFileIndex());
        CPPUNIT_ASSERT(loaded.isUseSubdirectories());
        CPPUNIT_ASSERT(loaded.isUseSubdirectoryIndex());
        CPPUNIT_ASSERT(loaded.isVisible());
        // Filling the fields by load must not count as an edit.
        CPPUNIT_ASSERT(!loaded.isModified());
    }

    void testGenerateFileName() {
        ScanDEProfile profile;
        profile.setFilePrefix("f-");
        profile.setUseFileIndex(true);
        profile.setFileIndex(1);
        profile.setFileIndexSize(4);
        u8string name;
        // The index is padded with zeros to the index size: 1 at size 4 gives 0001 after the
        // prefix.
        profile.generateFileName(name);
        CPPUNIT_ASSERT_EQUAL(u8string("f-0001"), name);

        // The default template: date of the moment of generation and a counter of at least three digits.
        ScanDEProfile byDate;
        // The clock is read on both sides of the call, because midnight may fall in between; the
        // name then carries one of the two dates.
        qmbase::EarthTime before, after;
        before.setNowLocal();
        byDate.generateFileName(name);
        after.setNowLocal();
        auto expected = [](const qmbase::EarthTime& t, const char* counter) {
            char buf[32];
            // Month and day are padded too: 5 March 2024 with counter 000 gives scan-20240305000.
            std::snprintf(buf, sizeof buf, "scan-%04d%02d%02d%s", t.year, t.month, t.day, counter);
            return u8string(buf);
        };
        // A profile whose index was not set counts from 0.
        CPPUNIT_ASSERT(name == expected(before, "000") || name == expected(after, "000"));
        // Three digits are a minimum and not a fixed width, so a longer index must appear uncut.
        byDate.setFileIndex(12345);
        byDate.generateFileName(name);
        CPPUNIT_ASSERT(name == expected(before, "12345") || name == expected(after, "12345"));
    }

    void testGenerateDirectory() {
        ScanDEProfile profile;
        // With an empty directory the result must not start with a slash.
        profile.setDirectory("");
        profile.setSubdirectoryPrefix("d-");
        profile.setUseSubdirectories(true);
        profile.setUseSubdirectoryIndex(true);
        profile.setSubdirectoryIndex(1);
        profile.setSubdirectoryIndexSize(4);
        u8string folder;
        profile.generateDirectory(folder);
        CPPUNIT_ASSERT_EQUAL(u8string("d-0001"), folder);

        profile.setDirectory("/export");
        // The index is still 1 after the first call: generating a folder does not advance it.
        profile.generateDirectory(folder);
        CPPUNIT_ASSERT_EQUAL(u8string("/export/d-0001"), folder);

        // Without subfolders the directory stands alone.
        profile.setUseSubdirectories(false);
        // Prefix, index and index flag are still set; the one switch must be enough to suppress
        // them.
        profile.generateDirectory(folder);
        CPPUNIT_ASSERT_EQUAL(u8string("/export"), folder);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(TestScanDEProfile);
