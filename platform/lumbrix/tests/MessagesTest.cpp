// The one codec of the QDX2 messages: every message reads back as it was written, a payload cut short or with a
// byte more is refused, and the layouts that peers write by hand stay as documented.
#include <cppunit/extensions/HelperMacros.h>

#include <functional>
#include <string>
#include <vector>

#include "Protocol.h"
#include "Qdx2Messages.h"

namespace proto = lumbrix::proto;
using lumbrix::net::FrameBuilder;

namespace {

// A message of the table, type-erased: its payload, and a decode of some payload that says whether it was taken
// and whether what it read equals the message.
struct Case {
    std::string what;
    std::string payload;
    std::function<bool(std::string_view, bool& equal)> decode;
};

template <class Message>
Case caseOf(std::string what, Message m) {
    Case c;
    c.what = std::move(what);
    c.payload = proto::encode(m).payload();
    c.decode = [m](std::string_view payload, bool& equal) {
        Message got;
        const bool taken = proto::decode(payload, got);
        equal = Message::fields(got) == Message::fields(m);
        return taken;
    };
    return c;
}

LumbrixHelloData hello(std::vector<std::pair<std::string, std::string>> options) {
    LumbrixHelloData h;
    h.system = "system \xC3\xA9";
    h.version = std::string("1\0.2", 4);
    h.options = std::move(options);
    return h;
}

LumbrixRoutedObject object() {
    LumbrixRoutedObject o;
    o.messageId = "m-1";
    o.type = "note";
    o.sender = "alice";
    o.recipient = "bob";
    o.body = std::string("body\0\xFF", 6);
    return o;
}

// Every message, with fields that differ from their defaults, and the optional parts both present and absent.
std::vector<Case> messages() {
    const proto::Map attributes = {{"", "empty name"}, {"a", std::string("\0x", 2)}, {"z", ""}};
    static const std::string chunk(300, 'c');
    static const std::string data = std::string("fn\0data", 7);
    LumbrixRoutedObject pushed = object();
    pushed.sender.clear();  // the server fills it in
    return {
        caseOf("LOGIN with method and hello",
               proto::Login{proto::kMagic, proto::kVersion, "user", "secret", true, "otp",
                            hello({{"STOREDOCUMENT", "1"}, {"FILEATTRIBUTES", "0"}})}),
        caseOf("LOGIN without method or hello",
               proto::Login{proto::kMagic, 7, "user", "", false, "", std::nullopt}),
        caseOf("LOGIN with an empty hello", proto::Login{1, 2, "u", "p", true, "", hello({})}),
        caseOf("id only", proto::IdOnly{0xA1B2C3D4}),
        caseOf("SET_STATE", proto::SetState{9, -1}),
        caseOf("CONFIG_REQUEST", proto::ConfigRequest{3, "scan.xml", "md5", "0123abcd"}),
        caseOf("FILE_REQUEST / TASK_REQUEST", proto::NameRequest{4, "name with / and \xE2\x82\xAC"}),
        caseOf("PUSH_OBJECT", proto::PushObject{5, pushed}),
        caseOf("FUNCTION_CALL", proto::FunctionCall{6, "lookup", data}),
        caseOf("DOC_BEGIN", proto::DocBegin{7, "doc", "v1", "sv2", "invoice", 1, attributes, 12}),
        caseOf("PAGE_BEGIN", proto::PageBegin{7, "p1", "image/tiff", "scan.tif", "aux", 2, 3, -4, attributes}),
        caseOf("PAGE_DATA", proto::PageData{7, chunk}),
        caseOf("DOC_ABORT", proto::DocAbort{7, "Sending was cancelled"}),
        caseOf("LOGIN_REPLY accepted",
               proto::LoginReply{0, "", false, hello({{"FILEATTRIBUTES", "1"}})}),
        caseOf("LOGIN_REPLY refused", proto::LoginReply{3, "wrong user or password", true, std::nullopt}),
        caseOf("REPLY head", proto::ReplyHead{8, -6, "unknown file: x"}),
        caseOf("DOC_END answer", proto::DocEndAnswer{42}),
        caseOf("content answer", proto::ContentAnswer{std::string("content\0", 8)}),
        caseOf("CONFIG answer changed", proto::ConfigAnswer{false, "<Config/>", "0123abcd"}),
        caseOf("CONFIG answer unchanged", proto::ConfigAnswer{true, "", "0123abcd"}),
        caseOf("TASK_LIST answer", proto::TaskListAnswer{attributes}),
        caseOf("FUNCTION answer", proto::FunctionAnswer{"result"}),
        caseOf("OBJECT", proto::Object{object()}),
        caseOf("DISCONNECT", proto::Disconnect{-2, "disconnected by the server"}),
    };
}

}  // namespace

