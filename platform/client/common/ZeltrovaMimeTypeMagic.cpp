/*
 * Turns shared-mime-info XML into trees of byte comparisons and runs them over a file's contents
 * to name its MIME type. Loading goes from the path variant through the buffer variant to
 * readMatch, which converts text and numeric matches alike into plain value and mask bytes, so
 * detection needs no knowledge of a match's kind. Rules are gathered in a local list and join the
 * object's list only when the whole document was accepted. Afterwards detect walks that list and
 * Match::holds descends through nested matches; without loaded rules nothing is detected.
 */
#include "ZeltrovaMimeTypeMagic.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "qmxml.h"

namespace {

// The value 0 to 15 of a hex digit in either case; -1 for another character, which callers must
// test before they combine digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a string value with its C-like escapes (\n \r \t \\ \xHH \NNN) resolved.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is kept as it stands.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 1 < text.size() && hexValue(text[i + 1]) >= 0) {
            int v = hexValue(text[++i]);
            // The second hex digit is optional: "\x41" gives the one byte 0x41, "\x4g" gives byte
            // 4 followed by "g".
            if (i + 1 < text.size() && hexValue(text[i + 1]) >= 0) v = v * 16 + hexValue(text[++i]);
            out += static_cast<char>(v);
        } else if (c >= '0' && c <= '7') {
            int v = c - '0';
            // At most two more octal digits join the first: "\101" runs through 1, 8 and 65, which
            // is "A".
            for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++k) {
                v = v * 8 + (text[++i] - '0');
            }
            out += static_cast<char>(v);
        } else {
            // Another escaped character stands for itself, which covers the doubled backslash and
            // an "x" with no hex digit after it.
            out += c;
        }
    }
    return out;
}

// "0x" followed by hex digits, as bytes; false when malformed.
bool hexBytes(const std::string& text, std::string& out) {
    // The even length keeps text[i + 1] inside the string in the loop below; with the minimum it
    // also demands at least one byte, so "0xFF" passes while "0x" and "0xF" do not.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 2; i < text.size(); i += 2) {
        const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Base 0 lets strtoul read decimal, hex and octal: "16", "0x10" and "020" all give 16. Empty text,
// trailing characters and results above 32 bits are refused, and value then stays unchanged.
bool number(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v > 0xFFFFFFFFul) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// A number as bytes in the byte order of the kind.
std::string numberBytes(uint32_t value, int width, bool bigEndian) {
    std::string out;
    for (int i = 0; i < width; ++i) {
        // For 0x1234 with width 2, big-endian shifts by 8 and then 0 and gives 12 34;
        // little-endian shifts by 0 and then 8 and gives 34 12.
        const int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
        out += static_cast<char>((value >> shift) & 0xFF);
    }
    return out;
}

}  // namespace

bool ZeltrovaMimeTypeMagic::Match::holdsAt(const std::string& data, size_t offset) const {
    // The offset is tested first because the unsigned subtraction would wrap round for an offset
    // beyond the data.
    if (offset > data.size() || data.size() - offset < value.size()) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        // Without a mask all bits count. The mask is applied to both sides, so with mask 0xF0 a
        // data byte 0x4A matches the value 0x41.
        const unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
        if ((static_cast<unsigned char>(data[offset + i]) & m) != (static_cast<unsigned char>(value[i]) & m)) {
            return false;
        }
    }
    return true;
}

// Nested matches are tried only where this match's own bytes fit, and they use their own offsets
// from the start of the data, not from the place found here.
bool ZeltrovaMimeTypeMagic::Match::holds(const std::string& data) const {
    // The 64-bit counter can step past an end of 0xFFFFFFFF without wrapping; the data size stops
    // a wide range early on short data.
    for (uint64_t offset = from; offset <= to && offset <= data.size(); ++offset) {
        if (!holdsAt(data, static_cast<size_t>(offset))) continue;
        if (children.empty()) return true;
        for (const Match& child : children) {
            if (child.holds(data)) return true;
        }
    }
    return false;
}

