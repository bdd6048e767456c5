// The least of XPCOM that the client modules use: result codes, interface ids, the counted base interface and
// a small owning pointer. There is no component manager: objects are made by their owners and handed over.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

using nsresult = uint32_t;

constexpr nsresult NS_OK = 0;
constexpr nsresult NS_ERROR_NOT_IMPLEMENTED = 0x80004001;
constexpr nsresult NS_NOINTERFACE = 0x80004002;
constexpr nsresult NS_ERROR_NULL_POINTER = 0x80004003;
constexpr nsresult NS_ERROR_FAILURE = 0x80004005;
constexpr nsresult NS_ERROR_OUT_OF_MEMORY = 0x8007000E;
constexpr nsresult NS_ERROR_INVALID_ARG = 0x80070057;

// A result is a failure when its top bit is set (a negative value as a signed number).
constexpr bool NS_FAILED(nsresult rv) { return (rv & 0x80000000u) != 0; }
constexpr bool NS_SUCCEEDED(nsresult rv) { return !NS_FAILED(rv); }

struct nsID {
    uint32_t m0 = 0;
    uint16_t m1 = 0, m2 = 0;
    uint8_t m3[8] = {};

    bool Equals(const nsID& other) const;
    bool operator==(const nsID& other) const { return Equals(other); }
    // Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional); false when malformed.
    bool Parse(std::string_view text);
    // The braced lower-case form.
    std::string ToString() const;
    // The id of a well-formed text; an all-zero id otherwise.
    static nsID FromString(std::string_view text);
};

using nsIID = nsID;

// The interface id of T, which declares a static GetIID().
#define NS_GET_IID(T) (T::GetIID())

class nsISupports {
public:
    static const nsIID& GetIID();

    // Stores this object, with a reference added, in *result when it offers iid; else NS_NOINTERFACE and null.
    virtual nsresult QueryInterface(const nsIID& iid, void** result) = 0;
    // Adds a reference; answers the new count.
    virtual uint32_t AddRef() = 0;
    // Drops a reference, deleting the object at zero; answers the new count.
    virtual uint32_t Release() = 0;

protected:
    virtual ~nsISupports() = default;
};

// Holds one reference to a T, or nothing.
template <class T>
class nsCOMPtr {
public:
    nsCOMPtr() = default;
    nsCOMPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    nsCOMPtr(const nsCOMPtr& other) : nsCOMPtr(other.p_) {}
    nsCOMPtr(nsCOMPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~nsCOMPtr() { reset(); }

    nsCOMPtr& operator=(T* p) {
        if (p) p->AddRef();
        T* old = std::exchange(p_, p);
        if (old) old->Release();
        return *this;
    }
    nsCOMPtr& operator=(const nsCOMPtr& other) { return *this = other.p_; }
    nsCOMPtr& operator=(nsCOMPtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            if (old) old->Release();
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    // Address for an out argument that hands over one reference; what was held is dropped first.
    T** StartAssignment() {
        reset();
        return &p_;
    }
    // Gives up the held reference to the caller.
    T* forget() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// Out-argument adaptor: getter_AddRefs(ptr) hands the callee a place that ptr then owns.
template <class T>
T** getter_AddRefs(nsCOMPtr<T>& ptr) {
    return ptr.StartAssignment();
}

// Asks object for interface T; null when it does not offer it (or object is null).
template <class T>
nsCOMPtr<T> do_QueryInterface(nsISupports* object, nsresult* rv = nullptr) {
    nsCOMPtr<T> out;
    nsresult result = NS_ERROR_NULL_POINTER;
    if (object) result = object->QueryInterface(NS_GET_IID(T), reinterpret_cast<void**>(out.StartAssignment()));
    if (rv) *rv = result;
    return out;
}
