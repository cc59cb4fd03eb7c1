// The flush scheduler of the export client: one task that calls its flusher every interval plus a
// random jitter (0 to jitter inclusive, drawn anew each period). A long flush delays the next
// period; periods never overlap.
//
//   batch::Scheduler s(lifetime, {.Interval = 60s, .Jitter = 5s, .Flusher = &provider});
//   s.Start();
//   s.Stop();  // cancels a periodic flush in flight and waits for the task
#pragma once

#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace unified_tracing::sdk::client::batch {

class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual base::Error Flush(const base::Context& ctx) = 0;
};

struct SchedulerOptions {
  base::Duration Interval{};
  base::Duration Jitter{};  // none when zero or less
  batch::Flusher* Flusher = nullptr;
  const base::Clock* Clock = nullptr;  // the real clock when null
};

class Scheduler {
 public:
  // The loop runs under lifetime (the owner's): it ends when lifetime ends or at Stop.
  Scheduler(base::Context lifetime, SchedulerOptions opts);
  ~Scheduler() { Stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Start starts the loop; nothing when it runs.
  void Start();
  // Stop ends the loop and waits for it; a stopped scheduler returns at once.
  void Stop();
  // NextPeriod is the length of the coming period.
  base::Duration NextPeriod();

 private:
  void loop(base::Context ctx);

  const base::Context lifetime_;
  const SchedulerOptions opts_;
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::jthread task_;
  std::mutex rngMu_;
  std::mt19937_64 rng_;
};

}  // namespace unified_tracing::sdk::client::batch
