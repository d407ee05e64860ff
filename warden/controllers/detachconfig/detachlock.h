// DetachLock: the one piece of state the Gatekeeper controller and the detach
// controller share. It carries two facts: whether a detach of the cluster has
// been requested (the lock is set), and how many Gatekeeper reconciles are
// running. Once set, the Gatekeeper controller starts no new reconcile, and
// the detach controller waits until the running ones have finished
// (HasSynced) before it lets go of the Gatekeeper objects.
//
// States: open (not set; the count rises and falls), draining (set, count
// above 0), synced (set, count 0). Nothing in the operator clears a set lock,
// so it stays set until the process ends.
//
// Thread-safe: a reader-writer mutex of the record's own guards both fields;
// every operation holds it only for the few instructions that touch them and
// never calls out while holding it. One lock exists per process, created
// unset at start-up and shared by reference; it is neither copied nor moved.
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace warden::detachconfig {

class DetachLock {
 public:
  DetachLock() = default;
  DetachLock(const DetachLock&) = delete;
  DetachLock& operator=(const DetachLock&) = delete;

  // Marks the detach as requested. Setting a set lock changes nothing.
  void Set();
  // Clears the request and the count (no caller in the operator).
  void Reset();
  // True once a detach has been requested.
  bool IsLocked() const;
  // True exactly when a detach has been requested and no Gatekeeper
  // reconcile is counted; both fields are read under one hold of the mutex.
  // False on a fresh lock.
  bool HasSynced() const;
  void IncreaseRunCounter();
  void DecreaseRunCounter();

  // The test and the count of a starting Gatekeeper reconcile as one step:
  // under one hold of the write lock, answers false when the lock is set
  // (nothing counted), else counts the reconcile and answers true. A detach
  // that sees a count of zero after setting the lock can therefore not be
  // followed by a reconcile that passed the test before the lock was set.
  // Every true answer must be matched by one DecreaseRunCounter.
  bool TryIncreaseRunCounter();

  // The number of reconciles counted, for tests and diagnostics.
  int64_t Running() const;

 private:
  mutable std::shared_mutex mu_;
  bool isLocked = false;
  int64_t running = 0;
};

}  // namespace warden::detachconfig
