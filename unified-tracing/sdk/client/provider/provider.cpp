#include "unified-tracing/sdk/client/provider/provider.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "unified-tracing/sdk/client/envelope/envelope.h"
#include "unified-tracing/sdk/eciestext/eciestext.h"

namespace unified_tracing::sdk::client::provider {

namespace http = ::rer_over::pkg::httpclient;

namespace {

constexpr base::Duration kDefaultFlushInterval = std::chrono::seconds(60);
constexpr base::Duration kDefaultHTTPTimeout = std::chrono::seconds(15);
constexpr base::Duration kRetryStep = std::chrono::milliseconds(200);

class envelopeSealer final : public transportSealer {
 public:
  explicit envelopeSealer(envelope::CipherPtr c) : c_(std::move(c)) {}
  base::Result<std::string> Seal(std::string_view plaintext) const override { return c_->Seal(plaintext); }

 private:
  envelope::CipherPtr c_;
};

class eciesSealer final : public transportSealer {
 public:
  explicit eciesSealer(eciestext::ClientKey key) : key_(std::move(key)) {}
  base::Result<std::string> Seal(std::string_view plaintext) const override {
    return key_.SealBytes(plaintext, {});
  }

 private:
  eciestext::ClientKey key_;
};

std::string traceIDList(const std::vector<queue::EncodedSpanRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += ',';
    out += r.TraceIDHex + "/" + r.SpanIDHex;
  }
  return out;
}

}  // namespace

namespace internal {

base::Result<sealerChoice> newTransportSealer(const config::ClientConfig& cfg) {
  if (const std::string_view pem = base::TrimSpace(cfg.EnvelopePublicKeyPEM); !pem.empty()) {
    auto c = envelope::NewCipher(pem, cfg.EnvelopeIV);
    if (!c) return std::unexpected(base::Errorf("provider: envelope: %w", c.error()));
    return sealerChoice{std::make_shared<envelopeSealer>(std::move(*c)), "client"};
  }
  if (!base::TrimSpace(config::EciesServerPublicKeyHex).empty()) {
    auto bytes = config::EciesServerPublicKeyBytes(config::EciesServerPublicKeyHex);
    if (!bytes)
      return std::unexpected(base::Errorf("provider: built-in ecies public key: %w", bytes.error()));
    auto key = eciestext::ClientKeyFromPublic(*bytes);
    if (!key) return std::unexpected(base::Errorf("provider: built-in ecies public key: %w", key.error()));
    return sealerChoice{std::make_shared<eciesSealer>(std::move(*key)), "clientv2"};
  }
  return std::unexpected(base::New("provider: envelope keys or built-in ecies public key required"));
}

}  // namespace internal

Provider::Provider(token, base::Context lifetime, config::ClientConfig cfg)
    : lifetime_(std::move(lifetime)),
      cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? cfg_.Clock : &base::RealClock()),
      log_(cfg_.Logger ? cfg_.Logger : queue::DefaultLogger()) {}

Provider::~Provider() {
  if (sched_) sched_->Stop();
  std::vector<backgroundTask> tasks;
  {
    std::lock_guard l(tasksMu_);
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
}

base::Result<ProviderPtr> New(const base::Context& lifetime, config::ClientConfig cfg) {
  auto sealer = internal::newTransportSealer(cfg);
  if (!sealer) return std::unexpected(sealer.error());
  auto spill = queue::NewFileSpill(cfg.SpillDir, cfg.SpillMaxBytes, cfg.Clock);
  if (!spill) return std::unexpected(base::Errorf("provider: spill: %w", spill.error()));

  auto p = std::make_shared<Provider>(Provider::token{}, lifetime, std::move(cfg));
  p->spill_ = std::move(*spill);
  p->sealer_ = std::move(sealer->Sealer);
  const base::Duration timeout =
      p->cfg_.HTTPTimeout > base::Duration::zero() ? p->cfg_.HTTPTimeout : kDefaultHTTPTimeout;
  http::TransportPtr base =
      p->cfg_.Transport ? p->cfg_.Transport : http::NewPlatformTransport(http::ClientOptions{});
  auto client = http::NewClientWithTransport(std::move(base), false, nullptr, timeout, nullptr);
  if (!client) return std::unexpected(base::Errorf("provider: http client: %w", client.error()));
  p->transport_ = httpx::NewTransportForSource(p->cfg_.Endpoint, sealer->TracingSource, std::move(*client),
                                               p->cfg_.RequestModifier);
  p->spill_->SetLogger(p->log_);
  p->transport_->SetLogger(p->log_);
  p->sched_ = std::make_unique<batch::Scheduler>(
      lifetime, batch::SchedulerOptions{
                    .Interval = p->cfg_.FlushInterval > base::Duration::zero() ? p->cfg_.FlushInterval
                                                                               : kDefaultFlushInterval,
                    .Jitter = p->cfg_.FlushJitter,
                    .Flusher = p.get(),
                    .Clock = p->clock_,
                });
  return p;
}

void Provider::Start() {
  if (sched_) sched_->Start();
}

bool Provider::tryBeginFlush() {
  std::lock_guard l(flushMu_);
  if (flushing_) return false;
  flushing_ = true;
  return true;
}

void Provider::beginFlush() {
  std::unique_lock l(flushMu_);
  flushCv_.wait(l, [&] { return !flushing_; });
  flushing_ = true;
}

void Provider::endFlush() {
  {
    std::lock_guard l(flushMu_);
    flushing_ = false;
  }
  flushCv_.notify_all();
}

void Provider::goBackground(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(tasksMu_);
  std::erase_if(tasks_, [](const backgroundTask& t) { return t.done->load(); });  // joins the finished
  tasks_.push_back({done, std::jthread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    })});
}

