/*
 * Implements the common ground of a COM-style automation layer: readable names for results and
 * interface ids, tagged values, arrays with several dimensions, event connections and error
 * information. Array access goes through one bounds-checked offset calculation, and advising and
 * unadvising share one lookup of the connection point. An error object is created, set for the
 * current thread and later taken by a caller on that same thread. That pending error is the only
 * changing state kept at file level, and each thread has its own.
 */
#include <cstdio>
#include <utility>

#include "zcomUnknown.h"
#include "zcomVariant.h"

// A code missing from the table comes back as eight hex digits, so 0x1F reads "0x0000001F". Tests
// compare these names, so a new result code should be added here to keep their messages readable.
std::string zcomResultName(HRESULT hr) {
    static const std::pair<HRESULT, const char*> kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
        {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
        {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {MK_E_UNAVAILABLE, "MK_E_UNAVAILABLE"},
        {CO_E_CLASSSTRING, "CO_E_CLASSSTRING"},
        {RPC_E_WRONG_THREAD, "RPC_E_WRONG_THREAD"},
        {CO_E_SERVER_EXEC_FAILURE, "CO_E_SERVER_EXEC_FAILURE"},
    };
    for (const auto& [code, name] : kNames) {
        if (code == hr) return name;
    }
    char text[16];
    // The cast gives %X the unsigned argument it requires. The text takes at most 10 characters
    // and a terminator, which fits in 16.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string zcomIIDToString(const zcomIID& iid) {
    // The result has 32 hex digits, 4 dashes and 2 braces, so 38 characters and a terminator fit
    // in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", iid.data1, iid.data2,
                  iid.data3, iid.data4[0], iid.data4[1], iid.data4[2], iid.data4[3], iid.data4[4], iid.data4[5],
                  iid.data4[6], iid.data4[7]);
    return text;
}

// ---- variants

zcomVariant zcomVariant::fromI4(int32_t value) {
    zcomVariant v;
    v.vt_ = VT_I4;
    // The number slot is shared with the unsigned and boolean kinds, so a negative value is kept
    // as its bit pattern: -1 is stored as 4294967295. Readers must go through lVal() to get the
    // sign back, as describe does.
    v.number_ = static_cast<uint32_t>(value);
    return v;
}

zcomVariant zcomVariant::fromUInt(uint32_t value) {
    zcomVariant v;
    v.vt_ = VT_UINT;
    v.number_ = value;
    return v;
}

zcomVariant zcomVariant::fromBool(bool value) {
    zcomVariant v;
    v.vt_ = VT_BOOL;
    // True is stored as 1, not as the -1 that Windows automation uses for VARIANT_TRUE.
    v.number_ = value ? 1 : 0;
    return v;
}

zcomVariant zcomVariant::fromText(std::string_view utf8) {
    zcomVariant v;
    v.vt_ = VT_BSTR;
    // Copied by length, because a string_view need not end in a zero byte.
    v.text_.assign(utf8.data(), utf8.size());
    return v;
}

zcomVariant zcomVariant::fromObject(zcomIDispatch* object) {
    zcomVariant v;
    v.vt_ = VT_DISPATCH;
    // Null is allowed and keeps the type VT_DISPATCH, so a reader must check the pointer as well
    // as the type.
    v.object_ = object;
    return v;
}

zcomVariant zcomVariant::fromArray(std::shared_ptr<const zcomSafeArray> array) {
    zcomVariant v;
    // Both flags are set together: an array whose elements are variants. The variant shares
    // ownership of the array and does not copy its elements.
    v.vt_ = VT_ARRAY | VT_VARIANT;
    v.array_ = std::move(array);
    return v;
}

// Gives the type and, for simple kinds, the value, such as VT_I4:-1. Text is put between quotes
// without escaping, so the result is for reading and not for parsing back.
std::string zcomVariant::describe() const {
    switch (vt_) {
        case VT_EMPTY:
            return "VT_EMPTY";
        case VT_I4:
            return "VT_I4:" + std::to_string(lVal());
        case VT_UINT:
            return "VT_UINT:" + std::to_string(number_);
        case VT_BOOL:
            return number_ ? "VT_BOOL:true" : "VT_BOOL:false";
        case VT_BSTR:
            return "VT_BSTR:\"" + text_ + "\"";
        case VT_DISPATCH:
            return object_ ? "VT_DISPATCH" : "VT_DISPATCH:null";
        case VT_ARRAY | VT_VARIANT:
            return "VT_ARRAY|VT_VARIANT";
        default:
            return "VT_" + std::to_string(vt_);
    }
}

// ---- arrays

zcomSafeArray::zcomSafeArray(std::vector<Bound> bounds) : bounds_(std::move(bounds)) {
    // One slot per combination of indexes: counts 2 and 3 give 6, and a count of 0 gives none. The
    // product for no dimensions would be 1, so that case is set to 0 separately.
    size_t total = 1;
    for (const Bound& b : bounds_) total *= b.count;
    elements_.resize(bounds_.empty() ? 0 : total);
}

HRESULT zcomSafeArray::getLBound(unsigned dim, int32_t* lower) const {
    if (!lower) return E_POINTER;
    // Dimensions are numbered from 1, so 0 must be refused before dim - 1 is used as an index.
    if (dim < 1 || dim > bounds_.size()) return DISP_E_BADINDEX;
    *lower = bounds_[dim - 1].lower;
    return S_OK;
}

