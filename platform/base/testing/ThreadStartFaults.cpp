// Linked as an object of its own into each program that uses it, so that this pthread_create comes before the C
// library's (and a sanitizer's), which it calls for every start it lets through.
#include "ThreadStartFaults.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

enum class Mode { kNone, kAfter, kWhile };

struct Rule {
    Rule() {
        const char* text = std::getenv("ZELTROVA_THREAD_FAULTS");
        const std::string value = text ? text : "";
        if (value == "all") {
            mode = Mode::kAfter;
        } else if (value.rfind("after:", 0) == 0) {
            left = static_cast<unsigned>(std::strtoul(value.c_str() + 6, nullptr, 10));
            mode = Mode::kAfter;
        } else if (value.rfind("while:", 0) == 0) {
            path = value.substr(6);
            mode = Mode::kWhile;
        }
    }

    std::atomic<Mode> mode{Mode::kNone};
    std::atomic<unsigned> left{0};  // starts that still succeed, in kAfter
    std::string path;               // in kWhile, from the environment
    std::atomic<unsigned> attempts{0};
    std::atomic<unsigned> failed{0};
};

Rule& rule() {
    static Rule theRule;
    return theRule;
}

bool shouldFail() {
    Rule& r = rule();
    switch (r.mode.load()) {
        case Mode::kNone:
            return false;
        case Mode::kAfter: {
            unsigned left = r.left.load();
            while (left > 0 && !r.left.compare_exchange_weak(left, left - 1)) {
            }
            return left == 0;
        }
        case Mode::kWhile: {
            struct stat st;
            return ::lstat(r.path.c_str(), &st) == 0;
        }
    }
    return false;
}

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    ++rule().attempts;
    if (shouldFail()) {
        ++rule().failed;
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace zeltrova_test::thread_starts {

void failAll() { failAfter(0); }

void failAfter(unsigned n) {
    Rule& r = rule();
    r.left = n;
    r.mode = Mode::kAfter;
}

void succeed() { rule().mode = Mode::kNone; }

unsigned attempts() { return rule().attempts; }

unsigned failed() { return rule().failed; }

}  // namespace zeltrova_test::thread_starts