void Provider::Enqueue(queue::EncodedSpanRecord record) {
  if (record.BytesCompressed <= 0) record.BytesCompressed = otlp::EstimateBytes(record);
  const int64_t total = cache_.Put(std::move(record));
  if (total < cfg_.SizeTriggerBytes) return;
  // Admitted here, so that the enqueue never waits and a busy provider starts no task.
  if (!tryBeginFlush()) {
    log_->Debug("provider: flush already in progress, skipping");
    return;
  }
  goBackground([this] {
    (void)flushLocked(lifetime_, internal::periodicFlushOptions);
    endFlush();
  });
}

base::Error Provider::tryFlush(const base::Context& ctx, internal::flushOptions opts) {
  if (!tryBeginFlush()) {
    if (opts == internal::finalFlushOptions) {
      log_->Warn(
          base::Sprintf("[TRACELOG] flush_final_skipped spans=%d", static_cast<int64_t>(cache_.Len())));
    } else {
      log_->Debug("provider: flush already in progress, skipping");
    }
    return {};
  }
  base::Error err = flushLocked(ctx, opts);
  endFlush();
  return err;
}

base::Error Provider::Flush(const base::Context& ctx) {
  return tryFlush(ctx, internal::periodicFlushOptions);
}

base::Error Provider::FlushFinal(const base::Context& ctx) {
  return tryFlush(ctx, internal::finalFlushOptions);
}

base::Error Provider::FlushFinalBlocking(const base::Context& ctx) {
  beginFlush();
  base::Error err = flushLocked(ctx, internal::finalFlushOptions);
  endFlush();
  return err;
}

base::Error Provider::Shutdown(const base::Context&) {
  if (sched_) sched_->Stop();
  // The last flush must not be cut short by the end of the owner's lifetime: each post is bounded
  // by the HTTP time-out.
  goBackground([this, ctx = base::WithoutCancel(lifetime_)] {
    beginFlush();
    (void)flushLocked(ctx, internal::finalFlushOptions);
    endFlush();
  });
  return {};
}

void Provider::dropBatch() {
  std::vector<std::string> ids;
  for (const auto& e : cache_.TakeBatch(0)) ids.push_back(e.Record.SpanIDHex);
  cache_.Remove(ids);
}

base::Error Provider::flushLocked(const base::Context& ctx, internal::flushOptions opts) {
  if (cfg_.CanExport && !cfg_.CanExport()) {
    if (opts.final) dropBatch();
    return {};
  }
  base::Error diskErr;
  if (opts.disk) diskErr = diskFlush(ctx, opts.retry);
  base::Error memErr = memoryFlush(ctx, opts);
  return memErr ? memErr : diskErr;
}

httpx::Result Provider::post(const base::Context& ctx, std::string_view payload, const std::string& requestID,
                             int& attempt, bool retry) {
  const int64_t extra = retry ? std::max<int64_t>(cfg_.MaxRetries, 0) : 0;
  for (int64_t k = 0;; ++k) {
    ++attempt;
    const base::Context pctx = requestID.empty() ? ctx : httpx::WithBatchInfo(ctx, {requestID, attempt});
    httpx::Result r = transport_->Post(pctx, payload);
    if (r.Success || r.PayloadTooLarge || !r.Retryable || k >= extra) return r;
    if (base::Error err = clock_->Sleep(ctx, kRetryStep * (k + 1))) {
      r.Err = err;
      return r;
    }
  }
}

