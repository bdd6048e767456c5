// The tagged automation value (empty, 32-bit integer, unsigned integer, truth value, text, object, array of
// values) and its n-dimensional array.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zcomUnknown.h"

class zcomSafeArray;

// A value with its type tag. Copies share arrays (which are immutable once placed in a variant) and hold their
// own reference to objects. Accessors of another type answer a zero value.
class zcomVariant {
public:
    zcomVariant() = default;

    static zcomVariant fromI4(int32_t value);
    static zcomVariant fromUInt(uint32_t value);
    static zcomVariant fromBool(bool value);
    static zcomVariant fromText(std::string_view utf8);
    // VT_DISPATCH; a null object gives a VT_DISPATCH holding null.
    static zcomVariant fromObject(zcomIDispatch* object);
    // VT_ARRAY | VT_VARIANT.
    static zcomVariant fromArray(std::shared_ptr<const zcomSafeArray> array);

    VARTYPE vt() const { return vt_; }
    int32_t lVal() const { return vt_ == VT_I4 ? static_cast<int32_t>(number_) : 0; }
    uint32_t uintVal() const { return vt_ == VT_UINT ? number_ : 0; }
    VARIANT_BOOL boolVal() const { return vt_ == VT_BOOL && number_ ? VARIANT_TRUE : VARIANT_FALSE; }
    // The text, UTF-8.
    const Zeltrova::u8string& bstrVal() const { return text_; }
    zcomIDispatch* pdispVal() const { return object_.get(); }
    const zcomSafeArray* parray() const { return array_.get(); }

    void clear() { *this = zcomVariant(); }
    // A short text for logs: "VT_I4:3", "VT_BSTR:\"abc\"", ...
    std::string describe() const;

private:
    VARTYPE vt_ = VT_EMPTY;
    uint32_t number_ = 0;
    Zeltrova::u8string text_;
    ReferencedPtr<zcomIDispatch> object_;
    std::shared_ptr<const zcomSafeArray> array_;
};

// An array of variants with per-dimension lower bounds. Dimensions are numbered from 1, and an element is
// addressed by one index per dimension, dimension 1 first.
class zcomSafeArray {
public:
    struct Bound {
        int32_t lower = 0;
        uint32_t count = 0;
    };

    // A new array of empty variants; at least one dimension.
    explicit zcomSafeArray(std::vector<Bound> bounds);

    unsigned getDim() const { return static_cast<unsigned>(bounds_.size()); }
    // DISP_E_BADINDEX when dim names no dimension.
    HRESULT getLBound(unsigned dim, int32_t* lower) const;
    // The last valid index (lower - 1 for an empty dimension); DISP_E_BADINDEX when dim names no dimension.
    HRESULT getUBound(unsigned dim, int32_t* upper) const;
    // indices holds getDim() values; DISP_E_BADINDEX when one is out of its bounds.
    HRESULT getElement(const int32_t* indices, zcomVariant* value) const;
    HRESULT putElement(const int32_t* indices, const zcomVariant& value);

private:
    bool offset(const int32_t* indices, size_t& at) const;

    std::vector<Bound> bounds_;
    std::vector<zcomVariant> elements_;
};

// The arguments of an invoke call, in reverse order: args[0] is the last argument.
struct zcomDispParams {
    std::vector<zcomVariant> args;
};