class Qdx2MessagesTest : public CppUnit::TestFixture {
    CPPUNIT_TEST_SUITE(Qdx2MessagesTest);
    CPPUNIT_TEST(testRoundTrip);
    CPPUNIT_TEST(testCutShortOrLongerRefused);
    CPPUNIT_TEST(testHelloCountBeyondPayloadRefused);
    CPPUNIT_TEST(testDocumentedLayouts);
    CPPUNIT_TEST(testPageDataHeadBeforeItsChunk);
    CPPUNIT_TEST_SUITE_END();

public:
    void testRoundTrip() {
        for (const Case& c : messages()) {
            bool equal = false;
            CPPUNIT_ASSERT_MESSAGE(c.what, c.decode(c.payload, equal));
            CPPUNIT_ASSERT_MESSAGE(c.what, equal);
        }
    }

    // Each side refuses a payload that does not hold exactly its message's fields, as a protocol error.
    void testCutShortOrLongerRefused() {
        for (const Case& c : messages()) {
            for (size_t size = 0; size < c.payload.size(); ++size) {
                bool equal = false;
                CPPUNIT_ASSERT_MESSAGE(c.what + " cut to " + std::to_string(size) + " bytes",
                                       !c.decode(std::string_view(c.payload).substr(0, size), equal));
            }
            bool equal = false;
            CPPUNIT_ASSERT_MESSAGE(c.what + " with a byte more", !c.decode(c.payload + '\0', equal));
        }
    }

    void testHelloCountBeyondPayloadRefused() {
        // A hello that claims more options than it holds; the read stops at the first one missing.
        const std::string payload =
            FrameBuilder().u32(0).str("").u8(0).u8(1).str("s").str("v").u32(0x7FFFFFFF).str("A").str("1").payload();
        proto::LoginReply reply;
        CPPUNIT_ASSERT(!proto::decode(payload, reply));
        CPPUNIT_ASSERT(reply.hello);
        CPPUNIT_ASSERT(reply.hello->options.size() <= 2);
    }

    // The layouts that other peers and tests write by hand, field by field as the protocol document gives them.
    void testDocumentedLayouts() {
        const proto::Login login{proto::kMagic, proto::kVersion, "u", "p", true, "m", hello({{"A", "1"}})};
        const FrameBuilder loginBytes = FrameBuilder()
                                            .u32(0x51445832)
                                            .u32(1)
                                            .str("u")
                                            .str("p")
                                            .u8(1)
                                            .str("m")
                                            .u8(1)
                                            .str(login.hello->system)
                                            .str(login.hello->version)
                                            .u32(1)
                                            .str("A")
                                            .str("1");
        const proto::LoginReply refused{3, "no", true, std::nullopt};
        const FrameBuilder refusedBytes = FrameBuilder().u32(3).str("no").u8(1).u8(0);
        const LumbrixRoutedObject o = object();
        const FrameBuilder objectBytes =
            FrameBuilder().str(o.messageId).str(o.type).str(o.sender).str(o.recipient).str(o.body);
        const FrameBuilder pushBytes = FrameBuilder().u32(5).str(o.messageId).str(o.type).str(o.recipient).str(o.body);
        const FrameBuilder replyBytes = FrameBuilder().u32(8).i32(-6).str("why");
        struct Layout {
            const char* what;
            std::string encoded, expected;
        };
        const std::vector<Layout> layouts = {
            {"LOGIN", proto::encode(login).payload(), loginBytes.payload()},
            {"LOGIN_REPLY", proto::encode(refused).payload(), refusedBytes.payload()},
            {"OBJECT", proto::encode(proto::Object{o}).payload(), objectBytes.payload()},
            {"PUSH_OBJECT", proto::encode(proto::PushObject{5, o}).payload(), pushBytes.payload()},
            {"REPLY", proto::encode(proto::ReplyHead{8, -6, "why"}).payload(), replyBytes.payload()},
        };
        for (const Layout& l : layouts) CPPUNIT_ASSERT_MESSAGE(l.what, l.encoded == l.expected);
    }

    // A writer sends the head and then the chunk's bytes without copying them: the same payload as the message.
    void testPageDataHeadBeforeItsChunk() {
        for (const std::string& chunk : {std::string(), std::string(70000, 'x')}) {
            const std::string whole = proto::encode(proto::PageData{11, chunk}).payload();
            const std::string split =
                proto::encodePageDataHead(11, static_cast<uint32_t>(chunk.size())).payload() + chunk;
            CPPUNIT_ASSERT(whole == split);
        }
    }
};
CPPUNIT_TEST_SUITE_REGISTRATION(Qdx2MessagesTest);
