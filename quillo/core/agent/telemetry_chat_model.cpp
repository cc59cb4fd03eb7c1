#include "quillo/core/agent/telemetry_chat_model.h"

#include <mutex>

#include "quillo/core/agent/direct_chat_model.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/recorder.h"
#include "rer-over/ollmagent/llm/media.h"

namespace quillo::core::agent {

namespace {

constexpr std::string_view customModelLabel = "custom";

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

struct telemetrySettings {
  std::shared_ptr<telemetry::Recorder> recorder;
  bool collectLLMMetrics;
  const base::Clock* clock;

  explicit telemetrySettings(TelemetryOptions o)
      : recorder(telemetry::OrNoop(std::move(o.Recorder))),
        collectLLMMetrics(o.CollectLLMMetrics),
        clock(o.Clock ? o.Clock : &base::RealClock()) {}
};

class telemetryChatStream final : public llm::ChatStream {
 public:
  telemetryChatStream(llm::ChatStreamPtr inner, std::shared_ptr<const telemetrySettings> s, base::Context ctx,
                      base::Time startedAt)
      : inner_(std::move(inner)), s_(std::move(s)), ctx_(std::move(ctx)), startedAt_(startedAt) {}

  llm::Piece Delta() override {
    llm::Piece p = inner_->Delta();
    if (s_->collectLLMMetrics && !gotFirstDelta_ &&
        (p.Message.Content || !p.Message.ReasoningContent.empty() || !p.Message.ToolCalls.empty())) {
      ttftSeconds_ = seconds(s_->clock->Now() - startedAt_);
      gotFirstDelta_ = true;
    }
    if (p.Err) {
      if (base::Is(p.Err, base::ErrEOF)) {
        record({}, nullptr);
      } else if (auto f = llm::FindFinishError(p.Err)) {
        record({}, &f->Usage);
      } else {
        record(p.Err, nullptr);
      }
    }
    return p;
  }

  base::Error Close() override {
    if (auto err = inner_->Close()) {
      record(err, nullptr);
      return err;
    }
    if (auto cerr = ctx_.Err()) {
      record(cerr, nullptr);
    } else {
      record({}, nullptr);
    }
    return {};
  }

 private:
  void record(const base::Error& err, const llm::Usage* usage) {
    std::call_once(once_, [&] {
      const double took = seconds(s_->clock->Now() - startedAt_);
      auto& r = *s_->recorder;
      if (s_->collectLLMMetrics) {
        const std::string label(customModelLabel);
        const std::string outcome = err ? "failure" : "success";
        r.AddCounter(MetricLLMRequestsTotal, 1, {label, outcome});
        r.ObserveHistogram(MetricLLMDurationSeconds, took, {label, outcome});
        if (ttftSeconds_ > 0) r.ObserveHistogram(MetricLLMTTFTSeconds, ttftSeconds_, {label, outcome});
        if (usage) {
          auto add = [&](int64_t n, const char* direction) {
            if (n > 0) r.AddCounter(MetricLLMTokensTotal, double(n), {label, direction});
          };
          add(usage->PromptTokens, "input");
          add(usage->CompletionTokens, "output");
          if (usage->CacheTokens) {
            add(usage->CacheTokens->CachedTokens, "cache_read");
            add(usage->CacheTokens->CreateCacheTokens, "cache_write");
          }
        }
      }
      telemetry::RecordOutbound(&r, "llm", "chat_completions", "POST", s_->clock->Now() - startedAt_, 0, err);
    });
  }

  llm::ChatStreamPtr inner_;
  std::shared_ptr<const telemetrySettings> s_;
  base::Context ctx_;
  base::Time startedAt_;
  double ttftSeconds_ = 0;  // written by the reading task only
  bool gotFirstDelta_ = false;
  std::once_flag once_;  // Delta and Close may race to record the outcome
};

class telemetryChatModel final : public llm::ForwardingChatModel {
 public:
  telemetryChatModel(llm::ChatModelPtr inner, std::shared_ptr<const telemetrySettings> s)
      : ForwardingChatModel(std::move(inner)), s_(std::move(s)) {}

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    const base::Time startedAt = s_->clock->Now();
    auto stream = inner_->Generate(ctx, messages, params);
    if (!stream) return stream;
    return std::make_unique<telemetryChatStream>(std::move(stream), s_, ctx, startedAt);
  }

 private:
  std::shared_ptr<const telemetrySettings> s_;
};

// telemetryClient counts the calls of its chat models; every other model kind, and the vendor, is
// the inner client's.
class telemetryClient final : public modelkit::ForwardingClientOf<models::ModelClient> {
 public:
  telemetryClient(modelkit::ClientPtr inner, std::shared_ptr<const telemetrySettings> s)
      : ForwardingClientOf(std::move(inner)), s_(std::move(s)) {}
  std::string Vendor() const override { return inner_->Vender(); }

  llm::ChatModelPtr ChatModel(const llm::ModelConfig& cfg) override {
    auto m = inner_->ChatModel(cfg);
    if (!m) return m;
    return std::make_shared<telemetryChatModel>(std::move(m), s_);
  }

 private:
  std::shared_ptr<const telemetrySettings> s_;
};

}  // namespace

std::shared_ptr<models::ModelClient> NewTelemetryClient(modelkit::ClientPtr inner, TelemetryOptions opts) {
  if (!inner) return nullptr;
  return std::make_shared<telemetryClient>(std::move(inner),
                                           std::make_shared<const telemetrySettings>(std::move(opts)));
}

llm::ChatModelPtr NewTelemetryChatModel(llm::ChatModelPtr inner, TelemetryOptions opts) {
  if (!inner) return inner;
  return std::make_shared<telemetryChatModel>(std::move(inner),
                                              std::make_shared<const telemetrySettings>(std::move(opts)));
}

std::shared_ptr<models::ModelClient> NewTelemetryDirectClient(const std::string& vendor,
                                                              const std::string& endpoint,
                                                              const std::string& token,
                                                              std::shared_ptr<telemetry::Recorder> recorder) {
  return NewTelemetryClient(NewDirectClient(vendor, endpoint, token),
                            {.Recorder = std::move(recorder), .CollectLLMMetrics = true});
}

}  // namespace quillo::core::agent
