#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "base/signal.h"
#include "base/thread_name.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/pipeline/pipeline.h"

namespace unified_tracing::sdk::pipeline {

std::string QueueStats::String() const {
  return base::Sprintf("submitted=%d fast={completed=%d dropped=%d inFlight=%d} slow={completed=%d dropped=%d inFlight=%d}",
                       Submitted, FastCompleted, FastDropped, FastInFlight, SlowCompleted, SlowDropped, SlowInFlight);
}

namespace {

// queueLane is one lane: a bounded FIFO of tasks, its byte reservation and its counters.
struct queueLane {
  queueLane(LaneConfig c, std::string n) : config(c), name(std::move(n)) {}

  const LaneConfig config;
  const std::string name;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::unique_ptr<SanitizeTask>> tasks;
  bool closed = false;
  std::atomic<int64_t> inFlightBytes{0};
  std::atomic<uint64_t> droppedBudget{0}, droppedSize{0}, droppedQueue{0}, completed{0};

  // tryPush queues the task unless the lane is closed or full; it is taken over only on success.
  enum class pushed { ok, closed, full };
  pushed tryPush(std::unique_ptr<SanitizeTask>& task) {
    std::lock_guard l(mu);
    if (closed) return pushed::closed;
    if (static_cast<int64_t>(tasks.size()) >= config.QueueDepth) return pushed::full;
    tasks.push_back(std::move(task));
    ready.notify_one();
    return pushed::ok;
  }

  // pop waits for the oldest task; none once the lane is closed and drained.
  std::unique_ptr<SanitizeTask> pop() {
    std::unique_lock l(mu);
    ready.wait(l, [&] { return closed || !tasks.empty(); });
    if (tasks.empty()) return nullptr;
    auto t = std::move(tasks.front());
    tasks.pop_front();
    return t;
  }

  void close() {
    std::lock_guard l(mu);
    closed = true;
    ready.notify_all();
  }
};

class workerQueue final : public AsyncQueue {
 public:
  workerQueue(ProcessorPtr proc, AsyncSanitizeConfig cfg)
      : cfg_(std::move(cfg)), fast_(cfg_.FastLane, "fast"), slow_(cfg_.SlowLane, "slow"), proc_(std::move(proc)) {}

  ~workerQueue() override {
    closeLanes();
    workers_.clear();  // joins every worker once it has drained its lane
  }

  base::Error Submit(std::unique_ptr<SanitizeTask>& task) override {
    if (!task || stopping_.load()) return ErrQueueStopped;
    std::call_once(started_, [this] { start(); });
    queueLane& lane = task->Lane == Lane::Slow ? slow_ : fast_;
    const int64_t size = !task->InputMsgs.empty() ? EstimateInputMsgsBytes(task->InputMsgs)
                                                  : static_cast<int64_t>(task->RawValue.size());
    task->SetBudgetBytes(size);
    if (size > lane.config.MaxTaskBytes) {
      lane.droppedSize.fetch_add(1);
      return ErrLaneAtCapacity;
    }
    int64_t held = lane.inFlightBytes.load();
    do {
      if (held + size > lane.config.ByteBudget) {
        lane.droppedBudget.fetch_add(1);
        return ErrLaneAtCapacity;
      }
    } while (!lane.inFlightBytes.compare_exchange_weak(held, held + size));
    switch (lane.tryPush(task)) {
      case queueLane::pushed::ok:
        submitted_.fetch_add(1);
        return {};
      case queueLane::pushed::closed:
        lane.inFlightBytes.fetch_sub(size);
        return ErrQueueStopped;
      case queueLane::pushed::full:
        break;
    }
    lane.inFlightBytes.fetch_sub(size);
    lane.droppedQueue.fetch_add(1);
    return ErrLaneAtCapacity;
  }

  std::unique_ptr<SanitizeTask> AcquireTask() override {
    std::lock_guard l(poolMu_);
    if (pool_.empty()) return std::make_unique<SanitizeTask>();
    auto t = std::move(pool_.back());
    pool_.pop_back();
    return t;
  }

  void ReleaseTask(std::unique_ptr<SanitizeTask> task) override {
    if (!task) return;
    task->Apply = nullptr;
    task->Key.clear();
    task->UserID.clear();
    task->RawValue.clear();
    task->InputMsgs.clear();
    task->TrimCtx.reset();
    std::lock_guard l(poolMu_);
    pool_.push_back(std::move(task));
  }

  AsyncSanitizeConfig Config() const override { return cfg_; }

  base::Error Shutdown(const base::Context& ctx) override {
    closeLanes();
    std::call_once(started_, [this] { done_.Fire(); });  // never used: no worker to wait for
    base::Signal either;
    base::Subscription onDone = done_.OnFire([either] { either.Fire(); });
    base::Subscription onCtx = ctx.Done().OnFire([either] { either.Fire(); });
    either.Wait();
    if (done_.Fired()) return {};
    return ctx.Err();
  }

