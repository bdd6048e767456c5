/*
 * Turns the arrays of a record into blobs and back, and offers small look-ups and edits on them.
 * Encoding runs through encodeArray, which collects the bytes in a ByteWriter; decoding mirrors it
 * through decodeArray and a ByteReader that consumes its input from the front. Nested arrays share
 * the writer or reader of the outer one. Fields carry no tags, so each reader must take them in
 * exactly the order in which they were written, and a changed order would misread rows already
 * stored.
 */
#include "SqliteArrays.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

#include "SqliteError.h"

namespace {

class ByteWriter {
public:
    void putCount(size_t n) {
        const auto v = static_cast<uint32_t>(n);
        // Shifting writes the low byte first on every machine: 300 becomes the bytes 2C 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    void putText(std::string_view text) {
        putCount(text.size());
        out_.append(text);
    }
    // Moves the buffer out, so a writer serves for one blob.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Holds only a view: the blob must outlive the reader. The texts it returns are copies and do not
// depend on the blob.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : in_(bytes) {}

    // A count of elements that each take at least minElementSize bytes, so a damaged count cannot make us
    // reserve more than the blob could hold.
    size_t getCount(size_t minElementSize) {
        const size_t n = getLength();
        // The count itself is already consumed, so in_ holds just what follows it. With 20 bytes
        // left and elements of at least 8, 20 / 8 = 2, and a count of 3 is refused. Dividing
        // avoids the overflow that a multiplication could bring.
        if (minElementSize > 0 && n > in_.size() / minElementSize) malformed();
        return n;
    }
    std::string getText() {
        const size_t n = getLength();
        // Must come before substr, which would quietly return a shorter text, and before
        // remove_prefix, which must not go past the end.
        if (n > in_.size()) malformed();
        std::string text(in_.substr(0, n));
        in_.remove_prefix(n);
        return text;
    }
    void expectEnd() const {
        if (!in_.empty()) malformed();
    }

private:
    size_t getLength() {
        if (in_.size() < 4) malformed();
        uint32_t v = 0;
        // Without the step through unsigned char, a signed char such as C8 would widen to FFFFFFC8
        // and spoil the higher bytes.
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
        in_.remove_prefix(4);
        return v;
    }
    [[noreturn]] static void malformed() { throw SqliteException(SQLITE_CORRUPT, "malformed array in record"); }

    std::string_view in_;
};

template <class T, class PutElement>
void putArray(ByteWriter& w, const std::vector<T>& items, PutElement put) {
    // Written for an empty array too, so a nested empty array takes four zero bytes, unlike an
    // empty outermost one.
    w.putCount(items.size());
    for (const T& item : items) put(w, item);
}

template <class T, class GetElement>
std::vector<T> getArray(ByteReader& r, size_t minElementSize, GetElement get) {
    std::vector<T> items;
    const size_t n = r.getCount(minElementSize);
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back(get(r));
    return items;
}

// An empty array is stored as an empty blob; NULL (a row written by other means) reads as empty too.
template <class T, class PutElement>
std::string encodeArray(const std::vector<T>& items, PutElement put) {
    if (items.empty()) return {};
    ByteWriter w;
    putArray(w, items, put);
    return w.take();
}

template <class T, class GetElement>
std::vector<T> decodeArray(std::string_view bytes, size_t minElementSize, GetElement get) {
    if (bytes.empty()) return {};
    ByteReader r(bytes);
    std::vector<T> items = getArray<T>(r, minElementSize, get);
    // Bytes left over mean that the blob does not match its own counts, so it is refused as a
    // whole.
    r.expectEnd();
    return items;
}

// Smallest stored sizes of one element: two, two and three length prefixes.
constexpr size_t kMinAttribute = 8;
// A view with no attributes and an empty name still takes 4 bytes for the count and 4 for the
// name's length. These minimums must not exceed the real ones, or getCount would refuse valid
// blobs.
constexpr size_t kMinView = 8;
constexpr size_t kMinSnapshot = 8;
constexpr size_t kMinAction = 12;

void putAttributeElement(ByteWriter& w, const DbAttribute& a) {
    w.putText(a.name);
    w.putText(a.value);
}

DbAttribute getAttributeElement(ByteReader& r) {
    DbAttribute a;
    a.name = r.getText();
    a.value = r.getText();
    return a;
}

void putViewElement(ByteWriter& w, const DbView& v) {
    putArray(w, v.attributes, putAttributeElement);
    w.putText(v.name);
}

DbView getViewElement(ByteReader& r) {
    DbView v;
    v.attributes = getArray<DbAttribute>(r, kMinAttribute, getAttributeElement);
    v.name = r.getText();
    return v;
}

}  // namespace

