// Runs an action when the scope ends unless dismissed: undoes partial work on early returns and exceptions alike.
#pragma once

#include <utility>

namespace zcore {

template <class F>
class ScopeGuard {
public:
    explicit ScopeGuard(F action) : action_(std::move(action)) {}
    ~ScopeGuard() {
        if (armed_) action_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    void dismiss() { armed_ = false; }

private:
    F action_;
    bool armed_ = true;
};

}  // namespace zcore
