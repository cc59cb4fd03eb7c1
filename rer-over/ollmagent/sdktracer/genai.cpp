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

Attribute StringAttribute(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
Attribute Int64Attribute(std::string key, int64_t value) { return {std::move(key), value}; }
Attribute Float64Attribute(std::string key, double value) { return {std::move(key), value}; }
Attribute BoolAttribute(std::string key, bool value) { return {std::move(key), value}; }
Attribute StringSliceAttribute(std::string key, std::vector<std::string> value) {
  return {std::move(key), std::move(value)};
}

StartOption WithAttributes(std::vector<Attribute> attrs) {
  return [attrs = std::move(attrs)](StartConfig& c) {
    c.Attributes.insert(c.Attributes.end(), attrs.begin(), attrs.end());
  };
}

EndOption WithError(base::Error err, std::string description) {
  return [err = std::move(err), description = std::move(description)](EndConfig& c) {
    c.Error = err;
    if (!description.empty()) c.Description = description;
  };
}

EndConfig ApplyEndOptions(const std::vector<EndOption>& opts) {
  EndConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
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
