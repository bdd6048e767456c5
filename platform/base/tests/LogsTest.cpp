#include <cppunit/extensions/HelperMacros.h>

#include "EarthTime.h"
#include "Logs.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

class LogsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LogsTest);
    CPPUNIT_TEST(dailyLoggerWritesTodaysFile);
    CPPUNIT_TEST(formaterWritesLevelTextAndSource);
    CPPUNIT_TEST(oldDailyFilesArePruned);
    CPPUNIT_TEST(systemLogWritesAFile);
    CPPUNIT_TEST(timeFormats);
    CPPUNIT_TEST_SUITE_END();

public:
    void dailyLoggerWritesTodaysFile() {
        TempDir dir;
        qmutils::DailyLogger log;
        CPPUNIT_ASSERT(!log.write("before init"));
        CPPUNIT_ASSERT(log.init_logger(100, dir.file("Domain1-"), ".log"));
        CPPUNIT_ASSERT(log.write("first"));
        CPPUNIT_ASSERT(log.write("second"));
        qmbase::EarthTime now;
        now.setNowLocal();
        const std::string path = dir.file("Domain1-" + now.formatDate() + ".log");
        CPPUNIT_ASSERT_EQUAL(path, log.currentPath());
        CPPUNIT_ASSERT_EQUAL(std::string("first\nsecond\n"), readFile(path));
    }

    void formaterWritesLevelTextAndSource() {
        TempDir dir;
        qmutils::DailyLogger log;
        CPPUNIT_ASSERT(log.init_logger(100, dir.file("x-"), ".log"));
        qmutils::LogFormater plain(&log, 8, false);
        plain.log(0, "0123456789");
        plain.log(3, "abcdefg\xC3\xA9", "/src/dir/Server.cpp", 42);  // the cut must not split "é"
        CPPUNIT_ASSERT_EQUAL(std::string("0 01234567\n3 abcdefg (Server.cpp:42)\n"), readFile(log.currentPath()));

        qmutils::LogFormater timed(&log, 1024, true);
        timed.log(1, "t");
        const std::string text = readFile(log.currentPath());
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        CPPUNIT_ASSERT_EQUAL(size_t(17), last.size());  // "HH:MM:SS.mmm 1 t\n"
        CPPUNIT_ASSERT(last.ends_with(" 1 t\n"));
    }

    void oldDailyFilesArePruned() {
        TempDir dir;
        for (const char* day : {"2020-01-01", "2020-01-02", "2020-01-03"}) writeFile(dir.file(std::string("d-") + day + ".log"), "");
        writeFile(dir.file("d-notes.log"), "");      // not a daily file: kept
        writeFile(dir.file("other-2020-01-01.log"), "");  // another prefix: kept
        qmutils::DailyLogger log;
        CPPUNIT_ASSERT(log.init_logger(2, dir.file("d-"), ".log"));
        CPPUNIT_ASSERT(log.write("x"));
        std::vector<Zeltrova::u8string> names;
        CPPUNIT_ASSERT(qmdisk::getDirectoryContent(dir.path(), names));
        qmbase::EarthTime now;
        now.setNowLocal();
        const std::vector<std::string> expected{"d-2020-01-03.log", "d-" + now.formatDate() + ".log", "d-notes.log",
                                                "other-2020-01-01.log"};
        CPPUNIT_ASSERT(std::vector<std::string>(names.begin(), names.end()) == expected);
    }

    void systemLogWritesAFile() {
        TempDir dir;
        CPPUNIT_ASSERT(qmutils::initSystemLog(dir.file("logs"), 1024));
        ZSYSLOG(1, "Server stopped");
        qmbase::EarthTime now;
        now.setNowLocal();
        const std::string text = readFile(dir.file("logs/system-" + now.formatDate() + ".log"));
        CPPUNIT_ASSERT(text.find(" 1 Server stopped (LogsTest.cpp:") != std::string::npos);
    }

    void timeFormats() {
        qmbase::EarthTime t;
        CPPUNIT_ASSERT(!t.isSet());
        t.year = 2026, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 4;
        CPPUNIT_ASSERT_EQUAL(std::string("2026-03-07"), std::string(t.formatDate()));
        CPPUNIT_ASSERT_EQUAL(std::string("09:05:04"), std::string(t.formatTime(true)));
        CPPUNIT_ASSERT_EQUAL(std::string("09:05"), std::string(t.formatTime(false)));
        t.setNowLocal();
        CPPUNIT_ASSERT(t.isSet() && t.month >= 1 && t.month <= 12);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(LogsTest);
