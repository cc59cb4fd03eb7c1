// The chat v2 dialect: message conversion, the request body, Generate and the parsing of error
// answers.
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"

#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kChatV2APIFormat = "chat_api";

bool chatV2Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool chatV2IsImage(const llm::MessageContent* c) {
  return std::get_if<llm::ImageContent>(c) || std::get_if<llm::ImageDetailContent>(c) ||
         std::get_if<llm::ImageRefContent>(c);
}

std::string chatV2ContentText(const llm::ContentPtr& c) { return c ? c->Text() : std::string(); }

// chatV2DocumentsText is the numbered block of the documents of a multimodal list, empty without any.
std::string chatV2DocumentsText(const llm::MultimodalContent& mm) {
  std::string block;
  int n = 0;
  for (const auto& p : mm.Parts) {
    const auto* d = std::get_if<llm::DocumentContent>(p.get());
    if (!d) continue;
    if (n == 0) block = "<documents>\n";
    block += base::Sprintf(
        "<document "
        "index=\"%d\">\n\t<source>%s</source>\n\t<document_content>\n%s\n\t</document_content>\n</"
        "document>\n",
        ++n, d->Source, d->Content);
  }
  if (n > 0) block += "\n</documents>\n";
  return block;
}

multimodalContent chatV2Part(std::string type, std::string content) {
  return multimodalContent{
      .Type = std::move(type), .Content = std::move(content), .ImageURL = {}, .Detail = {}};
}

multimodalContent chatV2DetailPart(const llm::ImageDetailContent& d) {
  return multimodalContent{.Type = "image_url", .Content = "", .ImageURL = d.URL, .Detail = d.Detail};
}

std::vector<multimodalContent> chatV2Parts(const llm::ContentPtr& content) {
  std::vector<multimodalContent> parts;
  const llm::MessageContent* c = content.get();
  if (!c) return parts;
  if (const auto* t = std::get_if<llm::TextContent>(c)) {
    if (!chatV2Blank(t->Value)) parts.push_back(chatV2Part("text", t->Value));
  } else if (const auto* d = std::get_if<llm::ImageDetailContent>(c)) {
    parts.push_back(chatV2DetailPart(*d));
  } else if (chatV2IsImage(c)) {
    parts.push_back(chatV2Part("image_url", c->Text()));
  } else if (const auto* mm = std::get_if<llm::MultimodalContent>(c)) {
    if (std::string docs = chatV2DocumentsText(*mm); !docs.empty()) parts.push_back(chatV2Part("text", docs));
    for (const auto& p : mm->Parts) {
      if (!p) continue;
      if (const auto* t = std::get_if<llm::TextContent>(p.get())) {
        if (!chatV2Blank(t->Value)) parts.push_back(chatV2Part("text", t->Value));
      } else if (const auto* d = std::get_if<llm::ImageDetailContent>(p.get())) {
        parts.push_back(chatV2DetailPart(*d));
      } else if (chatV2IsImage(p.get())) {
        const std::string url = p->Text();
        if (url.empty()) continue;
        parts.push_back(chatV2Part(url.starts_with("data:") ? "image" : "image_url", url));
      }
    }
  }
  return parts;
}

chatMessage chatV2Base(const llm::Message& m) {
  chatMessage out;
  out.Role = std::string(llm::String(m.Role));
  out.Name = m.Name;
  out.ToolCallID = m.ToolCallID;
  if (!m.ReasoningContent.empty()) out.ReasoningContent = m.ReasoningContent;
  return out;
}

chatMessage toTextMessage(const llm::Message& m) {
  chatMessage out = chatV2Base(m);
  const std::string text = chatV2ContentText(m.Content);
  if (!m.ToolCalls.empty()) {
    out.ToolCalls = m.ToolCalls;
    if (!text.empty()) out.Text = text;
  } else {
    out.Text = text;
  }
  return out;
}

