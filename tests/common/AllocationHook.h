#pragma once

// The allocation hook of the settings tests (AllocationHook.cpp replaces
// operator new for the whole program): the largest allocation while
// recording, and an allocation that fails once the given number of others
// have been made.

#include <atomic>
#include <cstddef>

namespace allocation_hook {

extern std::atomic<bool> Recording;
extern std::atomic<size_t> Largest;
extern std::atomic<long> FailAfter;

} // namespace allocation_hook
