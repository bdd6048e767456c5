/*
 * Puts each field type of a QDX2 message on the wire and reads it back; the overloads are picked
 * by field type when encode and read walk a message's field list. Each put must therefore mirror
 * its get byte for byte.
 */
#include "Qdx2Messages.h"

namespace lumbrix::proto {

net::FrameBuilder encodePageDataHead(uint32_t id, uint32_t chunkSize) {
    // A str field is its byte count, then its bytes.
    return net::FrameBuilder().u32(id).u32(chunkSize);
}

namespace field {

void put(net::FrameBuilder& b, bool v) { b.u8(v ? 1 : 0); }
void put(net::FrameBuilder& b, uint32_t v) { b.u32(v); }
void put(net::FrameBuilder& b, int32_t v) { b.i32(v); }
void put(net::FrameBuilder& b, std::string_view v) { b.str(v); }
void put(net::FrameBuilder& b, const Map& v) { b.map(v); }

void put(net::FrameBuilder& b, const std::optional<LumbrixHelloData>& v) {
    b.u8(v ? 1 : 0);
    if (!v) return;
    b.str(v->system).str(v->version).u32(static_cast<uint32_t>(v->options.size()));
    for (const auto& [name, value] : v->options) b.str(name).str(value);
}

// Any nonzero byte reads as true, though put writes only 1.
void get(net::FrameParser& p, bool& v) { v = p.u8() != 0; }
void get(net::FrameParser& p, uint32_t& v) { v = p.u32(); }
void get(net::FrameParser& p, int32_t& v) { v = p.i32(); }
void get(net::FrameParser& p, std::string& v) { v = p.str(); }
// The view points into the payload, which must outlive it.
void get(net::FrameParser& p, std::string_view& v) { v = p.view(); }
void get(net::FrameParser& p, Map& v) { v = p.map(); }
void get(net::FrameParser& p, MapCost& v) { v.bytes = p.mapBytes(kMapEntryBytes); }

void get(net::FrameParser& p, std::optional<LumbrixHelloData>& v) {
    v.reset();
    // An absent hello is the flag byte alone, so nothing more may be read.
    if (!p.u8()) return;
    LumbrixHelloData& hello = v.emplace();
    hello.system = p.str();
    hello.version = p.str();
    const uint32_t count = p.u32();
    // A count the payload cannot hold stops at the first option that fails, not after count empty ones.
    for (uint32_t i = 0; i < count && p.ok(); ++i) {
        // Read into a local first, because the order in which two arguments are evaluated is
        // unspecified.
        std::string name = p.str();
        hello.options.emplace_back(std::move(name), p.str());
    }
}

}  // namespace field

}  // namespace lumbrix::proto
