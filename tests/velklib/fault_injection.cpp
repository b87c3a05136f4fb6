#include "fault_injection.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<bool> armed{false};
std::atomic<fault::kind> armed_kind{fault::kind::allocation};
std::atomic<long> counted{0};
std::atomic<long> failing_from{0};
std::atomic<long> refused_count{0};
std::atomic<pthread_t> armed_thread{};

bool refuse(fault::kind what) {
    if (!armed.load() || armed_kind.load() != what ||
        !pthread_equal(pthread_self(), armed_thread.load()))
        return false;
    if (counted.fetch_add(1) < failing_from.load())
        return false;
    ++refused_count;
    return true;
}

} // namespace

namespace fault {

void arm(kind what, long from) {
    armed = false;
    armed_kind = what;
    counted = 0;
    failing_from = from;
    refused_count = 0;
    armed_thread = pthread_self();
    armed = true;
}

void disarm() {
    armed = false;
}

long refused() {
    return refused_count.load();
}

} // namespace fault

void* operator new(std::size_t size) {
    if (refuse(fault::kind::allocation))
        throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}

// Every form above allocates with malloc, so free is their match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

// A refused start fails as the system does when it is out of threads.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse(fault::kind::thread_start))
        return EAGAIN;
    return real(thread, attributes, routine, argument);
}
