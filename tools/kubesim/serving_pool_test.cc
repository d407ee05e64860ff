// The serving pool: every job gets a thread of its own while under the cap,
// so long-running jobs (watches) never hold up short ones.
#include "tools/kubesim/serving_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tools/kubesim/eventually.h"

namespace kubesim {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Jobs that block until released, counting how many run at once.
class Gate {
 public:
  // Waiting releases the mutex, so many blocked jobs can be counted in running_ together.
  std::function<void()> Job() {
    return [this] {
      std::unique_lock<std::mutex> l(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(l, [this] { return open_; });
      --running_;
      ++done_;
    };
  }
  // The gate stays open, so jobs that start later pass straight through.
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits for at least `n` jobs; the time limit turns a stuck pool into a failed check instead of
  // a hang.
  bool WaitRunning(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return running_ >= n; });
  }
  int running() {
    std::lock_guard<std::mutex> l(mu_);
    return running_;
  }
  int done() {
    std::lock_guard<std::mutex> l(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int running_ = 0;
  int done_ = 0;
};

TEST(ServingPoolTest, EveryJobRunsAtOnceUnderTheCap) {
  ServingPool pool(1000);
  Gate gate;
  // Far more blocked jobs than any fixed pool of the library's would run.
  for (int i = 0; i < 200; ++i) pool.enqueue(gate.Job());
  EXPECT_TRUE(gate.WaitRunning(200));
  std::atomic<bool> quick{false};
  // All 200 threads are blocked and none is idle, so this job can only run on a further thread.
  pool.enqueue([&] { quick = true; });
  EXPECT_TRUE(Eventually([&] { return quick.load(); }));
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return gate.done() == 200; }));
}

TEST(ServingPoolTest, JobsBeyondTheCapWaitForAFreeThread) {
  ServingPool pool(3);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.WaitRunning(3));
  EXPECT_EQ(pool.threads(), 3u);
  // WaitRunning would accept more than three, so the exact count is checked separately. The other
  // two jobs are still queued.
  EXPECT_EQ(gate.running(), 3);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return gate.done() == 5; }));
}

TEST(ServingPoolTest, IdleThreadsEndAndNewJobsStillRun) {
  ServingPool pool(10, 20ms);
  Gate gate;
  for (int i = 0; i < 4; ++i) pool.enqueue(gate.Job());
  ASSERT_TRUE(gate.WaitRunning(4));
  gate.Open();
  // With no thread left, the jobs below can only run if the pool starts new ones.
  ASSERT_TRUE(Eventually([&] { return pool.threads() == 0; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.enqueue([&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran.load() == 3; }));
}

TEST(ServingPoolTest, ShutdownRunsWhatIsQueuedAndJoins) {
  // Declared outside the block so that it outlives the pool whose jobs write to it.
  std::atomic<int> ran{0};
  {
    ServingPool pool(2);
    Gate gate;
    for (int i = 0; i < 2; ++i) pool.enqueue(gate.Job());
    ASSERT_TRUE(gate.WaitRunning(2));
    // Both threads are held at the gate, so these five are certain to be queued.
    for (int i = 0; i < 5; ++i) pool.enqueue([&] { ++ran; });
    // Must come before shutdown, which waits for the blocked threads to end.
    gate.Open();
    pool.shutdown();
    EXPECT_EQ(pool.threads(), 0u);
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace kubesim