std::string encodeAttributes(const DbAttributes& attributes) {
    return encodeArray(attributes, putAttributeElement);
}

DbAttributes decodeAttributes(std::string_view bytes) {
    return decodeArray<DbAttribute>(bytes, kMinAttribute, getAttributeElement);
}

std::string encodeViews(const DbViews& views) { return encodeArray(views, putViewElement); }

DbViews decodeViews(std::string_view bytes) { return decodeArray<DbView>(bytes, kMinView, getViewElement); }

// One snapshot without attributes or views takes 12 bytes: the outer count of 1 and two inner
// counts of 0.
std::string encodeSnapshots(const DbSnapshots& snapshots) {
    return encodeArray(snapshots, [](ByteWriter& w, const DbSnapshot& s) {
        putArray(w, s.attributes, putAttributeElement);
        putArray(w, s.views, putViewElement);
    });
}

DbSnapshots decodeSnapshots(std::string_view bytes) {
    return decodeArray<DbSnapshot>(bytes, kMinSnapshot, [](ByteReader& r) {
        DbSnapshot s;
        s.attributes = getArray<DbAttribute>(r, kMinAttribute, getAttributeElement);
        s.views = getArray<DbView>(r, kMinView, getViewElement);
        return s;
    });
}

std::string encodeActions(const DbTaskActions& actions) {
    return encodeArray(actions, [](ByteWriter& w, const DbTaskAction& a) {
        w.putText(a.name);
        w.putText(a.description);
        w.putText(a.actionCode);
    });
}

DbTaskActions decodeActions(std::string_view bytes) {
    return decodeArray<DbTaskAction>(bytes, kMinAction, [](ByteReader& r) {
        DbTaskAction a;
        a.name = r.getText();
        a.description = r.getText();
        a.actionCode = r.getText();
        return a;
    });
}

std::list<Zeltrova::u8string> collectViewNames(const DbViews& views) {
    std::list<Zeltrova::u8string> names;
    for (const DbView& v : views) names.emplace_back(v.name);
    return names;
}

DbView* findView(DbViews& views, std::string_view name) {
    const auto it = std::find_if(views.begin(), views.end(), [&](const DbView& v) { return v.name == name; });
    // The pointer leads into the vector and is good only until views are added or removed.
    return it == views.end() ? nullptr : &*it;
}

bool removeViewByName(DbViews& views, std::string_view name) {
    const auto it = std::find_if(views.begin(), views.end(), [&](const DbView& v) { return v.name == name; });
    if (it == views.end()) return false;
    views.erase(it);
    return true;
}

void putAttribute(DbAttributes& attributes, const std::string& name, const std::string& value) {
    const auto it =
        std::find_if(attributes.begin(), attributes.end(), [&](const DbAttribute& a) { return a.name == name; });
    // The new pair goes to the end and not into the old place: putting a=3 into a=1, a=2 gives
    // a=2, a=3. A later duplicate stays, but attributesToMap lets the last one win, so the map
    // holds 3.
    if (it != attributes.end()) attributes.erase(it);
    attributes.push_back({name, value});
}

void attributesToMap(const DbAttributes& attributes, AttributeMap& map) {
    // The map is not cleared first, so entries under other names stay.
    for (const DbAttribute& a : attributes) map[a.name] = a.value;
}

DbAttributes mapToAttributes(const AttributeMap& map) {
    DbAttributes attributes;
    attributes.reserve(map.size());
    // Going through a map and back drops duplicates and replaces the original order by that of the
    // map.
    for (const auto& [name, value] : map) attributes.push_back({name, value});
    return attributes;
}
