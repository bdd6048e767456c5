/*
 * Writes log lines through DailyLogger, LogFormater and ZSYSLOG into a temporary folder and
 * compares the bytes that land on disk. write adds the line feed, so the expected strings carry
 * it. File names are the prefix, the local date and the suffix; the tests that build such a name
 * take the date after writing, so both must fall on one day. The EarthTime formats behind those
 * names are checked separately on fixed fields.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "EarthTime.h"
#include "FaultInjectionEnv.h"
#include "Logs.h"
#include "TempDir.h"
#include "qmdisk.h"

using zeltrova_test::readFile;
using zeltrova_test::TempDir;
using zeltrova_test::writeFile;

class LogsTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(LogsTest);
    CPPUNIT_TEST(dailyLoggerWritesTodaysFile);
    CPPUNIT_TEST(dailyLoggerKeepsTheDaysFileOpen);
    CPPUNIT_TEST(formaterWritesLevelTextAndSource);
    CPPUNIT_TEST(oldDailyFilesArePruned);
    CPPUNIT_TEST(systemLogWritesAFile);
    CPPUNIT_TEST(timeFormats);
    CPPUNIT_TEST_SUITE_END();

public:
    void dailyLoggerWritesTodaysFile() {
        TempDir dir;
        qmutils::DailyLogger log(qmdisk::Env::Default());
        // Until init_logger has given a prefix and suffix there is no file to write to, so write
        // must report false.
        CPPUNIT_ASSERT(!log.write("before init"));
        CPPUNIT_ASSERT(log.init_logger(100, dir.file("Domain1-"), ".log"));
        CPPUNIT_ASSERT(log.write("first"));
        CPPUNIT_ASSERT(log.write("second"));
        qmbase::EarthTime now;
        now.setNowLocal();
        // The prefix holds both the folder and the start of the name: on 7 March 2026 the path
        // ends in "Domain1-2026-03-07.log".
        const std::string path = dir.file("Domain1-" + now.formatDate() + ".log");
        CPPUNIT_ASSERT_EQUAL(path, log.currentPath());
        CPPUNIT_ASSERT_EQUAL(std::string("first\nsecond\n"), readFile(path));
    }

    // Lines go to one open file; a file removed, replaced or failing in between is opened anew, and a new naming
    // takes effect at once.
    void dailyLoggerKeepsTheDaysFileOpen() {
        // Counts how often the logger asks for a file to append to. The call goes on to the base
        // class, so that the append failure set up later still takes effect.
        struct CountingEnv : zeltrova_test::FaultInjectionEnv {
            int opens = 0;
            std::unique_ptr<qmdisk::WritableFile> newAppendableFile(const std::string& p, unsigned m) override {
                ++opens;
                return FaultInjectionEnv::newAppendableFile(p, m);
            }
        } env;
        TempDir dir;
        qmutils::DailyLogger log(&env);
        CPPUNIT_ASSERT(log.init_logger(100, dir.file("D-"), ".log"));
        std::string expected;
        for (int i = 0; i < 50; ++i) {
            CPPUNIT_ASSERT(log.write("line " + std::to_string(i)));
            expected += "line " + std::to_string(i) + "\n";
        }
        // Opening the file for each line would give 50 here.
        CPPUNIT_ASSERT_EQUAL(1, env.opens);
        const std::string path = log.currentPath();
        CPPUNIT_ASSERT_EQUAL(expected, readFile(path));

        // The removal goes past the logger, whose handle stays open. Writing on through that
        // handle would succeed but fill a file that has no name any more, and path would stay
        // missing.
        CPPUNIT_ASSERT(qmdisk::Env::Default()->removeFile(path));
        CPPUNIT_ASSERT(log.write("after removal"));
        CPPUNIT_ASSERT_EQUAL(std::string("after removal\n"), readFile(path));

        writeFile(dir.file("other"), "replaced\n");
        // Now a different file stands under the same name, so checking that the path exists would
        // not reveal the change. The new file must also be appended to, not truncated: its own
        // "replaced" line stays first.
        CPPUNIT_ASSERT(qmdisk::Env::Default()->renameFile(dir.file("other"), path));
        CPPUNIT_ASSERT(log.write("after replacement"));
        CPPUNIT_ASSERT_EQUAL(std::string("replaced\nafter replacement\n"), readFile(path));

        // Makes the next append fail, counted from this call and not from the start of the test.
        // write must report the loss, and the write after it must work without a new init_logger.
        env.failAppendAt(1);
        CPPUNIT_ASSERT(!log.write("lost"));
        CPPUNIT_ASSERT(log.write("after a failure"));
        // The failed append may have left part of its line.
        const std::string text = readFile(path);
        CPPUNIT_ASSERT(text.starts_with("replaced\nafter replacement\n"));
        CPPUNIT_ASSERT(text.ends_with("after a failure\n"));

        // A second init_logger on a logger in use switches the prefix. The last check shows that
        // the old file gets no more lines.
        CPPUNIT_ASSERT(log.init_logger(100, dir.file("E-"), ".log"));
        CPPUNIT_ASSERT(log.write("renamed"));
        CPPUNIT_ASSERT(log.currentPath() != path);
        CPPUNIT_ASSERT_EQUAL(std::string("renamed\n"), readFile(log.currentPath()));
        CPPUNIT_ASSERT_EQUAL(text, readFile(path));
    }

    void formaterWritesLevelTextAndSource() {
        TempDir dir;
        qmutils::DailyLogger log(qmdisk::Env::Default());
        CPPUNIT_ASSERT(log.init_logger(100, dir.file("x-"), ".log"));
        // Cuts the text to 8 bytes and leaves out the time. The level and the source do not count
        // towards the 8.
        qmutils::LogFormater plain(&log, 8, false);
        plain.log(0, "0123456789");
        // "abcdefg" fills 7 bytes and "é" needs two, so byte 8 would be half a character; the cut
        // falls back to 7. The source path shrinks to its last part.
        plain.log(3, "abcdefg\xC3\xA9", "/src/dir/Server.cpp", 42);  // the cut must not split "é"
        CPPUNIT_ASSERT_EQUAL(std::string("0 01234567\n3 abcdefg (Server.cpp:42)\n"), readFile(log.currentPath()));

        qmutils::LogFormater timed(&log, 1024, true);
        timed.log(1, "t");
        const std::string text = readFile(log.currentPath());
        // The search starts before the final line feed, so it finds the one that ends the line
        // before; one further is where the last line begins.
        const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
        // 12 characters of time, a space, the level, a space, the text and the line feed make 17.
        CPPUNIT_ASSERT_EQUAL(size_t(17), last.size());  // "HH:MM:SS.mmm 1 t\n"
        CPPUNIT_ASSERT(last.ends_with(" 1 t\n"));
    }

    void oldDailyFilesArePruned() {
        TempDir dir;
        for (const char* day : {"2020-01-01", "2020-01-02", "2020-01-03"})
            writeFile(dir.file(std::string("d-") + day + ".log"), "");
        writeFile(dir.file("d-notes.log"), "");      // not a daily file: kept
        writeFile(dir.file("other-2020-01-01.log"), "");  // another prefix: kept
        qmutils::DailyLogger log(qmdisk::Env::Default());
        // The limit of 2 includes today's file: of three old files and the new one, 2020-01-01 and
        // 2020-01-02 must go.
        CPPUNIT_ASSERT(log.init_logger(2, dir.file("d-"), ".log"));
        CPPUNIT_ASSERT(log.write("x"));
        std::vector<Zeltrova::u8string> names;
        CPPUNIT_ASSERT(qmdisk::getDirectoryContent(qmdisk::Env::Default(), dir.path(), names));
        qmbase::EarthTime now;
        now.setNowLocal();
        // Written in sorted order, since the comparison below is by position: digits come before
        // the "n" of "notes".
        const std::vector<std::string> expected{"d-2020-01-03.log", "d-" + now.formatDate() + ".log", "d-notes.log",
                                                "other-2020-01-01.log"};
        CPPUNIT_ASSERT(std::vector<std::string>(names.begin(), names.end()) == expected);
    }

    void systemLogWritesAFile() {
        TempDir dir;
        CPPUNIT_ASSERT(qmutils::initSystemLog(qmdisk::Env::Default(), dir.file("logs"), 1024));
        // The folder "logs" does not exist beforehand, so logging has to create it. The expected
        // text stops before the source line number, which shifts with edits to this test.
        ZSYSLOG(1, "Server stopped");
        qmbase::EarthTime now;
        now.setNowLocal();
        const std::string text = readFile(dir.file("logs/system-" + now.formatDate() + ".log"));
        CPPUNIT_ASSERT(text.find(" 1 Server stopped (LogsTest.cpp:") != std::string::npos);
    }

    void timeFormats() {
        qmbase::EarthTime t;
        CPPUNIT_ASSERT(!t.isSet());
        // One-digit fields show the padding with zeros: month 3 becomes "03".
        t.year = 2026, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 4;
        CPPUNIT_ASSERT_EQUAL(std::string("2026-03-07"), std::string(t.formatDate()));
        CPPUNIT_ASSERT_EQUAL(std::string("09:05:04"), std::string(t.formatTime(true)));
        CPPUNIT_ASSERT_EQUAL(std::string("09:05"), std::string(t.formatTime(false)));
        t.setNowLocal();
        CPPUNIT_ASSERT(t.isSet() && t.month >= 1 && t.month <= 12);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(LogsTest);
