// Returning freed heap memory to the system.
//
// glibc keeps what a program frees for its next allocations; free pages in
// the middle of its heap stay resident until malloc_trim hands them back. A
// controller's work is bursty (decoding a list, one reconcile's desired
// objects), so after each burst the process would stay at the burst's peak.
#pragma once

namespace ctrl {

// Hands free heap pages back to the system where the C library can (glibc);
// does nothing elsewhere. Costs a walk over the heap's free chunks: call it
// after a burst of work, not per allocation.
void ReleaseFreedMemory();

}  // namespace ctrl