HRESULT zcomSafeArray::getUBound(unsigned dim, int32_t* upper) const {
    if (!upper) return E_POINTER;
    if (dim < 1 || dim > bounds_.size()) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower 1 with count 3 gives 3, and a count of 0 gives one less
    // than the lower bound. The sum is made in 64 bits so that it cannot overflow on the way.
    const Bound& b = bounds_[dim - 1];
    *upper = static_cast<int32_t>(static_cast<int64_t>(b.lower) + b.count - 1);
    return S_OK;
}

// Turns one index per dimension into a position in elements_. Only a pointer is passed, so the
// caller must supply as many indices as there are dimensions. On false, at may hold a partial
// result and must not be used.
bool zcomSafeArray::offset(const int32_t* indices, size_t& at) const {
    if (!indices || bounds_.empty()) return false;
    at = 0;
    // Dimension 1 varies fastest, as in the automation array layout.
    for (size_t d = bounds_.size(); d-- > 0;) {
        // With lower bounds 0, counts 2 and 3 and indices {1, 2}, the last dimension gives 2 and
        // the first then gives 2 * 2 + 1 = 5, the last of 6 slots. The subtraction is in 64 bits
        // so that extreme indexes do not wrap into range.
        const int64_t i = static_cast<int64_t>(indices[d]) - bounds_[d].lower;
        if (i < 0 || i >= bounds_[d].count) return false;
        at = at * bounds_[d].count + static_cast<size_t>(i);
    }
    return true;
}

// Hands out a copy, so changing it does not change the array. A slot that was never written gives
// the default variant made by the constructor.
HRESULT zcomSafeArray::getElement(const int32_t* indices, zcomVariant* value) const {
    if (!value) return E_POINTER;
    size_t at = 0;
    if (!offset(indices, at)) return DISP_E_BADINDEX;
    *value = elements_[at];
    return S_OK;
}

HRESULT zcomSafeArray::putElement(const int32_t* indices, const zcomVariant& value) {
    size_t at = 0;
    if (!offset(indices, at)) return DISP_E_BADINDEX;
    elements_[at] = value;
    return S_OK;
}

// ---- connection helpers

namespace {

// Returns S_OK only together with a point that is not null, which lets both callers use it without
// a check of their own.
HRESULT findPoint(zcomIUnknown* source, const zcomIID& iid, ReferencedPtr<zcomIConnectionPoint>& point) {
    ReferencedPtr<zcomIConnectionPointContainer> container;
    HRESULT hr = zcomQueryInterface(source, container);
    // A success code other than S_OK would look like a result without a container, so it is turned
    // into a failure.
    if (hr != S_OK) return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = container->findConnectionPoint(iid, point.getAssigmentAddress());
    if (hr == S_OK && !point) return E_POINTER;
    return hr;
}

}  // namespace

HRESULT zcomAdvise(zcomIUnknown* source, zcomIUnknown* sink, const zcomIID& iid, uint32_t* cookie) {
    ReferencedPtr<zcomIConnectionPoint> point;
    const HRESULT hr = findPoint(source, iid, point);
    return hr == S_OK ? point->advise(sink, cookie) : hr;
}

// The cookie is offered only to the point for iid, so it must be the same interface that was used
// to advise.
HRESULT zcomUnadvise(zcomIUnknown* source, const zcomIID& iid, uint32_t cookie) {
    ReferencedPtr<zcomIConnectionPoint> point;
    const HRESULT hr = findPoint(source, iid, point);
    return hr == S_OK ? point->unadvise(cookie) : hr;
}

// ---- error information

namespace {

// Holds one text fixed at construction. Reference counting is not written here; instances are
// created through qmbase::ReferencedImplMT.
class ErrorInfo : public zcomIErrorInfo {
public:
    explicit ErrorInfo(std::string_view text) : text_(text) {}
    virtual ~ErrorInfo() = default;

    // The output is cleared before the interface is checked, so a refused caller is left with
    // null. On success the added reference belongs to the caller.
    HRESULT queryInterface(const zcomIID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IErrorInfo) {
            addRef();
            *out = static_cast<zcomIErrorInfo*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT getDescription(Zeltrova::u8string* text) override {
        if (!text) return E_POINTER;
        *text = text_;
        return S_OK;
    }

private:
    Zeltrova::u8string text_;
};

// The error of the last failing call on this thread.
thread_local ReferencedPtr<zcomIErrorInfo> currentError;

}  // namespace

// Replaces an error nobody has fetched yet. Passing null leaves nothing pending, and the next
// zcomGetErrorInfo returns S_FALSE.
HRESULT zcomSetErrorInfo(zcomIErrorInfo* info) {
    currentError = info;
    return S_OK;
}

// S_FALSE with a null output means that no error is pending, which callers must tell apart from a
// failure.
HRESULT zcomGetErrorInfo(zcomIErrorInfo** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!currentError) return S_FALSE;
    // The caller takes over the thread's reference.
    ReferencedPtr<zcomIErrorInfo> taken = std::move(currentError);
    // The local pointer gives up its reference on return, so the caller's own must be added first
    // or the object could be gone before it is used.
    taken->addRef();
    *out = taken.get();
    return S_OK;
}

// Only makes the object; it becomes the thread's error when passed to zcomSetErrorInfo.
HRESULT zcomCreateErrorInfo(std::string_view description, zcomIErrorInfo** out) {
    if (!out) return E_POINTER;
    zcomIErrorInfo* info = new qmbase::ReferencedImplMT<ErrorInfo>(description);
    // This reference is the caller's, who has to release it.
    info->addRef();
    *out = info;
    return S_OK;
}