  base::Error Drain(const base::Context& ctx) override {
    const uint64_t accepted = submitted_.load();
    // Subscribed before the lock is taken, and so let go after it is given back: the callback
    // takes the lock too.
    base::Subscription onCtx = ctx.Done().OnFire([this] {
      std::lock_guard g(drainMu_);
      drained_.notify_all();
    });
    std::unique_lock l(drainMu_);
    drained_.wait(l, [&] { return processed() >= accepted || ctx.Err(); });
    return processed() >= accepted ? base::Error{} : ctx.Err();
  }

  QueueStats Stats() const override {
    auto dropped = [](const queueLane& l) { return l.droppedBudget.load() + l.droppedQueue.load() + l.droppedSize.load(); };
    return {.Submitted = submitted_.load(),
            .FastCompleted = fast_.completed.load(),
            .SlowCompleted = slow_.completed.load(),
            .FastDropped = dropped(fast_),
            .SlowDropped = dropped(slow_),
            .FastInFlight = fast_.inFlightBytes.load(),
            .SlowInFlight = slow_.inFlightBytes.load(),
            .FastDroppedBudget = fast_.droppedBudget.load(),
            .FastDroppedQueue = fast_.droppedQueue.load(),
            .FastDroppedSize = fast_.droppedSize.load(),
            .SlowDroppedBudget = slow_.droppedBudget.load(),
            .SlowDroppedQueue = slow_.droppedQueue.load(),
            .SlowDroppedSize = slow_.droppedSize.load()};
  }

 private:
  // start starts the workers, once, with the first task.
  void start() {
    live_.store(std::max(0, fast_.config.Workers) + std::max(0, slow_.config.Workers));
    if (live_.load() == 0) done_.Fire();
    for (queueLane* lane : {&fast_, &slow_}) {
      for (int i = 0; i < lane->config.Workers; ++i)
        workers_.emplace_back([this, lane] {
          base::SetThreadName("trace-queue");
          work(*lane);
        });
    }
  }

  uint64_t processed() const { return fast_.completed.load() + slow_.completed.load(); }

  void closeLanes() {
    // Stopping first: a Submit that saw the lanes open and pushes after the close is refused by
    // the lane itself.
    stopping_.store(true);
    fast_.close();
    slow_.close();
  }

  void work(queueLane& lane) {
    while (auto task = lane.pop()) {
      process(lane, *task);
      lane.inFlightBytes.fetch_sub(task->BudgetBytes());
      ReleaseTask(std::move(task));
      {
        std::lock_guard g(drainMu_);
        lane.completed.fetch_add(1);
      }
      drained_.notify_all();
    }
    if (live_.fetch_sub(1) == 1) done_.Fire();
  }

  // process encodes one task and delivers its attributes exactly once, also when the encoding
  // fails unexpectedly: then the placeholder goes in its place, so the span's end is not held.
  void process(queueLane&, SanitizeTask& task) {
    bool delivered = false;
    auto deliver = [&](std::vector<otel::Attribute> attrs) {
      delivered = true;
      if (task.Apply) task.Apply(std::move(attrs));
    };
    try {
      if (!task.InputMsgs.empty()) {
        auto attrs = EncodeInputMessages(proc_.get(), task.InputMsgs, task.UserID, task.Stage, task.TrimCtx.get());
        if (attrs) {
          deliver(std::move(*attrs));
        } else if (RegistryChatEncode(proc_.get(), task.TrimCtx.get())) {
          log::Warnf("async queue: registry EncodeInputMessages failed: %v", attrs.error());
          deliver({});
        } else {
          deliver({cfg_.Placeholder(task.Key)});
        }
      } else {
        deliver({encodeWithBudgetMeta(proc_.get(), task.Key, task.RawValue, task.UserID, task.Stage).Attr});
      }
    } catch (const std::exception& e) {
      recovered(task, delivered, e.what());
    } catch (...) {
      recovered(task, delivered, "unknown fault");
    }
  }

  void recovered(SanitizeTask& task, bool delivered, const std::string& what) {
    log::Warnf("async queue: worker panic recovered: %v", what);
    if (delivered || !task.Apply) return;
    try {
      task.Apply({cfg_.Placeholder(task.Key)});
    } catch (...) {
      log::Warnf("async queue: worker panic recovered: %v", std::string("placeholder delivery failed"));
    }
  }

  const AsyncSanitizeConfig cfg_;
  queueLane fast_;
  queueLane slow_;
  const ProcessorPtr proc_;
  std::mutex poolMu_;
  std::vector<std::unique_ptr<SanitizeTask>> pool_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> submitted_{0};
  std::atomic<int> live_{0};
  std::once_flag started_;
  base::Signal done_;
  std::mutex drainMu_;  // completed counts change under it, so that Drain misses no change
  std::condition_variable drained_;
  std::vector<std::jthread> workers_;  // last: joined before the lanes they read go
};

}  // namespace

AsyncQueuePtr NewAsyncQueue(const ProcessorPtr& processor, const AsyncSanitizeConfig& cfg) {
  if (!cfg.Enabled) return nullptr;
  return std::make_shared<workerQueue>(processor, cfg);
}

}  // namespace unified_tracing::sdk::pipeline
