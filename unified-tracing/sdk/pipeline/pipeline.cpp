#include "unified-tracing/sdk/pipeline/pipeline.h"

#include "base/overloaded.h"

namespace unified_tracing::sdk::pipeline {
namespace {

constexpr int64_t kUnmeasured = 256;

int64_t textOr256(const conventions::JSONValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return static_cast<int64_t>(s->size());
  return kUnmeasured;
}

int64_t estimatePartBytes(const conventions::Part& part) {
  using namespace conventions;
  auto n = [](const std::string& s) { return static_cast<int64_t>(s.size()); };
  return std::visit(
      base::Overloaded{
          [&](const std::monostate&) { return kUnmeasured; },
          [&](const TextPart& p) { return n(p.Content); },
          [&](const ReasoningPart& p) { return n(p.Content); },
          [&](const ToolCallRequestPart& p) { return n(p.Type) + n(p.ID) + n(p.Name) + textOr256(p.Arguments); },
          [&](const ToolCallResponsePart& p) { return n(p.Type) + n(p.ID) + textOr256(p.Response); },
          [&](const ServerToolCallPart& p) { return n(p.Type) + n(p.ID) + n(p.Name) + n(p.ServerToolCall.Text); },
          [&](const ServerToolCallResponsePart& p) { return n(p.Type) + n(p.ID) + n(p.ServerToolCallResponse.Text); },
          [&](const BlobPart& p) { return n(p.Type) + n(p.MimeType) + n(p.Modality) + n(p.Content); },
          [&](const FilePart& p) { return n(p.Type) + n(p.MimeType) + n(p.Modality) + n(p.FileID); },
          [&](const UriPart& p) { return n(p.Type) + n(p.MimeType) + n(p.Modality) + n(p.Uri); },
          [&](const GenericPart& p) { return n(p.Raw); },
      },
      part);
}

}  // namespace

const base::Error ErrQueueStopped = base::New("async queue: stopped");
const base::Error ErrLaneAtCapacity = base::New("async queue: lane at capacity");

otel::Attribute AsyncSanitizeConfig::Placeholder(const std::string& key) const {
  if (PlaceholderFactory) return PlaceholderFactory(key);
  return otel::StringAttribute(key, std::string(PlaceholderValue));
}

AsyncSanitizeConfig DefaultAsyncSanitizeConfig() {
  return {.Enabled = true,
          .FastLane = {.Workers = 4, .ByteBudget = 16 << 20, .MaxTaskBytes = 256 << 10, .QueueDepth = 2048},
          .SlowLane = {.Workers = 2, .ByteBudget = 64 << 20, .MaxTaskBytes = 4 << 20, .QueueDepth = 512},
          .PlaceholderFactory = nullptr};
}

int64_t EstimateInputMsgsBytes(const conventions::InputMessages& msgs) {
  int64_t total = 0;
  for (const auto& m : msgs) {
    total += static_cast<int64_t>(m.Role.size() + m.Name.size()) + 64;
    if (m.Parts) {
      for (const auto& p : *m.Parts) total += estimatePartBytes(p);
    }
  }
  return total;
}

}  // namespace unified_tracing::sdk::pipeline
