// In a file of its own, so that the compiler never sees these beside the
// new and delete of the code under test.

#include "AllocationHook.h"

#include <cstdlib>
#include <new>

namespace allocation_hook {

std::atomic<bool> Recording{false};
std::atomic<size_t> Largest{0};
std::atomic<long> FailAfter{-1};

} // namespace allocation_hook

using namespace allocation_hook;

void* operator new(size_t Size) {
    if (Recording) {
        size_t Seen = Largest;
        while (Size > Seen && !Largest.compare_exchange_weak(Seen, Size)) {
        }
    }
    if (FailAfter >= 0 && FailAfter-- == 0)
        throw std::bad_alloc();
    if (void* P = std::malloc(Size ? Size : 1))
        return P;
    throw std::bad_alloc();
}

void operator delete(void* P) noexcept {
    std::free(P);
}

void operator delete(void* P, size_t) noexcept {
    std::free(P);
}
