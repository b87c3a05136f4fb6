#pragma once

// Failing allocations and thread starts on request, for the export guard
// tests. fault_injection.cpp replaces operator new and pthread_create for the
// whole process, so each program that links it is an executable of its own.

namespace fault {

enum class kind { allocation, thread_start };

// From now on the operation of this kind with this number (from 0, counted
// from the arming) and every one after it fail, on the arming thread only:
// the library's calls run there, the simulated devices elsewhere.
void arm(kind what, long failing_from);
void disarm();
// How many operations were refused since the arming.
long refused();

} // namespace fault
