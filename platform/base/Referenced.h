// Intrusive reference counting: counted objects delete themselves when their last reference goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace qmbase {

// The two counting operations; every derived class declares its own virtual destructor.
class ReferencedObject {
public:
    virtual void addRef() = 0;
    // Drops one reference; at zero the object deletes itself.
    virtual void release() = 0;

protected:
    ~ReferencedObject() = default;
};

// Plain count: for objects one thread at a time handles. A new object has count 0.
template <class T>
class ReferencedImpl : public T {
public:
    using T::T;
    void addRef() override { ++count_; }
    void release() override {
        if (--count_ == 0) delete this;
    }

private:
    int32_t count_ = 0;
};

// Atomic count: safe across threads. Of two threads that drop the last two references at once, exactly one
// sees zero and deletes the object; the other has finished with it by then.
template <class T>
class ReferencedImplMT : public T {
public:
    using T::T;
    void addRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        // Release ordering publishes this thread's writes to the object; the deleting thread acquires them.
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    std::atomic<int32_t> count_{0};
};

}  // namespace qmbase

// Holds one counted reference to a T, or nothing.
template <class T>
class ReferencedPtr {
public:
    ReferencedPtr() = default;
    ReferencedPtr(T* p) : p_(p) {
        if (p_) p_->addRef();
    }
    ReferencedPtr(const ReferencedPtr& other) : ReferencedPtr(other.p_) {}
    ReferencedPtr(ReferencedPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    template <class U>
    ReferencedPtr(const ReferencedPtr<U>& other) : ReferencedPtr(other.get()) {}
    ~ReferencedPtr() { reset(); }

    // Takes the new reference before dropping the old, so assigning the held object keeps it alive.
    ReferencedPtr& operator=(T* p) {
        if (p) p->addRef();
        T* old = std::exchange(p_, p);
        if (old) old->release();
        return *this;
    }
    ReferencedPtr& operator=(const ReferencedPtr& other) { return *this = other.p_; }
    ReferencedPtr& operator=(ReferencedPtr&& other) noexcept {
        if (this != &other) {
            T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
            if (old) old->release();
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Drops the held reference, if any.
    void reset() {
        if (T* old = std::exchange(p_, nullptr)) old->release();
    }

    // Address for an output argument: the callee stores an object carrying one reference, which this pointer
    // then owns. Whatever was held before is released first, so it is not leaked.
    T** getAssigmentAddress() {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};
