// The payload of each QDX2 message (docs/qdx2-protocol.md), written once for both sides: a struct per message
// lists its fields in wire order in fields(), and encode and read walk that one list. The frame type that carries
// a message stays with the caller (Protocol.h), since one layout may travel under several types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "RecordsImpl.h"
#include "net/Frame.h"

namespace lumbrix::proto {

using Map = std::map<std::string, std::string>;

// --- client to server ---

// LOGIN. The method travels as a flag and a text that is empty without one; the hello as a flag and, when set,
// its system, version and options.
struct Login {
    uint32_t magic = 0, version = 0;
    std::string user, password;
    bool hasMethod = false;
    std::string method;
    std::optional<LumbrixHelloData> hello;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.magic, m.version, m.user, m.password, m.hasMethod, m.method, m.hello);
    }
};

// A frame that carries only its request or document id: PING, TASK_LIST_REQUEST, PAGE_END, DOC_END.
struct IdOnly {
    uint32_t id = 0;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id);
    }
};

struct SetState {
    uint32_t id = 0;
    int32_t state = 0;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.state);
    }
};

// CONFIG_REQUEST: a hash type asks for the content's hash too; knownHash is the one the client holds (or empty).
struct ConfigRequest {
    uint32_t id = 0;
    std::string name, hashType, knownHash;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.name, m.hashType, m.knownHash);
    }
};

// FILE_REQUEST and TASK_REQUEST.
struct NameRequest {
    uint32_t id = 0;
    std::string name;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.name);
    }
};

// PUSH_OBJECT: the object without its sender, which the server fills in from the login.
struct PushObject {
    uint32_t id = 0;
    LumbrixRoutedObject object;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.object.messageId, m.object.type, m.object.recipient, m.object.body);
    }
};

// FUNCTION_CALL. Decoded, data views the payload.
struct FunctionCall {
    uint32_t id = 0;
    std::string name;
    std::string_view data;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.name, m.data);
    }
};

// What one entry of a decoded map holds besides the bytes of its name and value: its tree node, which holds both
// strings, with the allocator's header and rounding.
inline constexpr uint64_t kMapEntryBytes = 128;

// A map read in place of a Map without being built: what it would hold once built, its names and values and
// kMapEntryBytes per entry. A receiver reads a message with this first to learn what keeping its map would cost.
struct MapCost {
    uint64_t bytes = 0;
};

// DocBeginOf<MapCost> and PageBeginOf<MapCost> read the same payloads as DocBegin and PageBegin.
template <class Attributes = Map>
struct DocBeginOf {
    uint32_t id = 0;
    std::string docId, version, serverVersion, type;
    int32_t sendFlag = 0;
    Attributes attributes;
    uint32_t pages = 0;  // announced
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.docId, m.version, m.serverVersion, m.type, m.sendFlag, m.attributes, m.pages);
    }
};
using DocBegin = DocBeginOf<>;

template <class Attributes = Map>
struct PageBeginOf {
    uint32_t id = 0;
    std::string identificator, mimeType, origName, auxText;
    int32_t pageNumber = 0, state = 0, auxNumber = 0;
    Attributes attributes;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.identificator, m.mimeType, m.origName, m.auxText, m.pageNumber, m.state, m.auxNumber,
                        m.attributes);
    }
};
using PageBegin = PageBeginOf<>;

// PAGE_DATA: a chunk of a page's content. Decoded, chunk views the payload.
struct PageData {
    uint32_t id = 0;
    std::string_view chunk;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.chunk);
    }
};
// PAGE_DATA's fields up to the chunk's bytes, which a writer sends after them without copying
// (net::sendFrame's tail); the same bytes as encode(PageData) once the chunk follows.
net::FrameBuilder encodePageDataHead(uint32_t id, uint32_t chunkSize);

struct DocAbort {
    uint32_t id = 0;
    std::string reason;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.reason);
    }
};

// --- server to client ---

// LOGIN_REPLY. The hello (the options the server agreed to) comes only with an accepted login.
struct LoginReply {
    uint32_t response = 0;  // 0: accepted
    std::string message;
    bool hasMessage = false;
    std::optional<LumbrixHelloData> hello;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.response, m.message, m.hasMessage, m.hello);
    }
};

// REPLY: what every answered request gets first; the answer's own fields (below) follow it.
struct ReplyHead {
    uint32_t id = 0;
    int32_t code = 0;
    std::string message;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.id, m.code, m.message);
    }
};

// After an accepted DOC_END.
struct DocEndAnswer {
    uint32_t receipt = 0;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.receipt);
    }
};

// After an answered FILE_REQUEST or TASK_REQUEST.
struct ContentAnswer {
    std::string content;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.content);
    }
};

// After an answered CONFIG_REQUEST: unchanged when the client's known hash is the content's (content then empty).
struct ConfigAnswer {
    bool unchanged = false;
    std::string content, hash;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.unchanged, m.content, m.hash);
    }
};

// After an answered TASK_LIST_REQUEST: each task's name and the md5 hex of its content.
struct TaskListAnswer {
    Map tasks;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.tasks);
    }
};

// After every FUNCTION_CALL, whatever its code.
struct FunctionAnswer {
    std::string data;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.data);
    }
};

// OBJECT: an object routed to this login, its sender filled in.
struct Object {
    LumbrixRoutedObject object;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.object.messageId, m.object.type, m.object.sender, m.object.recipient, m.object.body);
    }
};

struct Disconnect {
    int32_t code = 0;
    std::string message;
    template <class M>
    static auto fields(M& m) {
        return std::tie(m.code, m.message);
    }
};

// --- the codec ---

namespace field {
void put(net::FrameBuilder& b, bool v);
void put(net::FrameBuilder& b, uint32_t v);
void put(net::FrameBuilder& b, int32_t v);
void put(net::FrameBuilder& b, std::string_view v);
void put(net::FrameBuilder& b, const Map& v);
void put(net::FrameBuilder& b, const std::optional<LumbrixHelloData>& v);
void get(net::FrameParser& p, bool& v);
void get(net::FrameParser& p, uint32_t& v);
void get(net::FrameParser& p, int32_t& v);
void get(net::FrameParser& p, std::string& v);
void get(net::FrameParser& p, std::string_view& v);
void get(net::FrameParser& p, Map& v);
void get(net::FrameParser& p, MapCost& v);
void get(net::FrameParser& p, std::optional<LumbrixHelloData>& v);
}  // namespace field

// m's fields appended to b.
template <class Message>
void encodeInto(net::FrameBuilder& b, const Message& m) {
    std::apply([&b](const auto&... f) { (field::put(b, f), ...); }, Message::fields(m));
}

// The payload of m.
template <class Message>
net::FrameBuilder encode(const Message& m) {
    net::FrameBuilder b;
    encodeInto(b, m);
    return b;
}

// Reads m's fields from p, in order; a field p cannot hold fails p (see FrameParser) and reads as zero or empty.
// p may hold more after them (a reply's answer follows its head).
template <class Message>
void read(net::FrameParser& p, Message& m) {
    std::apply([&p](auto&... f) { (field::get(p, f), ...); }, Message::fields(m));
}

// Reads m from a whole payload; false when the payload is cut short, malformed or has bytes left over (m then
// holds what could be read).
template <class Message>
bool decode(std::string_view payload, Message& m) {
    net::FrameParser p(payload);
    read(p, m);
    return p.complete();
}

}  // namespace lumbrix::proto