base::Error Provider::memoryFlush(const base::Context& ctx, internal::flushOptions opts) {
  const std::vector<queue::CacheEntry> entries = cache_.TakeBatch(0);
  if (entries.empty()) return {};
  std::vector<queue::EncodedSpanRecord> records;
  std::vector<std::string> ids;
  records.reserve(entries.size());
  for (const auto& e : entries) {
    records.push_back(e.Record);
    ids.push_back(e.Record.SpanIDHex);
  }
  const std::string requestID = httpx::NewRequestID();
  int attempt = 0;
  log_->Info(base::Sprintf("[TRACELOG] report_batch request_id=%s spans=%d trace_ids=[%s]", requestID,
                           static_cast<int64_t>(records.size()), traceIDList(records)));

  size_t n = records.size();
  for (;;) {
    const std::vector<queue::EncodedSpanRecord> batch(records.begin(),
                                                      records.begin() + static_cast<ptrdiff_t>(n));
    const std::vector<std::string> batchIDs(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(n));
    auto packed = packer_.MarshalBatch(batch);
    base::Result<std::string> sealed = packed ? sealer_->Seal(*packed) : std::unexpected(packed.error());
    if (!sealed) {
      // Pack or seal the records one by one, so that only the ones that cannot be go.
      if (opts.final) {
        cache_.Remove(batchIDs);
      } else {
        spillOrDrop(batch);
      }
      return sealed.error();
    }
    httpx::Result r = post(ctx, *sealed, requestID, attempt, opts.retry);
    if (r.Success) {
      cache_.Remove(batchIDs);
      return {};
    }
    if (r.Err) {
      log_->WithFields({"error", r.Err.Text(), "status", static_cast<int64_t>(r.StatusCode)})
          ->Error("provider: post failed");
    }
    if (!r.PayloadTooLarge) {
      if (opts.spill) {
        spillOrDrop(batch);
      } else {
        cache_.Remove(batchIDs);
      }
      return r.Err;
    }
    const auto& last = batch.back();
    if (n == 1) {
      log_->Error(base::Sprintf("[TRACELOG] span_discarded trace_id=%s span_id=%s reason=payload_too_large",
                                last.TraceIDHex, last.SpanIDHex));
      cache_.Remove(batchIDs);
      return {};
    }
    log_->Warn(
        base::Sprintf("[TRACELOG] batch_trimmed trace_id=%s span_id=%s", last.TraceIDHex, last.SpanIDHex));
    --n;
  }
}

void Provider::spillOrDrop(const std::vector<queue::EncodedSpanRecord>& records) {
  for (const auto& r : records) {
    auto packed = packer_.MarshalOne(r);
    if (!packed) {
      log_->WithFields({"spanID", r.SpanIDHex, "error", packed.error().Text()})
          ->Warn("provider: dropping span after marshal failure");
    } else if (auto sealed = sealer_->Seal(*packed); !sealed) {
      log_->WithFields({"spanID", r.SpanIDHex, "error", sealed.error().Text()})
          ->Warn("provider: dropping span after seal failure");
    } else if (auto w = spill_->Write(r.SpanIDHex, *sealed); w.Err) {
      log_->WithFields({"spanID", r.SpanIDHex, "error", w.Err.Text()})
          ->Warn("provider: dropping span after spill write failure");
    }
    // Spilled, the span lives only in its file.
    cache_.Remove({r.SpanIDHex});
  }
}

base::Error Provider::diskFlush(const base::Context& ctx, bool retry) {
  auto files = spill_->List();
  if (!files) return files.error();
  base::Error last;
  for (const auto& path : *files) {
    auto data = spill_->Read(path);
    if (!data && base::Is(data.error(), queue::ErrSpillUndecodable)) {
      // Never sent: the collector would take a cut payload for a batch.
      log_->WithFields({"path", path, "error", data.error().Text()})
          ->Warn("provider: dropping undecodable spill file");
      (void)spill_->Delete(path);  // a file left behind is logged again at the next flush
      continue;
    }
    if (!data) continue;  // evicted meanwhile
    int attempt = 0;
    httpx::Result r = post(ctx, *data, httpx::NewRequestID(), attempt, retry);
    if (r.Success) {
      (void)spill_->Delete(path);
    } else if (r.Discard) {
      log_->WithFields({"path", path, "status", static_cast<int64_t>(r.StatusCode), "error", r.Err.Text()})
          ->Warn("provider: dropping spill file after non-retryable export failure");
      (void)spill_->Delete(path);
    } else {
      last = r.Err;
    }
  }
  return last;
}

}  // namespace unified_tracing::sdk::client::provider
