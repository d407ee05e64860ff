/*
 * Builds a manager's shared parts in New, then runs the cache and the added runnables in Start
 * until the context is done or one of them fails. Runnables added early wait in runnables_, and
 * Start launches them once the cache has synced; later ones go straight onto the current run. Two
 * locks divide the state: mu_ guards the manager's own fields, and the run's mu guards its
 * threads, count and errors. Shutdown goes from the runnables to the cache, because running work
 * may still read from it.
 */
#include "ctrl/manager/manager.h"

#include <condition_variable>
#include <thread>

#include "ctrl/cache/informer_cache.h"
#include "ctrl/client/delegating_client.h"
#include "ctrl/log.h"
#include "ctrl/metrics/metrics.h"
#include "kube/core/duration.h"
#include "kube/core/format.h"
#include "kube/discovery/discovery_client.h"
#include "kube/rest/request_metrics.h"
#include "kube/rest/rest_client.h"

namespace ctrl {

// The state of one run, shared by Start, Add and the runnables' threads. Each thread holds a
// shared_ptr to it, so it outlives Start when threads are left behind after the grace period. mu
// guards the error, the count, the flag and the thread list.
struct Manager::Run {
  std::mutex mu;
  std::condition_variable cv;
  Context ctx;  // the runnables' context
  CancelFunc cancel;
  kube::Error first_error;
  int running = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
};

kube::Result<std::shared_ptr<Manager>> Manager::New(const kube::RestConfig& config, ManagerOptions options) {
  if (options.leader_election) {
    if (options.leader_election_id.empty()) return kube::Error::New("LeaderElectionID must be configured");
    return kube::Error::New("leader election is not supported");
  }

  // Not make_shared, which cannot reach the private constructor.
  std::shared_ptr<Manager> m(new Manager());
  m->config_ = config;
  m->log_ = options.logger ? *options.logger : Log();

  kube::SetRequestMetrics(metrics::RestClientMetrics());
  // Has to exist before the REST client, which takes it. If a later step fails, dropping the
  // manager cancels it through the destructor.
  std::tie(m->stop_, m->cancel_stop_) = Context::WithCancel(Context::Background());
  auto rest = kube::RestClient::New(config, m->stop_);
  if (!rest.ok()) return kube::Errorf("creating the REST client: %w", rest.error());
  m->liveness_ = std::make_shared<Liveness>(options.liveness);
  // The weak pointer keeps the callback from prolonging the client's life; once the client is
  // gone, the answer is the clock's zero time.
  m->liveness_->SetServerAnswers([client = std::weak_ptr<kube::RestClient>(*rest)] {
    auto c = client.lock();
    return c ? c->LastServedAnswer() : Liveness::Clock::time_point{};
  });
  m->mapper_ = options.mapper;
  if (!m->mapper_) {
    auto mapper = kube::DiscoveryRESTMapper::New(std::make_shared<kube::DiscoveryClient>(*rest));
    if (!mapper.ok()) return mapper.error();
    m->mapper_ = *mapper;
  }
  m->scheme_ = options.scheme;
  if (!m->scheme_) {
    auto scheme = std::make_shared<kube::Scheme>();
    kube::Error err = kube::AddBuiltinKindsToScheme(*scheme);
    if (err) return err;
    m->scheme_ = scheme;
  }
  m->direct_ = std::make_shared<kube::DirectClient>(*rest, m->mapper_);

  Connection connection{config, m->direct_, m->direct_};
  CacheOptions cache_options;
  cache_options.scheme = m->scheme_;
  cache_options.mapper = m->mapper_;
  cache_options.resync = options.sync_period;
  cache_options.namespace_ = options.namespace_;
  cache_options.backoff = options.backoff;
  cache_options.dispatcher = std::make_shared<EventDispatcher>(m->liveness_);
  cache_options.liveness = m->liveness_;
  NewCacheFunc new_cache = options.new_cache ? options.new_cache : NewCacheFunc(InformerCache::New);
  auto cache = new_cache(connection, cache_options);
  if (!cache.ok()) return cache.error();
  m->cache_ = *cache;

  m->client_ = std::make_shared<DelegatingClient>(m->cache_, m->direct_, m->stop_);
  // Moved last, since the steps above still read the options; Start takes its two time-outs from
  // options_.
  m->options_ = std::move(options);
  return m;
}

Manager::~Manager() {
  if (cancel_stop_) cancel_stop_();
}

bool Manager::ReserveControllerName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return controller_names_.insert(name).second;
}

