/*
 * Checks the XPCOM layer on its own: parsing and printing ids, result codes, UTF-8 and UTF-16
 * conversion, and the reference counting of nsCOMPtr. The fixture keeps no state between its
 * tests, so they do not depend on their order. Counted is the object under the smart pointers; it
 * reports its own destruction through an int that the test owns and that must outlive it.
 */
#include <cppunit/extensions/HelperMacros.h>

#include "nsISupports.h"
#include "nsString.h"

namespace {

class Counted : public nsISupports {
public:
    explicit Counted(int* deleted) : deleted_(deleted) {}
    ~Counted() override { ++*deleted_; }
    nsresult QueryInterface(const nsIID& iid, void** result) override {
        if (!iid.Equals(NS_GET_IID(nsISupports))) {
            *result = nullptr;
            return NS_NOINTERFACE;
        }
        // The pointer handed out carries a reference of its own, which the receiver has to
        // release.
        AddRef();
        *result = static_cast<nsISupports*>(this);
        return NS_OK;
    }
    uint32_t AddRef() override { return ++count; }
    uint32_t Release() override {
        if (--count == 0) {
            delete this;
            return 0;
        }
        return count;
    }
    // Starts at 0, so the first nsCOMPtr that takes the object brings it to 1; a Release before
    // that would wrap the unsigned count instead of deleting.
    uint32_t count = 0;

private:
    int* deleted_;
};

}  // namespace

class XpcomTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(XpcomTest);
    CPPUNIT_TEST(idsParseAndCompare);
    CPPUNIT_TEST(resultsClassifyByTopBit);
    CPPUNIT_TEST(stringsConvertBothWays);
    CPPUNIT_TEST(ownedPointerCountsReferences);
    CPPUNIT_TEST_SUITE_END();

public:
    void idsParseAndCompare() {
        nsID id;
        CPPUNIT_ASSERT(id.Parse("{e75d91d2-bc38-43a8-a0b2-9229d21457f2}"));
        CPPUNIT_ASSERT_EQUAL(std::string("{e75d91d2-bc38-43a8-a0b2-9229d21457f2}"), id.ToString());
        CPPUNIT_ASSERT(id == nsID::FromString("E75D91D2-BC38-43A8-A0B2-9229D21457F2"));
        CPPUNIT_ASSERT(!(id == nsID::FromString("{e75d91d2-bc38-43a8-a0b2-9229d21457f3}")));
        for (const char* bad : {"", "{e75d91d2-bc38-43a8-a0b2-9229d21457f}", "{e75d91d2xbc38-43a8-a0b2-9229d21457f2}",
                                "{g75d91d2-bc38-43a8-a0b2-9229d21457f2}"}) {
            // A rejected text must leave the target as it was, so the copy starts from a valid id
            // and is compared with it afterwards. One text is a digit short, one has an x for the
            // first dash, one begins with a non-hex letter.
            nsID keep = id;
            CPPUNIT_ASSERT_MESSAGE(bad, !keep.Parse(bad));
            CPPUNIT_ASSERT_MESSAGE(bad, keep == id);
        }
    }

    void resultsClassifyByTopBit() {
        CPPUNIT_ASSERT(NS_SUCCEEDED(NS_OK));
        CPPUNIT_ASSERT(NS_SUCCEEDED(1));
        CPPUNIT_ASSERT(NS_FAILED(NS_ERROR_FAILURE));
        CPPUNIT_ASSERT(NS_FAILED(NS_NOINTERFACE));
    }

    void stringsConvertBothWays() {
        const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, an emoji
        const nsString wide = NS_ConvertUTF8toUTF16(utf8);
        CPPUNIT_ASSERT_EQUAL(size_t(5), wide.size());  // the emoji takes a surrogate pair
        // The emoji is U+1F600: less 0x10000 that is 0xF600, whose upper bits 0x3D make 0xD83D and
        // whose lower ten bits 0x200 make 0xDE00.
        CPPUNIT_ASSERT(wide[3] == 0xD83D && wide[4] == 0xDE00);
        CPPUNIT_ASSERT_EQUAL(utf8, NS_ConvertUTF16toUTF8(wide));
        const char16_t lone[] = {u'x', 0xD800, u'y', 0};
        CPPUNIT_ASSERT_EQUAL(std::string("x\xEF\xBF\xBDy"), NS_ConvertUTF16toUTF8(lone));
    }

    void ownedPointerCountsReferences() {
        int deleted = 0;
        {
            nsCOMPtr<Counted> a(new Counted(&deleted));
            CPPUNIT_ASSERT_EQUAL(uint32_t(1), a->count);
            nsCOMPtr<Counted> b = a;
            CPPUNIT_ASSERT_EQUAL(uint32_t(2), a->count);
            b = a.get();  // the same object: kept alive
            CPPUNIT_ASSERT_EQUAL(uint32_t(2), a->count);
            nsCOMPtr<nsISupports> s = do_QueryInterface<nsISupports>(a.get());
            CPPUNIT_ASSERT(s);
            CPPUNIT_ASSERT_EQUAL(uint32_t(3), a->count);
            b.reset();
            s.reset();
            // Here a still holds the last reference; the object goes when the block ends.
            CPPUNIT_ASSERT_EQUAL(0, deleted);
        }
        CPPUNIT_ASSERT_EQUAL(1, deleted);
    }
};

CPPUNIT_TEST_SUITE_REGISTRATION(XpcomTest);
