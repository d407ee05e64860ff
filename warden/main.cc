// policy-warden: the operator that keeps OPA Gatekeeper installed, tuned and
// enabled while the platform's OpaPolicy objects exist. Reads the command
// line and runs until SIGINT or SIGTERM (warden/startup.h).
#include <cstdlib>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "kube/flags/flags.h"
#include "warden/startup.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // glibc raises its mmap threshold to the size of each large block freed, up
  // to 32 MB, after which buffers of list pages and watch events come from
  // the heap and leave it fragmented once freed. Fixing the threshold at its
  // default keeps blocks of 128 KB and more mapped and returned when freed:
  // about 0.8 MB less resident after the caches fill.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Four heaps for all threads. glibc gives threads heaps of their own (up to
  // eight per core) so that allocating threads do not wait for each other;
  // here each informer thread would keep a heap whose free space, left by
  // decoding its lists and events, no other thread can use: 0.8 MB with
  // 300 definitions, 2,000 namespaces and 500 policies. One heap is too few,
  // though: at start every cache lists and opens its connection at once, and
  // with a single heap lock the threads spent more CPU waiting for it (futex
  // sleeps and wake-ups) than on their work: 150 ms to caches synced on a
  // real API server against 85 ms with four heaps, for 0.3 MB more resident.
  mallopt(M_ARENA_MAX, 4);
#endif
  warden::Options options;
  warden::DefineFlags(kube::flags::CommandLine(), &options);
  // Help ends the process with 0, a malformed command line with 2.
  kube::flags::ParseCommandLine(argc, argv);
  return warden::Run(options);
}
