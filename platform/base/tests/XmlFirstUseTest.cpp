// The first XML work of a process, on several threads at once: libxml2 fills global tables (its encodings among
// them) at its first use, so the XML layer must have set it up before any of them reaches it. A program of its own,
// so that nothing before the test has used XML; the thread-sanitizer build reports a race should it not.
#include <cppunit/extensions/HelperMacros.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "qmxml.h"

class XmlFirstUseTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(XmlFirstUseTest);
    CPPUNIT_TEST(testFirstUseOnSeveralThreadsAtOnce);
    CPPUNIT_TEST_SUITE_END();

public:
    void testFirstUseOnSeveralThreadsAtOnce() {
        constexpr int kThreads = 8;
        std::barrier<> together(kThreads);
        std::vector<std::string> written(kThreads), read(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                const std::string value = "v\xC3\xA4lue " + std::to_string(i);
                together.arrive_and_wait();
                // Half begin by writing a document, half by reading one: both reach the encodings first.
                if (i % 2 == 0) {
                    qmxml::XMLDocPtr doc;
                    Zeltrova::u8string text;
                    if (doc.create("Root") && doc.getRootElement().setPropertyString("name", value) &&
                        doc.saveBuffer(text, true))
                        written[i] = text;
                } else {
                    const std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Root name=\"v\xE4lue " +
                                             std::to_string(i) + "\"/>";
                    qmxml::XMLDocPtr doc;
                    Zeltrova::u8string name;
                    if (doc.loadBuffer(text.data(), text.size()) &&
                        doc.getRootElement().getPropertyString("name", name))
                        read[i] = name;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int i = 0; i < kThreads; ++i) {
            const std::string value = "v\xC3\xA4lue " + std::to_string(i);
            if (i % 2 == 0) {
                CPPUNIT_ASSERT_MESSAGE(written[i], written[i].find("name=\"" + value + "\"") != std::string::npos);
            } else {
                CPPUNIT_ASSERT_EQUAL(value, read[i]);
            }
        }
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(XmlFirstUseTest);
