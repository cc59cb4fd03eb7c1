// A recording double of the span tracers for tests: it notes what it was asked to make and for
// which agent names. Test code only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "adk/extagent/unifiedtracing/unifiedtracing.h"

namespace adk::extagent::unifiedtracing::testing {

// RecordingInterceptor notes the turns it saw.
struct RecordingInterceptor : agents::BaseInterceptor {
  std::string AgentName;
};

class RecordingTracer : public ClientTracer {
 public:
  agents::InterceptorPtr NewInterceptor(const InvokeOpts&, const std::string& agentName) override {
    auto ic = std::make_shared<RecordingInterceptor>();
    ic->AgentName = agentName;
    note("interceptor " + agentName);
    return ic;
  }
  std::shared_ptr<agents::Agent> WrapAgent(std::shared_ptr<agents::Agent> agent,
                                           const InvokeOpts& opts) override {
    note("wrap " + opts.AgentName);
    return agent;
  }
  base::Result<SummaryOutput> ObserveSummaryGenerate(const base::Context& ctx, const std::string& agentName,
                                                     const std::string& modelName,
                                                     const SummaryGenerateFunc& generate,
                                                     const std::vector<llm::Message>& messages,
                                                     const llm::Parameters& params,
                                                     const InvokeOpts&) override {
    note("summary " + agentName + " " + modelName);
    return generate(ctx, messages, params);
  }
  base::Context ContextWithActiveTurn(const base::Context& ctx, const agents::InterceptorPtr&) override {
    note("active turn");
    return ctx;
  }
  std::vector<std::string> Notes() const {
    std::lock_guard l(mu_);
    return notes_;
  }

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    notes_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

}  // namespace adk::extagent::unifiedtracing::testing