std::optional<chatMessage> toMultimodalMessage(const llm::Message& m) {
  chatMessage out = chatV2Base(m);
  if (m.Role == llm::Role::Tool && out.Name.empty()) out.Name = "tool";
  auto parts = chatV2Parts(m.Content);
  bool filled = false;
  for (const auto& p : parts) filled = filled || !chatV2Blank(p.Content);
  if (!m.ToolCalls.empty()) {
    out.ToolCalls = m.ToolCalls;
    if (filled) out.Parts = std::move(parts);
    return out;
  }
  if (!filled) return std::nullopt;
  out.Parts = std::move(parts);
  return out;
}

void chatV2WriteTextList(base::json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

void chatV2WriteMessage(base::json::Writer& w, const chatMessage& m) {
  w.BeginObject().Key("role").String(m.Role);
  if (!m.Name.empty()) w.Key("name").String(m.Name);
  if (m.Parts) {
    w.Key("content").BeginArray();
    for (const auto& p : *m.Parts) {
      w.BeginObject().Key("type").String(p.Type).Key("content").String(p.Content);
      if (p.ImageURL) {
        w.Key("image_url").BeginObject().Key("url").String(*p.ImageURL);
        if (!p.Detail.empty()) w.Key("detail").String(p.Detail);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  } else if (m.Text) {
    w.Key("content").String(*m.Text);
  }
  if (m.ReasoningContent) w.Key("reasoning_content").String(*m.ReasoningContent);
  if (!m.ToolCalls.empty()) w.Key("tool_calls").RawValue(llm::MarshalToolCalls(m.ToolCalls));
  if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
  if (m.CacheEnable) w.Key("cache_enable").Bool(*m.CacheEnable);
  w.EndObject();
}

// chatV2WriteArguments writes an argument map as an object; a value that cannot be written is left out.
void chatV2WriteArguments(base::json::Writer& w, const llm::ArgumentMap& args) {
  w.BeginObject();
  for (const auto& [k, v] : args) {
    if (base::record::CheckDocument(*v)) continue;
    w.Key(k).Value(*v);
  }
  w.EndObject();
}

void chatV2WriteTools(base::json::Writer& w, const std::vector<llm::FunctionTool>& tools) {
  w.BeginArray();
  for (const auto& t : tools) {
    std::string encoded;
    if (t.AppendJSON(encoded)) continue;  // a tool whose schema cannot be written is not offered
    w.RawValue(encoded);
  }
  w.EndArray();
}

double chatV2Seconds(base::Time from, base::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

// chatV2Labels are the labels every metric of one call shares.
struct chatV2Labels {
  std::string Model;
  std::string ProductName;
  std::string IntentionCode;
  std::string ResourceType;
};

std::string chatV2ErrorProvider(const base::Error& err) {
  if (const auto* e = base::As<llm::Error>(err); e && !e->Provider.empty()) return e->Provider;
  return "unknown";
}

class chatCompletion final : public internal::gatewayChatModel {
 public:
  using gatewayChatModel::gatewayChatModel;

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
};

llm::ChatStreamPtr chatCompletion::Generate(const base::Context& ctx,
                                            const std::vector<llm::Message>& messages,
                                            const llm::Parameters& params) {
  if (auto [fire, code] = shouldInjectFault(); fire) return injectedFaultStream(code);
  if (params.NonStream) return generateNonStream(cli_, cfg_, tracer_, ctx, messages, params);

  const llm::ModelConfig& entry = cfg_;
  auto req = buildChatRequest(cfg_, messages, params, {.Stream = true, .PrefixCache = false});
  const base::Clock& clock = cli_->Clock();
  const base::Time start = clock.Now();
  const chatV2Labels l{.Model = chatDisplayName(entry, params),
                       .ProductName = params.ProductName,
                       .IntentionCode = params.IntentionCode,
                       .ResourceType = params.GetResourceType()};

  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.original_model", entry.Name(), "llm.model", l.Model, "llm.provider",
                               entry.Provider())});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);
  tracer_->CollectLiveSSRIncrement(l.Model, "ai_gateway", l.ProductName, l.IntentionCode);

  PostOptions opts{.ModelName = entry.Name(),
                   .HandleFixedEndpoint = true,
                   .SetSessionHeader = true,
                   .ParseHTTPError = parseChatCompletionHTTPError,
                   .ParseSSEFallback = parseChatCompletionSSEFallback};
  auto resp = cli_->PostStream(spanCtx, req.URL, std::move(req.Body), &params, &opts);
  if (!resp) {
    const base::Error err = resp.error();
    si->OnError(err);
    const std::string provider = chatV2ErrorProvider(err);
    tracer_->CollectAIGatewayDuration(l.Model, provider, l.ProductName, l.IntentionCode,
                                      chatV2Seconds(start, clock.Now()), l.ResourceType, "", err,
                                      kChatV2APIFormat);
    tracer_->CollectAIGatewayErrorMapping(l.Model, provider, l.ProductName, l.IntentionCode, err);
    tracer_->CollectLiveSSRDecrement(l.Model, "ai_gateway", l.ProductName, l.IntentionCode);
    pkg::logs::WithContext(ctx)->WithError(err)->WithFields({"model", l.Model})->Error("AIGCFailed");
    return llm::NewErrorMessageStream(err);
  }
  const std::string apiProvider = resp->Headers.Get("Aigc-Gateway-Api-Provider");
  span->SetAttribute("llm.api_provider", apiProvider.empty() ? std::string("original") : apiProvider);
  auto reader = NewReader({.Response = &*resp,
                           .Ctx = spanCtx,
                           .Model = l.Model,
                           .ProductName = l.ProductName,
                           .IntentionCode = l.IntentionCode,
                           .ResourceType = l.ResourceType,
                           .Start = start,
                           .Tracer = tracer_.get(),
                           .Keep = tracer_,
                           .SceneAgent = params.Agent,
                           .ScenePlan = params.Plan,
                           .Clock = &clock});
  llm::ChatStreamPtr stream = NewStream(std::move(reader));
  stream = tracing::NewTracingStream(
      ctx, std::move(stream), si,
      entry.ToolCallsProcessor() ? entry.ToolCallsProcessor() : llm::IndexBasedToolCallsProcessor());
  stream = llm::NewAnomalyStream(spanCtx, std::move(stream), l.Model);
  return llm::NewStreamLogger(spanCtx, std::move(stream), start, &clock);
}