// Fills match and, by recursion, its nested matches. On failure match stays partly filled, so the
// caller has to discard it.
bool ZeltrovaMimeTypeMagic::readMatch(xmlNodePtr node, Match& match, ZeltrovaException& ex) {
    Zeltrova::u8string type, offset, value, mask;
    if (!qmxml::getPropertyString(node, "type", type) || !qmxml::getPropertyString(node, "offset", offset) ||
        !qmxml::getPropertyString(node, "value", value)) {
        ZEX_ADD(ex, "Magic match without type, offset or value");
        return false;
    }
    const size_t colon = offset.find(':');
    // Without a colon both ends come from the whole text, so "4" gives 4 to 4 and "0:256" gives 0
    // to 256. An empty half, as in "4:", fails in number.
    if (!number(offset.substr(0, colon), match.from) ||
        !number(colon == std::string::npos ? offset : offset.substr(colon + 1), match.to) || match.to < match.from) {
        ZEX_ADD(ex, "Bad magic offset: " + offset);
        return false;
    }
    static const struct {
        const char* name;
        Match::Kind kind;
        int width;
        bool bigEndian;
    } kNumbers[] = {
        {"byte", Match::Byte, 1, true},
        {"big16", Match::Big16, 2, true},
        {"big32", Match::Big32, 4, true},
        {"little16", Match::Little16, 2, false},
        {"little32", Match::Little32, 4, false},
        {"host16", Match::Host16, 2, std::endian::native == std::endian::big},
        {"host32", Match::Host32, 4, std::endian::native == std::endian::big},
    };
    const bool hasMask = qmxml::getPropertyString(node, "mask", mask);
    if (type == "string") {
        match.kind = Match::String;
        match.value = unescape(value);
        // holdsAt uses one index for value and mask, so the mask needs a byte for each unescaped
        // value byte: four bytes take "0x" and eight digits.
        if (hasMask && (!hexBytes(mask, match.mask) || match.mask.size() != match.value.size())) {
            ZEX_ADD(ex, "Bad magic mask: " + mask);
            return false;
        }
    } else {
        const auto* it = std::find_if(std::begin(kNumbers), std::end(kNumbers),
                                      [&](const auto& n) { return type == n.name; });
        uint32_t v = 0, m = 0;
        if (it == std::end(kNumbers) || !number(value, v) || (hasMask && !number(mask, m))) {
            ZEX_ADD(ex, "Bad magic match: type " + type + ", value " + value);
            return false;
        }
        match.kind = it->kind;
        match.value = numberBytes(v, it->width, it->bigEndian);
        // A numeric mask is laid out with the width and byte order of the value, so that their
        // bytes line up.
        if (hasMask) match.mask = numberBytes(m, it->width, it->bigEndian);
    }
    for (xmlNodePtr child = qmxml::getChildElement(node, "match"); child;
         child = qmxml::getNextElement(child, "match")) {
        // The child is filled in place. The recursion grows only the child's own list, so the
        // reference from back() stays valid.
        match.children.emplace_back();
        if (!readMatch(child, match.children.back(), ex)) return false;
    }
    return true;
}

bool ZeltrovaMimeTypeMagic::initFreeDesktopOrg(qmdisk::Env* env, const std::string& path, ZeltrovaException& ex) {
    qmxml::XMLDocPtr doc;
    if (!doc.loadFile(env, path, ex)) {
        ZEX_ADD(ex, "Cannot read MIME rules: " + path);
        return false;
    }
    Zeltrova::u8string text;
    doc.saveBuffer(text, false);
    return initFreeDesktopOrgBuffer(text, ex);
}

bool ZeltrovaMimeTypeMagic::initFreeDesktopOrgBuffer(const std::string& text, ZeltrovaException& ex) {
    qmxml::XMLDocPtr doc;
    if (!doc.loadBuffer(text.data(), text.size(), "the MIME rules", ex) || !doc.getRootElement().isName("mime-info")) {
        ZEX_ADD(ex, "Not a shared-mime-info document");
        return false;
    }
    // Kept apart until the end, so that an error in a later type leaves the rules loaded earlier
    // as they were.
    std::vector<Rule> added;
    for (qmxml::Node type = doc.getRootElement().getChildElement("mime-type"); type;
         type = type.getNextElement("mime-type")) {
        Zeltrova::u8string name;
        if (!type.getPropertyString("type", name)) {
            ZEX_ADD(ex, "MIME type without a name");
            return false;
        }
        for (qmxml::Node magic = type.getChildElement("magic"); magic; magic = magic.getNextElement("magic")) {
            Rule rule;
            rule.mimeType = name;
            Zeltrova::u8string priority;
            if (magic.getPropertyString("priority", priority)) rule.priority = priority.toInt();
            for (qmxml::Node m = magic.getChildElement("match"); m; m = m.getNextElement("match")) {
                rule.matches.emplace_back();
                if (!readMatch(m.get(), rule.matches.back(), ex)) {
                    ZEX_ADD(ex, "Bad magic of " + name);
                    return false;
                }
            }
            added.push_back(std::move(rule));
        }
    }
    rules.insert(rules.end(), added.begin(), added.end());
    return true;
}

bool ZeltrovaMimeTypeMagic::detect(const std::string& data, Zeltrova::u8string& mimeType) const {
    const Rule* best = nullptr;
    for (const Rule& rule : rules) {
        // A rule that cannot win is not tested at all: once one of priority 50 holds, another 50
        // is skipped and a 60 is still tried.
        if (best && rule.priority <= best->priority) continue;
        for (const Match& match : rule.matches) {
            if (match.holds(data)) {
                best = &rule;
                break;
            }
        }
    }
    if (!best) return false;
    mimeType = best->mimeType;
    return true;
}
