// The content pipeline as the tracer holds it: the content processor (processor.h) and the
// asynchronous sanitise queue with its tasks and lane settings, each a slot a tracer may carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/conventions/conventions.h"
#include "unified-tracing/sdk/otel/otel.h"
#include "unified-tracing/sdk/pipeline/processor.h"

namespace unified_tracing::sdk::pipeline {

enum class Lane : int { Fast = 0, Slow = 1 };

struct LaneConfig {
  int Workers = 0;
  int64_t ByteBudget = 0;  // bytes the lane's queued and running tasks may hold together
  int MaxTaskBytes = 0;    // the largest task the lane accepts
  int QueueDepth = 0;
};

// PlaceholderValue replaces content the queue could not take.
inline constexpr std::string_view PlaceholderValue = "[redacted: sanitizer overloaded]";

struct AsyncSanitizeConfig {
  bool Enabled = false;
  LaneConfig FastLane;
  LaneConfig SlowLane;
  std::function<otel::Attribute(const std::string& key)> PlaceholderFactory;

  // Placeholder is the attribute that stands for the key's content: the factory's, else the key
  // with PlaceholderValue.
  otel::Attribute Placeholder(const std::string& key) const;
};

// DefaultAsyncSanitizeConfig is what a tracer's own queue runs with: fast lane 4 workers, 16 MiB,
// tasks up to 256 KiB, 2,048 slots; slow lane 2 workers, 64 MiB, tasks up to 4 MiB, 512 slots.
AsyncSanitizeConfig DefaultAsyncSanitizeConfig();

// SanitizeTask is one deferred content attribute on its way through the queue.
struct SanitizeTask {
  pipeline::Lane Lane = Lane::Fast;
  std::string Key;
  std::string UserID;
  std::string RawValue;  // a plain value
  pipeline::Stage Stage = StageNone;
  base::Time EndTime{};               // the span's end time; carried, not read by the queue
  conventions::InputMessages InputMsgs;  // non-empty for a message-list task
  TrimContextPtr TrimCtx;
  // Apply receives the resulting attributes (the span's callback); called once per accepted task.
  std::function<void(std::vector<otel::Attribute>)> Apply;

  void SetBudgetBytes(int64_t n) { sizeSummit_ = n; }
  int64_t BudgetBytes() const { return sizeSummit_; }

 private:
  int64_t sizeSummit_ = 0;
};

// The refusals of Submit.
extern const base::Error ErrQueueStopped;    // "async queue: stopped"
extern const base::Error ErrLaneAtCapacity;  // "async queue: lane at capacity"

// QueueStats are the queue's counters, each read on its own.
struct QueueStats {
  uint64_t Submitted = 0;
  uint64_t FastCompleted = 0;
  uint64_t SlowCompleted = 0;
  uint64_t FastDropped = 0;
  uint64_t SlowDropped = 0;
  int64_t FastInFlight = 0;
  int64_t SlowInFlight = 0;
  uint64_t FastDroppedBudget = 0;
  uint64_t FastDroppedQueue = 0;
  uint64_t FastDroppedSize = 0;
  uint64_t SlowDroppedBudget = 0;
  uint64_t SlowDroppedQueue = 0;
  uint64_t SlowDroppedSize = 0;
  // String: "submitted=%d fast={completed=%d dropped=%d inFlight=%d} slow={...}".
  std::string String() const;
};

// AsyncQueue encodes deferred content on worker lanes. Submit never blocks: it accepts the task
// (taking it over) or refuses it at once (the caller keeps it).
class AsyncQueue {
 public:
  virtual ~AsyncQueue() = default;
  virtual base::Error Submit(std::unique_ptr<SanitizeTask>& task) = 0;
  // AcquireTask takes a task from the pool; ReleaseTask clears one and gives it back.
  virtual std::unique_ptr<SanitizeTask> AcquireTask() = 0;
  virtual void ReleaseTask(std::unique_ptr<SanitizeTask> task) = 0;
  virtual AsyncSanitizeConfig Config() const = 0;
  // Shutdown refuses new tasks, lets the workers finish what is queued and waits for them to end,
  // or for ctx (its error). A later call waits again.
  virtual base::Error Shutdown(const base::Context&) { return {}; }
  // Drain waits until every task accepted before the call was processed (its span delivered), or
  // for ctx (its error); the queue stays open.
  virtual base::Error Drain(const base::Context&) { return {}; }
  virtual QueueStats Stats() const { return {}; }
};
using AsyncQueuePtr = std::shared_ptr<AsyncQueue>;

// NewAsyncQueue is the worker queue over a processor: none when the configuration is disabled. Its
// workers start with the first task it accepts, so that a queue that is never used starts no
// thread; the queue owns them and joins them when it goes.
AsyncQueuePtr NewAsyncQueue(const ProcessorPtr& processor, const AsyncSanitizeConfig& cfg);

}  // namespace unified_tracing::sdk::pipeline