// chatV2ErrorFromHeader starts an error record from an answer's headers.
llm::Error chatV2ErrorFromHeader(const Header& header, int status) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  e.HTTPCode = status;
  e.Provider = header.Get("Aigc-Gateway-Api-Provider");
  return e;
}

// chatV2FillRetryAfter fills RetryAfterMs from the headers when the error (a record) has none.
base::Error chatV2FillRetryAfter(const base::Error& err, const Header& header) {
  const auto* e = base::As<llm::Error>(err);
  if (!e || e->RetryAfterMs != 0) return err;
  llm::Error copy = *e;
  SetRetryAfterFromHeader(&copy, header);
  return llm::NewError(std::move(copy));
}

}  // namespace

bool preferChatAPIWithoutMultimodalContent(std::string_view name) {
  static constexpr std::array<std::string_view, 5> names = {"Qwen3.6-35B-A3B", "Doubao-Seed-2.0-pro",
                                                            "Doubao-Seed-2.0-lite", "Doubao-Seed-2.0-mini",
                                                            "doubao-seed-2-1-pro-260628"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool containsMultimodalMessage(const std::vector<llm::Message>& messages) {
  for (const auto& m : messages) {
    if (!m.Content) continue;
    if (chatV2IsImage(m.Content.get())) return true;
    if (const auto* mm = std::get_if<llm::MultimodalContent>(m.Content.get())) {
      for (const auto& p : mm->Parts)
        if (p && chatV2IsImage(p.get())) return true;
    }
  }
  return false;
}

void ApplyCacheControl(chatMessage& m, const std::shared_ptr<const llm::CacheControl>& cc) {
  if (!cc || cc->Kind() != 1) return;
  const auto v = cc->AttachedValue();
  if (!v.is_boolean()) return;
  m.CacheEnable = v.get<bool>();
}

convertedMessages convertMessages(const std::vector<llm::Message>& messages, bool multimodal) {
  convertedMessages out;
  for (const auto& m : messages) {
    if (m.Role == llm::Role::System) {
      chatMessage sys;
      sys.Role = std::string(llm::String(m.Role));
      sys.Name = m.Name;
      sys.Text = chatV2ContentText(m.Content);
      ApplyCacheControl(sys, m.CacheControl);
      out.System = std::move(sys);
      continue;
    }
    if (multimodal) {
      if (auto c = toMultimodalMessage(m)) out.Messages.push_back(std::move(*c));
    } else {
      out.Messages.push_back(toTextMessage(m));
    }
  }
  for (auto& m : out.Messages)
    if (m.Role == "tool" && m.Name.empty()) m.Name = "tool";
  return out;
}

void patchMessages(std::vector<chatMessage>& messages, std::string_view mode) {
  if (mode == llm::ReasoningContentModeDiscardAll) return;
  for (auto& m : messages)
    if (m.Role == "assistant" && !m.ReasoningContent) m.ReasoningContent = std::string();
}

bool isPrefixCacheCreateIntent(const llm::ArgumentMap& args) {
  // An argument map is an open map of the caller's arguments, looked up by exact key.
  constexpr std::string_view kCachingArgument = "caching";
  auto it = args.find(kCachingArgument);
  const auto* caching = it != args.end() ? &*it->second : nullptr;
  if (!caching) return false;
  const auto* prefix = base::json::FindMember(*caching, "prefix");
  return prefix && prefix->is_boolean() && prefix->get<bool>();
}

std::string chatRequestModelName(const llm::ModelConfig& entry, const llm::Parameters& params) {
  return params.OverwriteRequestModelName.empty() ? entry.Name() : params.OverwriteRequestModelName;
}

std::string chatDisplayName(const llm::ModelConfig& entry, const llm::Parameters& params) {
  std::string name = chatRequestModelName(entry, params);
  if (!entry.Version().empty()) name += "_" + entry.Version();
  return name;
}

builtChatRequest buildChatRequest(const ModelConfig& cfg, const std::vector<llm::Message>& messages,
                                  const llm::Parameters& params, chatRequestOptions opts) {
  const llm::ModelConfig& entry = cfg;
  bool multimodal = false;
  if (!opts.PrefixCache) {
    multimodal = entry.SupportMultimodal();
    if (multimodal && preferChatAPIWithoutMultimodalContent(entry.Name()))
      multimodal = containsMultimodalMessage(messages);
  }
  builtChatRequest out;
  out.URL = cfg.Endpoint + std::string(multimodal ? MultimodalPath : ChatPath);

  auto conv = convertMessages(messages, multimodal);
  std::string context;
  if (conv.System) {
    if (opts.PrefixCache) {
      conv.Messages.insert(conv.Messages.begin(), *conv.System);
    } else {
      context = conv.System->Text.value_or("");
    }
  }
  patchMessages(conv.Messages, entry.ReasoningContentMode());

  const std::string model = chatRequestModelName(entry, params);
  llm::ArgumentMap inner = params.LLMArguments;
  if (entry.BuildParamsFunc()) entry.BuildParamsFunc()(inner, params);
  int maxTokens = params.MaxTokens;
  if (inner.contains("max_completion_tokens")) maxTokens = 0;

  base::json::Writer w;
  w.BeginObject();
  w.Key("stream").Bool(opts.Stream);
  w.Key("model").String(model);
  w.Key("provider").String(entry.Provider());
  if (!entry.Version().empty()) w.Key("version").String(entry.Version());
  w.Key("context").String(context);
  w.Key("messages").BeginArray();
  for (const auto& m : conv.Messages) chatV2WriteMessage(w, m);
  w.EndArray();
  w.Key("base_llm_arguments").BeginObject();
  if (params.TopP != 0) w.Key("top_p").Double(params.TopP);
  if (params.TopK != 0) w.Key("top_k").Int(params.TopK);
  if (maxTokens != 0) w.Key("max_tokens").Int(maxTokens);
  if (params.Temperature != 0) w.Key("temperature").Double(params.Temperature);
  if (!params.Stop.empty()) {
    w.Key("stop");
    chatV2WriteTextList(w, params.Stop);
  }
  w.EndObject();
  w.Key("extended_llm_arguments").BeginObject().Key(entry.Provider() + "_" + model);
  chatV2WriteArguments(w, inner);
  w.EndObject();
  if (!params.Tools.empty()) {
    if (!params.ToolChoice.empty()) w.Key("tool_choice").String(params.ToolChoice);
    w.Key("tools");
    chatV2WriteTools(w, params.Tools);
  }
  w.Key("sec_text").BeginObject().Key("from").String(params.From).Key("scene").String(params.Scene);
  w.Key("extra_text");
  if (params.ExtraText.empty()) {
    w.Null();
  } else {
    chatV2WriteTextList(w, params.ExtraText);
  }
  w.Key("answer_flag").Int(params.AnswerFlag).EndObject();
  w.EndObject();
  out.Body = w.Take();
  return out;
}

base::Error handleExtendErrorMessage(const base::Error& err) {
  const auto* e = err ? base::As<llm::Error>(err) : nullptr;
  if (!e) return err;
  std::string code;
  if (base::Contains(e->Message, "Input data may contain inappropriate content")) {
    code = "AuditError.LlmInputNoPass";
  } else if (base::Contains(e->Message, "Previous response with id") &&
             base::Contains(e->Message, "not found")) {
    code = "ContextCacheInvalid";
  } else {
    return err;
  }
  llm::Error out;
  out.Code = std::move(code);
  out.Message = e->Message;
  out.TaskID = e->TaskID;
  out.RequestID = e->RequestID;
  out.HTTPCode = e->HTTPCode;
  out.InnerErr = e->InnerErr;
  out.ExternalID = e->ExternalID;
  out.Provider = e->Provider;
  return llm::NewError(std::move(out));
}

base::Error parseChatCompletionHTTPError(const Header& header, int status, std::string_view body) {
  llm::Error e = chatV2ErrorFromHeader(header, status);
  (void)e.DecodeJSON(body);  // an undecodable body leaves the record as the headers filled it
  return chatV2FillRetryAfter(handleExtendErrorMessage(llm::NewError(std::move(e))), header);
}

base::Error parseChatCompletionSSEFallback(const Header& header, int status, std::string_view body) {
  const std::string provider = extractMetricProvider(header);
  auto parsed = ParseResponse(header, body);
  if (!parsed) {
    base::Error err = parsed.error();
    if (const auto* e = base::As<llm::Error>(err)) {
      llm::Error copy = *e;
      copy.Provider = provider;
      err = llm::NewError(std::move(copy));
    }
    return chatV2FillRetryAfter(handleExtendErrorMessage(err), header);
  }
  llm::Error e = chatV2ErrorFromHeader(header, status);
  e.Code = "GatewayError";
  e.Message = base::Sprintf("content-type unexpected. got: %s", header.Get("Content-Type"));
  e.Provider = provider;
  SetRetryAfterFromHeader(&e, header);
  return llm::NewError(std::move(e));
}

base::Result<std::string> chatMessage::MarshalJSON() const {
  base::json::Writer w;
  chatV2WriteMessage(w, *this);
  return w.Take();
}

llm::ChatModelPtr newChatCompletion(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer) {
  return std::make_shared<chatCompletion>(std::move(cli), std::move(cfg), std::move(tracer));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
