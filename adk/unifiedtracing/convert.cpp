#include <cctype>

#include "adk/extagent/common/hidden_context.h"
#include "adk/unifiedtracing/unifiedtracing.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "unified-tracing/sdk/tokestimate/tokestimate.h"

namespace adk::unifiedtracing {

namespace {

std::string trimSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// isDataURL: longer than 4 characters and beginning with "data:" in any case.
bool isDataURL(const std::string& s) {
  if (s.size() <= 4) return false;
  std::string head = s.substr(0, 5);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "data:";
}

template <class T>
const T* contentAs(const llm::ContentPtr& c) {
  return std::get_if<T>(c.get());
}

void append(std::vector<conventions::Part>& out, std::vector<conventions::Part> more) {
  for (auto& p : more) out.push_back(std::move(p));
}

}  // namespace

conventions::InputMessages ToInputMessages(const std::vector<llm::Message>& messages) {
  conventions::InputMessages out;
  for (const auto& m : messages) {
    const std::string_view role = llm::String(m.Role);
    if (role != "user" && role != "assistant" && role != "system" && role != "tool") continue;
    auto parts = internal::messageParts(m);
    if (parts.empty()) parts.push_back(conventions::TextPart{});
    out.push_back({.Role = std::string(role), .Parts = std::move(parts), .Name = m.Name});
  }
  return out;
}

namespace internal {

std::vector<conventions::Part> messageParts(const llm::Message& m) {
  std::vector<conventions::Part> out;
  if (m.Role == llm::Role::Tool) {
    conventions::ToolCallResponsePart p{.ID = m.ToolCallID};
    auto [parts, image] = toolContentParts(m.Content);
    if (image) {
      auto json = conventions::Marshal(conventions::SystemInstructions(parts));
      p.Response =
          json ? conventions::JSONValue(conventions::RawJSON{*json}) : conventions::JSONValue(std::string());
    } else {
      p.Response = m.Content ? m.Content->Text() : std::string();
    }
    out.push_back(std::move(p));
    return out;
  }
  if (!m.ReasoningContent.empty()) out.push_back(conventions::ReasoningPart{.Content = m.ReasoningContent});
  append(out, contentParts(m.Content));
  for (const auto& call : m.ToolCalls) {
    conventions::ToolCallRequestPart p{.ID = call.ID, .Name = call.Function.Name};
    if (!call.Function.Arguments.empty()) {
      if (base::json::Valid(call.Function.Arguments)) {
        p.Arguments = call.Function.Arguments;
      } else {
        p.Arguments = conventions::RawJSON{call.Function.Arguments};
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<conventions::Part> contentParts(const llm::ContentPtr& c) {
  if (!c) return {};
  if (const auto* img = contentAs<llm::ImageContent>(c)) return imageParts(img->URL);
  if (const auto* img = contentAs<llm::ImageDetailContent>(c)) return imageParts(img->URL);
  if (const auto* ref = contentAs<llm::ImageRefContent>(c)) {
    return imageParts(trimSpace(ref->Key).empty() ? ref->URL : ref->Key);
  }
  if (const auto* multi = contentAs<llm::MultimodalContent>(c)) {
    std::vector<conventions::Part> out;
    for (const auto& e : multi->Parts) append(out, contentParts(e));
    return out;
  }
  std::string text = c->Text();
  if (text.empty()) return {};
  return {conventions::TextPart{.Content = std::move(text)}};
}

std::vector<conventions::Part> imageParts(const std::string& text) {
  const std::string t = trimSpace(text);
  if (t.empty()) return {};
  // Inline image data never enters a trace.
  if (isDataURL(t)) return {conventions::BlobPart{.Modality = "image", .Content = "<omitted>"}};
  return {conventions::UriPart{.Modality = "image", .Uri = t}};
}

std::pair<std::vector<conventions::Part>, bool> toolContentParts(const llm::ContentPtr& c) {
  if (const auto* img = contentAs<llm::ImageContent>(c)) return {{traceToolImage(img->URL, "", "")}, true};
  if (const auto* img = contentAs<llm::ImageDetailContent>(c)) {
    return {{traceToolImage(img->URL, "", img->Detail)}, true};
  }
  if (const auto* ref = contentAs<llm::ImageRefContent>(c))
    return {{traceToolImage(ref->URL, ref->Key, "")}, true};
  if (const auto* multi = contentAs<llm::MultimodalContent>(c)) {
    std::vector<conventions::Part> out;
    bool image = false;
    for (const auto& e : multi->Parts) {
      auto [parts, found] = toolContentParts(e);
      append(out, std::move(parts));
      image = image || found;
    }
    return {std::move(out), image};
  }
  return {contentParts(c), false};
}

conventions::Part traceToolImage(const std::string& ref, const std::string& key, const std::string& detail) {
  std::string type = "uri", uri, content;
  const std::string t = trimSpace(ref);
  if (isDataURL(t)) {
    type = "blob";
    content = "<omitted>";
  } else if (auto u = base::ParseURL(t); !u) {
    content = "<invalid image URI>";
  } else {
    u->user.reset();
    u->password.reset();
    u->fragment.clear();
    u->raw_fragment.clear();
    u->force_query = false;
    uri = u->String();
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String(type);
  w.Key("modality").String("image");
  if (!uri.empty()) w.Key("uri").String(uri);
  if (!content.empty()) w.Key("content").String(content);
  if (!key.empty()) w.Key("relative_key").String(key);
  if (!detail.empty()) w.Key("detail").String(detail);
  w.EndObject();
  return conventions::GenericPart{w.Take()};
}

conventions::OutputMessages toOutputMessages(const std::vector<llm::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != llm::Role::Assistant) continue;
    auto parts = messageParts(*it);
    if (parts.empty()) return {};
    return {conventions::OutputMessage{.Role = "assistant", .Parts = std::move(parts)}};
  }
  return {};
}

std::string contentJSON(const llm::ContentPtr& c) {
  if (!c) return "";
  auto [parts, image] = toolContentParts(c);
  if (image) {
    auto json = conventions::Marshal(conventions::SystemInstructions(parts));
    return json ? *json : std::string();
  }
  if (std::string text = c->Text(); !text.empty()) return base::json::Quote(text);
  std::string out;
  llm::AppendContentJSON(out, c);
  return out;
}

std::vector<std::string> mapFinishReasons(const std::string& reason) {
  if (reason == "stop" || reason == "stop_sequence") return {"stop"};
  if (reason == "length" || reason == "context") return {"length"};
  if (reason == "tool_calls") return {"tool_call"};
  if (reason == "content_filter" || reason == "sensitive") return {"content_filter"};
  return {};
}

tracer::ChatResult buildChatResult(const std::string& modelName, const std::vector<llm::Message>& messages,
                                   const base::Error& err, double durationSeconds,
                                   const agents::CurrentTurnInfo& turn) {
  tracer::ChatResult r;
  r.ResponseModel = trimSpace(turn.ResponseModel);
  if (r.ResponseModel.empty()) r.ResponseModel = modelName;
  r.ResponseID = turn.ResponseID;
  r.OutputMessages = toOutputMessages(messages);
  r.InputTokens = turn.Usage.PromptTokens;
  r.OutputTokens = turn.Usage.CompletionTokens;
  if (turn.Usage.CacheTokens) {
    r.CacheCreationInputTokens = turn.Usage.CacheTokens->CreateCacheTokens;
    r.CacheReadInputTokens = turn.Usage.CacheTokens->CachedTokens;
  }
  r.DurationSeconds = durationSeconds;
  r.FinishReasons = err ? std::vector<std::string>{"error"}
                        : mapFinishReasons(llm::FinishReasonText(turn.FinishReason, turn.OtherFinishReason));
  return r;
}

std::vector<otel::Attribute> captureChatInput(const base::Context& ctx, tracer::StartChatOpts& opts,
                                              const std::optional<SpanCaptureOptions>& capture) {
  if (!capture) return {};
  conventions::InputMessages msgs = std::move(opts.InputMessages);
  opts.InputMessages.clear();
  return contentcapture::InputMessagesAttributes(ctx, msgs, *capture);
}

std::vector<otel::Attribute> captureChatOutput(const base::Context& ctx, tracer::ChatResult& result,
                                               const std::optional<SpanCaptureOptions>& capture) {
  if (!capture) return {};
  conventions::OutputMessages msgs = std::move(result.OutputMessages);
  result.OutputMessages.clear();
  return contentcapture::OutputMessagesAttributes(ctx, msgs, *capture);
}

std::vector<otel::Attribute> captureToolInput(const base::Context& ctx, tracer::StartExecuteToolOpts& opts,
                                              const std::optional<SpanCaptureOptions>& capture) {
  if (!capture) return {};
  std::string input = std::move(opts.InputJSON);
  opts.InputJSON.clear();
  return contentcapture::NamedToolInputAttributes(ctx, opts.Name, input, *capture);
}

std::vector<otel::Attribute> captureToolOutput(const base::Context& ctx, const tracer::Tracer& t,
                                               const std::string& toolName, tracer::ExecuteToolResult& result,
                                               const std::optional<SpanCaptureOptions>& capture) {
  if (!capture) return {};
  // The SDK no longer sees the output, so the estimate is made here.
  if (!result.OutputEstimateTokensSet) {
    std::string model = result.Model;
    if (model.empty()) model = tracer::SpanContextFromContext(ctx).Model;
    if (model.empty() && t) model = t.RecorderLabels().Model;
    result.OutputEstimateTokens =
        result.OutputJSON.empty()
            ? 0
            : ::unified_tracing::sdk::tokestimate::EstimateTokens(model, result.OutputJSON);
    result.OutputEstimateTokensSet = true;
  }
  std::string output = std::move(result.OutputJSON);
  result.OutputJSON.clear();
  return contentcapture::NamedToolOutputAttributes(ctx, toolName, output, *capture);
}

base::Error toolObservationError(const base::Error& err, const llm::ContentPtr& content) {
  if (err && !base::Is(err, agents::ErrAgentTurnFinish)) return err;
  return adk::extagent::common::ResultError(content);
}

}  // namespace internal

}  // namespace adk::unifiedtracing
