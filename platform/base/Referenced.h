// Intrusive reference counting: counted objects delete themselves when their last reference goes.
#pragma once

#include <cstdint>
#include <utility>

#include "ThreadMutex.h"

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

// Count under the object's own mutex: safe across threads. The mutex is not held while the object dies.
template <class T>
class ReferencedImplMT : public T {
public:
    using T::T;
    void addRef() override {
        ThreadMutexGuard guard(mutex_);
        ++count_;
    }
    void release() override {
        ThreadMutexGuard guard(mutex_);
        if (--count_ == 0) {
            guard.release();
            delete this;
        }
    }

private:
    int32_t count_ = 0;
    ThreadMutex mutex_;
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
