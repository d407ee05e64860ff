// Returning freed heap memory to the system.
//
// glibc keeps what a program frees for its next allocations; free pages in
// the middle of its heap stay resident until malloc_trim hands them back. A
// controller's work is bursty (decoding a list, one reconcile's desired
// objects), so after each burst the process would stay at the burst's peak.
// Handing pages back has a price, though: the walk over the heap, and the
// page faults of the next burst that takes them again. So after work that
// repeats (reconciles) the pages go back at most once a second, not after
// every pass.
#pragma once

#include <chrono>
#include <cstdint>

namespace ctrl {

// Hands free heap pages back to the system now, where the C library can
// (glibc); does nothing elsewhere, and in sanitizer builds, whose allocator
// is not the C library's. Costs a walk over the heap's free chunks:
// call it after a burst of work, not per allocation.
void ReleaseFreedMemory();

// Asks for ReleaseFreedMemory within `delay`, on a thread of its own that
// the first use starts. Asks that come while a release is pending join it:
// a run of reconciles releases at most once per `delay`, and once more at
// most `delay` after its last ask. Thread-safe.
void ReleaseFreedMemorySoon(std::chrono::milliseconds delay = std::chrono::seconds(1));

// How many releases ReleaseFreedMemorySoon has done so far.
uint64_t SoonReleases();

}  // namespace ctrl
