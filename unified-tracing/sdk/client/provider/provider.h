// The export provider: the engine behind the client tracer. It caches every ended span's record
// and uploads the cache in one sealed batch: every flush interval (plus jitter) from its scheduler,
// as soon as the cached bytes reach the size trigger, and on demand (the final flushes at logout
// and exit). A batch the collector finds too large is trimmed span by span; a batch that fails
// otherwise is spilled one sealed span per file by ordinary flushes (and posted again at the start
// of each) and dropped by final flushes. One flush runs at a time.
//
//   auto p = provider::New(lifetime, cfg);
//   (*p)->Start();
//   (*p)->Enqueue(record);
//   (*p)->FlushFinalBlocking(ctx);
//   (*p)->Shutdown(ctx);
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/client/batch/batch.h"
#include "unified-tracing/sdk/client/config/config.h"
#include "unified-tracing/sdk/client/httpx/httpx.h"
#include "unified-tracing/sdk/client/otlp/otlp.h"
#include "unified-tracing/sdk/client/queue/queue.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::client::provider {

// transportSealer seals one packed payload for the collector.
class transportSealer {
 public:
  virtual ~transportSealer() = default;
  virtual base::Result<std::string> Seal(std::string_view plaintext) const = 0;
};

namespace internal {

struct sealerChoice {
  std::shared_ptr<const transportSealer> Sealer;
  std::string TracingSource;  // "client" for the envelope, "clientv2" for the built-in key
};
// newTransportSealer: the envelope when the configuration has a PEM key, else the built-in key.
base::Result<sealerChoice> newTransportSealer(const config::ClientConfig& cfg);

struct flushOptions {
  bool retry = false;
  bool spill = false;
  bool disk = false;
  bool final = false;
  friend bool operator==(const flushOptions&, const flushOptions&) = default;
};
inline constexpr flushOptions periodicFlushOptions{
    .retry = true, .spill = true, .disk = true, .final = false};
inline constexpr flushOptions finalFlushOptions{.final = true};

}  // namespace internal

class Provider final : public batch::Flusher, public std::enable_shared_from_this<Provider> {
 public:
  struct token {};
  Provider(token, base::Context lifetime, config::ClientConfig cfg);
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  queue::SpanCache& Cache() { return cache_; }
  const queue::FileSpill& Spill() const { return *spill_; }
  const std::string& TracingSource() const { return transport_->TracingSource(); }

  // Start starts the scheduler.
  void Start();
  // Enqueue caches the record; at the size trigger it starts a flush in the background. It never
  // waits for a flush.
  void Enqueue(queue::EncodedSpanRecord record);
  // Flush is an ordinary flush; nil at once when another flush runs.
  base::Error Flush(const base::Context& ctx) override;
  // FlushFinal is a final flush; nil at once (and a logged skip) when another flush runs.
  base::Error FlushFinal(const base::Context& ctx);
  // FlushFinalBlocking waits for a running flush, then runs a final flush.
  base::Error FlushFinalBlocking(const base::Context& ctx);
  // Shutdown stops the scheduler and leaves a final flush running in the background.
  base::Error Shutdown(const base::Context& ctx);

 private:
  friend base::Result<std::shared_ptr<Provider>> New(const base::Context& lifetime, config::ClientConfig cfg);

  // One flush at a time; a gate rather than a mutex, since a size-triggered flush is admitted on
  // the enqueuing task and runs on another.
  bool tryBeginFlush();
  void beginFlush();
  void endFlush();
  base::Error tryFlush(const base::Context& ctx, internal::flushOptions opts);
  base::Error flushLocked(const base::Context& ctx, internal::flushOptions opts);
  base::Error memoryFlush(const base::Context& ctx, internal::flushOptions opts);
  base::Error diskFlush(const base::Context& ctx, bool retry);
  httpx::Result post(const base::Context& ctx, std::string_view payload, const std::string& requestID,
                     int& attempt, bool retry);
  void spillOrDrop(const std::vector<queue::EncodedSpanRecord>& records);
  void dropBatch();
  // goBackground runs fn on a task of its own, joined by the destructor.
  void goBackground(std::function<void()> fn);

  const base::Context lifetime_;
  config::ClientConfig cfg_;
  const base::Clock* clock_;
  queue::SpanCache cache_;
  queue::FileSpillPtr spill_;
  std::shared_ptr<const transportSealer> sealer_;
  otlp::Packer packer_;
  httpx::TransportPtr transport_;
  std::unique_ptr<batch::Scheduler> sched_;
  log::LoggerPtr log_;

  std::mutex flushMu_;
  std::condition_variable flushCv_;
  bool flushing_ = false;

  struct backgroundTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex tasksMu_;
  std::vector<backgroundTask> tasks_;
};
using ProviderPtr = std::shared_ptr<Provider>;

// New builds the provider (its sealer, spill directory, transport and scheduler) without starting
// the scheduler; its background tasks run under lifetime, the owner's.
base::Result<ProviderPtr> New(const base::Context& lifetime, config::ClientConfig cfg);

}  // namespace unified_tracing::sdk::client::provider