// The count goes up before the thread exists, so Start's wait cannot miss a runnable that was
// launched but has not begun. Only the first error is kept: if one runnable fails and a second
// then returns an error because it was cancelled, the first one's is reported. A runnable that
// returns without error leaves the others running.
void Manager::LaunchLocked(const std::shared_ptr<Run>& run, std::shared_ptr<Runnable> runnable) {
  ++run->running;
  run->threads.emplace_back([run, runnable = std::move(runnable)] {
    kube::Error err = runnable->Start(run->ctx);
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (err && !run->first_error) {
        run->first_error = err;
        failed = true;
      }
      --run->running;
    }
    run->cv.notify_all();
    if (failed) run->cancel();  // one failure stops the others
  });
}

kube::Error Manager::Add(std::shared_ptr<Runnable> runnable) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return kube::Error::New("cannot add a runnable: the manager has stopped");
    // run_ is set only after the cache has synced, so a runnable added during the sync is queued
    // too.
    if (!run_) {
      runnables_.push_back(std::move(runnable));
      return kube::Error();
    }
    run = run_;
  }
  std::lock_guard<std::mutex> lock(run->mu);
  // Start sets stopping under this same lock before it takes the thread list, so no thread can
  // join the list afterwards.
  if (run->stopping) return kube::Error::New("cannot add a runnable: the manager is stopping");
  LaunchLocked(run, std::move(runnable));
  return kube::Error();
}

kube::Error Manager::Start(const Context& ctx) {
  auto run = std::make_shared<Run>();
  std::tie(run->ctx, run->cancel) = Context::WithCancel(ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return kube::Error::New("manager already started");
    started_ = true;
  }

  // Stopping abandons the requests in flight, and so ends the client's
  // waits for informers to sync: their lists fail from now on.
  CallbackHandle cancel_requests = run->ctx.OnDone([this] { cancel_stop_(); });

  // The cache runs on its own context: it stops only after the runnables.
  auto [cache_ctx, cancel_cache] = Context::WithCancel(Context::Background());
  kube::Error cache_error;
  // The thread refers to Start's locals, so each path out from here must go through stop_cache,
  // which joins it. The error is stored before the cancel, so whoever the cancel wakes finds it.
  std::thread cache_thread([&, cache_ctx = cache_ctx] {
    kube::Error err = cache_->Start(cache_ctx);
    if (err) {
      {
        std::lock_guard<std::mutex> lock(run->mu);
        cache_error = err;
      }
      run->cancel();
    }
  });
  auto stop_cache = [&] {
    cancel_stop_();
    cancel_cache();
    cache_thread.join();
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  };

  bool synced;
  {
    // Derived from the run's context, so the wait ends on the time-out, on the caller's stop or on
    // a cache failure.
    auto [sync_ctx, cancel_sync] = Context::WithTimeout(run->ctx, options_.cache_sync_timeout);
    synced = cache_->WaitForCacheSync(sync_ctx);
    cancel_sync();
  }
  if (!synced) {
    kube::Error err;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      err = cache_error;
    }
    // The cache's own error wins. If the caller's context is done, this is an ordinary stop and no
    // error is returned. It tests ctx, not run->ctx, which a cache failure cancels too.
    if (!err && !ctx.Done()) {
      err = kube::Errorf("failed to wait for caches to sync: %w",
                         kube::Error::New("timed out waiting for cache to be synced"));
    }
    run->cancel();
    stop_cache();
    return err;
  }

  {
    // Publishing run_ and draining the queue under one lock means a concurrent Add is either
    // launched here or launches its runnable itself, never both or neither.
    std::lock_guard<std::mutex> lock(mu_);
    run_ = run;
    std::lock_guard<std::mutex> run_lock(run->mu);
    for (auto& r : runnables_) LaunchLocked(run, r);
    runnables_.clear();
  }

  run->ctx.Wait();

  // Stop the runnables first, letting running work finish, then the cache.
  run->cancel();
  kube::Error err;
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(run->mu);
    run->stopping = true;
    // The wait releases the lock, which the ending threads need to lower the count.
    bool ended = run->cv.wait_for(lock, options_.graceful_shutdown_timeout, [&] { return run->running == 0; });
    err = run->first_error ? run->first_error : cache_error;
    if (!ended && !err) {
      err = kube::Errorf("failed waiting for all runnables to end within grace period of %s: %w",
                         kube::FormatDuration(options_.graceful_shutdown_timeout), ErrDeadlineExceeded());
    }
    // Taken out of the run because destroying a std::thread that is still joinable terminates the
    // process.
    threads.swap(run->threads);
    if (!ended) {
      // Runnables still running keep what they use alive through `run`;
      // they are left to end on their own.
      for (std::thread& t : threads) t.detach();
      threads.clear();
    }
  }
  for (std::thread& t : threads) t.join();
  stop_cache();
  return err;
}

}  // namespace ctrl
