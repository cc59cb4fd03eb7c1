#include "rer-over/ollmagent/sdktracer/genai.h"

namespace rer_over::ollmagent::sdktracer {
namespace {

// noopSpan serves every span kind and records nothing.
class noopSpan final : public InvokeAgentSpan,
                       public CreateAgentSpan,
                       public ChatSpan,
                       public ExecuteToolSpan {
 public:
  bool IsRecording() const override { return false; }
  sdktracer::SpanContext SpanContext() const override { return {}; }
  void SetAttributes(std::vector<Attribute>) override {}
  void SetStatus(StatusCode, std::string) override {}
  void RecordError(const base::Error&) override {}
  void End(std::vector<EndOption>) override {}
  void Complete(std::vector<EndOption>) override {}
  void SetTTFT(double) override {}
  void SetStreamComplete(std::string) override {}
  void Complete(std::vector<EndOption>, const ChatResult&) override {}
  void Complete(const ExecuteToolResult&, std::vector<EndOption>) override {}
};

std::shared_ptr<noopSpan> sharedNoopSpan() {
  static const auto span = std::make_shared<noopSpan>();
  return span;
}

}  // namespace

StartOption WithAttributes(std::vector<Attribute> attrs) {
  return [attrs = std::move(attrs)](StartConfig& c) {
    c.Attributes.insert(c.Attributes.end(), attrs.begin(), attrs.end());
  };
}

EndConfig ApplyEndOptions(const std::vector<EndOption>& opts) {
  return ::unified_tracing::sdk::tracer::applyEndOptions(opts);
}

std::pair<base::Context, SpanPtr> NoopTracer::Start(const base::Context& ctx, std::string,
                                                    std::vector<StartOption>) const {
  return {ctx, sharedNoopSpan()};
}

std::pair<base::Context, InvokeAgentSpanPtr> NoopTracer::StartInvokeAgent(const base::Context& ctx,
                                                                          InvokeAgentOptions) const {
  return {ctx, sharedNoopSpan()};
}

std::pair<base::Context, CreateAgentSpanPtr> NoopTracer::StartCreateAgent(const base::Context& ctx,
                                                                          std::vector<StartOption>,
                                                                          CreateAgentOptions) const {
  return {ctx, sharedNoopSpan()};
}

std::pair<base::Context, ChatSpanPtr> NoopTracer::StartChat(const base::Context& ctx,
                                                            std::vector<StartOption>, ChatOptions) const {
  return {ctx, sharedNoopSpan()};
}

std::pair<base::Context, ExecuteToolSpanPtr> NoopTracer::StartExecuteTool(const base::Context& ctx,
                                                                          ExecuteToolOptions) const {
  return {ctx, sharedNoopSpan()};
}

}  // namespace rer_over::ollmagent::sdktracer
