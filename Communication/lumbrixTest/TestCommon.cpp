// The communication library's records, without a connection.
#include <cppunit/extensions/HelperMacros.h>

#include <cstring>
#include <memory>
#include <string>

#include "Lumbrix.h"

namespace {

// Constructing a std::string from a null pointer is undefined, so null becomes "(null)" and a
// missing text shows up as a failed comparison. Where null itself is the expected result, the
// tests compare the pointer with nullptr instead.
std::string text(const char* s) { return s ? s : "(null)"; }

}  // namespace

// Each test creates the records it needs and releases them itself. The fixture has no members and
// no setUp, so the tests share nothing and don't depend on their order.
class TestCommon : public CppUnit::TestFixture {
    // Only methods listed between these macros are run; a new test method needs its own
    // CPPUNIT_TEST line.
    CPPUNIT_TEST_SUITE(TestCommon);
    CPPUNIT_TEST(testDocumentSendStatus);
    CPPUNIT_TEST(testAuthorizeRequest);
    CPPUNIT_TEST(testHelloData);
    CPPUNIT_TEST(testMemoryReader);
    CPPUNIT_TEST(testAttributes);
    CPPUNIT_TEST_SUITE_END();

public:
    void testDocumentSendStatus() {
        // A status may be created without a document. The checks that follow fix the starting
        // values: no texts, zero codes and not cancelled.
        LumbrixDocumentSendStatus* status = lumbrixDocumentSendStatusCreate(nullptr);
        CPPUNIT_ASSERT(lumbrixDocumentSendStatusGetDocument(status) == nullptr);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixDocumentSendStatusGetState(status));
        CPPUNIT_ASSERT(lumbrixDocumentSendStatusGetMessage(status) == nullptr);
        CPPUNIT_ASSERT(lumbrixDocumentSendStatusGetDetail(status) == nullptr);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixDocumentSendStatusGetLogicalFailure(status));
        CPPUNIT_ASSERT(!lumbrixDocumentSendStatusIsCancelled(status));

        lumbrixDocumentSendStatusSet(status, LUMBRIX_DOCUMENT_FAILED, "message", "detail", 7);
        // CPPUNIT_ASSERT_EQUAL takes both arguments as one template type, so the constant is
        // converted to the int32_t that the getter is compared as.
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_FAILED}, lumbrixDocumentSendStatusGetState(status));
        CPPUNIT_ASSERT_EQUAL(std::string("message"), text(lumbrixDocumentSendStatusGetMessage(status)));
        CPPUNIT_ASSERT_EQUAL(std::string("detail"), text(lumbrixDocumentSendStatusGetDetail(status)));
        CPPUNIT_ASSERT_EQUAL(7, lumbrixDocumentSendStatusGetLogicalFailure(status));

        // Cancelling is kept apart from the result: the flag turns on while the message set
        // earlier stays readable.
        lumbrixDocumentSendStatusCancel(status);
        CPPUNIT_ASSERT(lumbrixDocumentSendStatusIsCancelled(status));
        CPPUNIT_ASSERT_EQUAL(std::string("message"), text(lumbrixDocumentSendStatusGetMessage(status)));

        // The duplicate is taken after the cancel, so the flag has to be carried over along with
        // the state, texts and failure code.
        LumbrixDocumentSendStatus* copy = lumbrixDocumentSendStatusDuplicate(status);
        CPPUNIT_ASSERT(copy != status);
        CPPUNIT_ASSERT_EQUAL(int32_t{LUMBRIX_DOCUMENT_FAILED}, lumbrixDocumentSendStatusGetState(copy));
        CPPUNIT_ASSERT_EQUAL(std::string("message"), text(lumbrixDocumentSendStatusGetMessage(copy)));
        CPPUNIT_ASSERT_EQUAL(std::string("detail"), text(lumbrixDocumentSendStatusGetDetail(copy)));
        CPPUNIT_ASSERT_EQUAL(7, lumbrixDocumentSendStatusGetLogicalFailure(copy));
        CPPUNIT_ASSERT(lumbrixDocumentSendStatusIsCancelled(copy));

        // Clearing the texts stores null again.
        lumbrixDocumentSendStatusSet(status, LUMBRIX_DOCUMENT_NEW, nullptr, nullptr, 0);
        CPPUNIT_ASSERT(lumbrixDocumentSendStatusGetMessage(status) == nullptr);
        // The original's message has just been cleared, so this passes only if the duplicate keeps
        // its own text.
        CPPUNIT_ASSERT_EQUAL(std::string("message"), text(lumbrixDocumentSendStatusGetMessage(copy)));
        lumbrixDocumentSendStatusDelete(copy);
        lumbrixDocumentSendStatusDelete(status);
    }

    void testAuthorizeRequest() {
        LumbrixAuthorizationRequest* request = lumbrixAuthorizationRequestCreate("user", "secret", nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("user"), text(lumbrixAuthorizationRequestGetUser(request)));
        CPPUNIT_ASSERT_EQUAL(std::string("secret"), text(lumbrixAuthorizationRequestGetPassword(request)));
        CPPUNIT_ASSERT(lumbrixAuthorizationRequestGetMethod(request) == nullptr);
        // The unsigned literal matches the getter's type, which the equality macro requires. A
        // response of 0 and a null error are the state before any error is set.
        CPPUNIT_ASSERT_EQUAL(0u, lumbrixAuthorizationRequestGetResponse(request));
        CPPUNIT_ASSERT(lumbrixAuthorizationRequestGetError(request) == nullptr);
        lumbrixAuthorizationRequestSetError(request, 403, "refused");
        CPPUNIT_ASSERT_EQUAL(403u, lumbrixAuthorizationRequestGetResponse(request));
        CPPUNIT_ASSERT_EQUAL(std::string("refused"), text(lumbrixAuthorizationRequestGetError(request)));
        lumbrixAuthorizationRequestDelete(request);

        // The nulls are swapped round from the first request, so each of the three texts is
        // covered both present and absent.
        request = lumbrixAuthorizationRequestCreate(nullptr, nullptr, "plain");
        CPPUNIT_ASSERT(lumbrixAuthorizationRequestGetUser(request) == nullptr);
        CPPUNIT_ASSERT(lumbrixAuthorizationRequestGetPassword(request) == nullptr);
        CPPUNIT_ASSERT_EQUAL(std::string("plain"), text(lumbrixAuthorizationRequestGetMethod(request)));
        lumbrixAuthorizationRequestDelete(request);
    }

    void testHelloData() {
        LumbrixHelloData* hello = lumbrixHelloDataCreate("test", "1.0");
        lumbrixHelloDataAddOption(hello, "STOREDOCUMENT", "1");
        lumbrixHelloDataAddOption(hello, "FILEATTRIBUTES", "1");
        CPPUNIT_ASSERT_EQUAL(std::string("test"), text(lumbrixHelloDataGetSystem(hello)));
        CPPUNIT_ASSERT_EQUAL(std::string("1.0"), text(lumbrixHelloDataGetVersion(hello)));
        CPPUNIT_ASSERT_EQUAL(2u, lumbrixHelloDataGetOptionCount(hello));
        const char *name = nullptr, *value = nullptr;
        CPPUNIT_ASSERT(lumbrixHelloDataGetOption(hello, 0, &name, &value));
        CPPUNIT_ASSERT_EQUAL(std::string("STOREDOCUMENT"), text(name));
        CPPUNIT_ASSERT(lumbrixHelloDataGetOption(hello, 1, &name, &value));
        CPPUNIT_ASSERT_EQUAL(std::string("FILEATTRIBUTES"), text(name));
        CPPUNIT_ASSERT_EQUAL(std::string("1"), text(value));
        // With two options the valid indexes are 0 and 1, so index 2 must return false.
        CPPUNIT_ASSERT(!lumbrixHelloDataGetOption(hello, 2, &name, &value));
        lumbrixHelloDataDelete(hello);

        hello = lumbrixHelloDataCreate("test", nullptr);
        // A null version reads back as an empty string, unlike the null texts of an authorization
        // request. If null came back, text() would give "(null)" and this would fail.
        CPPUNIT_ASSERT_EQUAL(std::string(""), text(lumbrixHelloDataGetVersion(hello)));
        CPPUNIT_ASSERT_EQUAL(0u, lumbrixHelloDataGetOptionCount(hello));
        lumbrixHelloDataDelete(hello);
    }

    void testMemoryReader() {
        const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        char buffer[16] = {};

        // With no flags the reader outlives its close, which the read after closing and the
        // separate delete below both rely on.
        LumbrixReader* reader = lumbrixMemoryReaderCreate(data, sizeof(data), 0);
        CPPUNIT_ASSERT_EQUAL(uint64_t{10}, lumbrixReaderGetSize(reader));
        // The buffer has room for 16 bytes but only 10 exist, so the read returns the shorter
        // count. The next read returns 0 for the end of the data.
        CPPUNIT_ASSERT_EQUAL(10, lumbrixReaderRead(reader, buffer, sizeof(buffer)));
        CPPUNIT_ASSERT(std::memcmp(buffer, data, 10) == 0);
        CPPUNIT_ASSERT_EQUAL(0, lumbrixReaderRead(reader, buffer, sizeof(buffer)));
        CPPUNIT_ASSERT(lumbrixReaderClose(reader));
        // Reading a closed reader gives -1, which keeps it distinct from the 0 at the end of the
        // data.
        CPPUNIT_ASSERT_EQUAL(-1, lumbrixReaderRead(reader, buffer, sizeof(buffer)));
        lumbrixReaderDelete(reader);

        // Deleted by its close: the sanitizer reports a leak otherwise.
        reader = lumbrixMemoryReaderCreate(data, sizeof(data), LUMBRIX_READER_DELETE_ON_CLOSE);
        // The buffer still holds the ten digits from the first reader; without clearing it, the
        // comparison below could pass on old bytes.
        std::memset(buffer, 0, sizeof(buffer));
        CPPUNIT_ASSERT_EQUAL(5, lumbrixReaderRead(reader, buffer, 5));
        // The second read must continue at offset 5 and deliver "56789", which shows that the
        // reader keeps its position between calls.
        CPPUNIT_ASSERT_EQUAL(5, lumbrixReaderRead(reader, buffer + 5, 5));
        CPPUNIT_ASSERT(std::memcmp(buffer, data, 10) == 0);
        // This close also frees the reader, so the pointer must not be used or deleted again
        // before it is reassigned.
        CPPUNIT_ASSERT(lumbrixReaderClose(reader));

        // A copying reader does not need the caller's bytes any more.
        auto bytes = std::make_unique<std::string>("abc");
        reader = lumbrixMemoryReaderCreate(bytes->data(), 3, LUMBRIX_READER_COPY);
        // The source is destroyed before the first read, so a reader that had kept only the
        // pointer would be reading freed memory.
        bytes.reset();
        CPPUNIT_ASSERT_EQUAL(3, lumbrixReaderRead(reader, buffer, sizeof(buffer)));
        // The length is needed because the read adds no terminator: the buffer now holds
        // "abc3456789", with the digits left from the previous reader.
        CPPUNIT_ASSERT_EQUAL(std::string("abc"), std::string(buffer, 3));
        lumbrixReaderDelete(reader);
    }

    void testAttributes() {
        LumbrixAttributes* list = lumbrixAttributesCreate();
        CPPUNIT_ASSERT_EQUAL(0u, lumbrixAttributesGetCount(list));
        lumbrixAttributesSet(list, "b", "1");
        // Setting an existing name replaces its value, so the count stays at 1.
        lumbrixAttributesSet(list, "b", "2");
        CPPUNIT_ASSERT_EQUAL(1u, lumbrixAttributesGetCount(list));
        CPPUNIT_ASSERT_EQUAL(std::string("2"), text(lumbrixAttributesGet(list, "b")));
        // A null value removes the entry; afterwards the count is 0 and looking up the name gives
        // null.
        lumbrixAttributesSet(list, "b", nullptr);
        CPPUNIT_ASSERT_EQUAL(0u, lumbrixAttributesGetCount(list));
        CPPUNIT_ASSERT(lumbrixAttributesGet(list, "b") == nullptr);

        // The names go in as c, a, b but must come out as "abc", so the list is ordered by name
        // and not by insertion.
        for (const char* name : {"c", "a", "b"}) lumbrixAttributesSet(list, name, name);
        const char *name = nullptr, *value = nullptr;
        std::string order;
        // The loop has no count of its own: it ends when the call returns false, here at index 3.
        for (uint32_t i = 0; lumbrixAttributesGetAt(list, i, &name, &value); ++i) order += name;
        CPPUNIT_ASSERT_EQUAL(std::string("abc"), order);

        LumbrixAttributes* copy = lumbrixAttributesCreate();
        // The source comes first and the target second; the result is the number of attributes
        // copied.
        CPPUNIT_ASSERT_EQUAL(3, lumbrixAttributesCopy(list, copy));
        CPPUNIT_ASSERT_EQUAL(lumbrixAttributesGetCount(list), lumbrixAttributesGetCount(copy));
        CPPUNIT_ASSERT_EQUAL(std::string("c"), text(lumbrixAttributesGet(copy, "c")));
        lumbrixAttributesDelete(copy);
        lumbrixAttributesDelete(list);
    }
};

// The suite goes into the registry named "All Tests", so a runner has to ask for that name; the
// default registry doesn't receive it from this line.
CPPUNIT_TEST_SUITE_NAMED_REGISTRATION(TestCommon, "All Tests");
