// The chat v3 dialect: message conversion, the request body, Generate, the chunk reader with its
// accounting, and the stream of partial messages.
#include "rer-over/ollmagent/llm/aigateway/chat_v3.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/aigateway/responses_event.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

constexpr std::string_view kChatV3APIFormat = "chat_api_v3";

using chatV3Any = nlohmann::ordered_json;

void chatV3WriteImagePart(base::json::Writer& w, const std::string& url, const std::string& detail) {
  w.BeginObject().Key("type").String("image_url").Key("image_url").BeginObject().Key("url").String(url);
  if (!detail.empty()) w.Key("detail").String(detail);
  w.EndObject().EndObject();
}

// convertMultimodalV3 writes the parts of a multimodal list: the documents block first when there
// are documents, then texts that are not blank and images.
void convertMultimodalV3(base::json::Writer& w, const llm::MultimodalContent& mm) {
  w.BeginArray();
  std::string docs;
  int n = 0;
  for (const auto& p : mm.Parts) {
    const auto* d = std::get_if<llm::DocumentContent>(p.get());
    if (!d) continue;
    docs += base::Sprintf(
        "<document "
        "index=\"%d\">\n\t<source>%s</source>\n\t<document_content>\n%s\n\t</document_content>\n</"
        "document>\n",
        ++n, d->Source, d->Content);
  }
  if (n > 0)
    w.BeginObject()
        .Key("type")
        .String("text")
        .Key("text")
        .String("<documents>\n" + docs + "\n</documents>\n")
        .EndObject();
  for (const auto& p : mm.Parts) {
    if (!p) continue;
    if (const auto* t = std::get_if<llm::TextContent>(p.get())) {
      if (!base::TrimSpace(t->Value).empty())
        w.BeginObject().Key("type").String("text").Key("text").String(t->Value).EndObject();
    } else if (const auto* i = std::get_if<llm::ImageDetailContent>(p.get())) {
      chatV3WriteImagePart(w, i->URL, i->Detail);
    } else if (std::get_if<llm::ImageContent>(p.get()) ||
               std::get_if<llm::ImageRefContent>(p.get())) {
      if (!p->Text().empty()) chatV3WriteImagePart(w, p->Text(), "");
    }
  }
  w.EndArray();
}

void chatV3WriteContent(base::json::Writer& w, const llm::MessageContent& c, bool multimodal) {
  if (!multimodal) {
    w.String(c.Text());
  } else if (const auto* i = std::get_if<llm::ImageDetailContent>(&c)) {
    w.BeginArray();
    chatV3WriteImagePart(w, i->URL, i->Detail);
    w.EndArray();
  } else if (std::get_if<llm::ImageContent>(&c) || std::get_if<llm::ImageRefContent>(&c)) {
    w.BeginArray();
    chatV3WriteImagePart(w, c.Text(), "");
    w.EndArray();
  } else if (const auto* mm = std::get_if<llm::MultimodalContent>(&c)) {
    convertMultimodalV3(w, *mm);
  } else {
    w.String(c.Text());
  }
}

// convertMessagesV3 writes the request messages; reasoningForAll gives every assistant message a
// reasoning text, empty when it has none.
void convertMessagesV3(base::json::Writer& w, const std::vector<llm::Message>& messages, bool multimodal,
                       bool reasoningForAll) {
  w.BeginArray();
  for (const auto& m : messages) {
    w.BeginObject().Key("role").String(llm::String(m.Role));
    if (m.Content) {
      w.Key("content");
      chatV3WriteContent(w, *m.Content, multimodal);
    }
    if (m.Role == llm::Role::Assistant && (!m.ReasoningContent.empty() || reasoningForAll))
      w.Key("reasoning_content").String(m.ReasoningContent);
    if (!m.ToolCalls.empty()) w.Key("tool_calls").RawValue(llm::MarshalToolCalls(m.ToolCalls));
    if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
    w.EndObject();
  }
  w.EndArray();
}

const chatV3Any* chatV3Argument(const llm::ArgumentMap& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it->second;
}

// chatV3EnableThinking: a "thinking" map's "type" decides when present; else Thinking "enabled".
bool chatV3EnableThinking(const llm::ArgumentMap& args, const llm::Parameters& params) {
  bool enabled = params.Thinking == "enabled";
  if (const auto* t = chatV3Argument(args, "thinking"); t && t->is_object()) {
    const auto* type = base::json::FindMember(*t, "type");
    if (type && type->is_string()) enabled = type->get<std::string>() != "disabled";
  }
  return enabled;
}

// The wire form of a chunk, read leniently as the peers' stream readers do: a member of another
// kind is left empty (an object member that is no object is absent).
struct chatV3Text : std::optional<std::string> {  // only a string is taken
  base::Error UnmarshalJSON(std::string_view raw) {
    if (base::json::KindName(raw) != "string") return {};
    if (auto text = base::json::Unquote(raw)) emplace(std::move(*text));
    return {};
  }
};
struct chatV3FunctionWire {
  std::string Name, Arguments;
  static constexpr std::string_view kRecordName = "chatV3FunctionWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};
struct chatV3ToolCallWire {
  std::string Type, ID;
  int Index = 0;
  ObjectMember<chatV3FunctionWire> Function;
  std::string ThoughtSignature;
  static constexpr std::string_view kRecordName = "chatV3ToolCallWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("id", s.ID);
    v("index", s.Index);
    v("function", s.Function);
    v("thought_signature", s.ThoughtSignature);
  }
};
struct chatV3DeltaWire {
  chatV3Text Content, ReasoningContent;
  std::vector<chatV3ToolCallWire> ToolCalls;
  static constexpr std::string_view kRecordName = "chatV3DeltaWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
    v("reasoning_content", s.ReasoningContent);
    v("tool_calls", s.ToolCalls);
  }
};
struct chatV3ChoiceWire {
  int64_t Index = 0;
  std::string FinishReason;
  ObjectMember<chatV3DeltaWire> Delta;
  static constexpr std::string_view kRecordName = "chatV3ChoiceWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("index", s.Index);
    v("finish_reason", s.FinishReason);
    v("delta", s.Delta);
  }
};
struct chatV3PromptDetailsWire {
  int64_t CachedTokens = 0, CreateCacheTokens = 0;
  static constexpr std::string_view kRecordName = "chatV3PromptDetailsWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cached_tokens", s.CachedTokens);
    v("create_cache_tokens", s.CreateCacheTokens);
  }
};
struct chatV3CompletionDetailsWire {
  int64_t ReasoningTokens = 0;
  static constexpr std::string_view kRecordName = "chatV3CompletionDetailsWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reasoning_tokens", s.ReasoningTokens);
  }
};
struct chatV3UsageWire {
  int64_t PromptTokens = 0, CompletionTokens = 0, TotalTokens = 0;
  double Credits = 0;
  std::string TaskID;
  ObjectMember<chatV3PromptDetailsWire> PromptTokensDetails;
  ObjectMember<chatV3CompletionDetailsWire> CompletionTokensDetails;
  static constexpr std::string_view kRecordName = "chatV3UsageWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("prompt_tokens", s.PromptTokens);
    v("completion_tokens", s.CompletionTokens);
    v("total_tokens", s.TotalTokens);
    v("credits", s.Credits);
    v("task_id", s.TaskID);
    v("prompt_tokens_details", s.PromptTokensDetails);
    v("completion_tokens_details", s.CompletionTokensDetails);
  }
};
struct chatV3ErrorWire {
  std::string Code, Message;
  static constexpr std::string_view kRecordName = "chatV3ErrorWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};
struct chatV3ResponseWire {
  std::string ID, TaskID;
  std::vector<chatV3ChoiceWire> Choices;
  ObjectMember<chatV3UsageWire> Usage;
  ObjectMember<chatV3ErrorWire> Error;
  static constexpr std::string_view kRecordName = "chatV3ResponseWire";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("task_id", s.TaskID);
    v("choices", s.Choices);
    v("usage", s.Usage);
    v("error", s.Error);
  }
};

llm::ToolCall chatV3ToolCall(chatV3ToolCallWire& w) {
  llm::ToolCall c;
  c.Type = std::move(w.Type);
  c.ID = std::move(w.ID);
  c.Index = w.Index;
  if (w.Function) {
    c.Function.Name = std::move(w.Function->Name);
    c.Function.Arguments = std::move(w.Function->Arguments);
  }
  c.ThoughtSignature = std::move(w.ThoughtSignature);
  return c;
}

usageV3 chatV3Usage(chatV3UsageWire& u) {
  usageV3 out;
  out.PromptTokens = u.PromptTokens;
  out.CompletionTokens = u.CompletionTokens;
  out.TotalTokens = u.TotalTokens;
  out.Credits = u.Credits;
  out.TaskID = std::move(u.TaskID);
  if (u.PromptTokensDetails) {
    out.CachedTokens = u.PromptTokensDetails->CachedTokens;
    out.CreateCacheTokens = u.PromptTokensDetails->CreateCacheTokens;
  }
  if (u.CompletionTokensDetails) out.ReasoningTokens = u.CompletionTokensDetails->ReasoningTokens;
  return out;
}

double chatV3Seconds(base::Time from, base::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

// chatV3ReaderState is the accounting state of one answer, shared by the event and finish callbacks;
// one consumer task drives both, so it needs no lock.
struct chatV3ReaderState {
  ReaderV3Options opts;
  Header header;
  std::string provider;
  std::string collected;
  bool first = true;
  std::optional<base::Time> firstAt;
  base::Time lastAt;
  usageV3 usage;
  // finishReason is the finish reason seen; the finish-aware reader watches it.
  std::string finishReason;

  pkg::logs::LoggerPtr logger() const { return pkg::logs::WithContext(opts.Ctx); }

  base::Result<chatResponseV3> onEvent(const pkg::sse::Event& ev) {
    if (collected.size() < MaxDebugEventData) {
      collected += '\n';
      collected += ev.Data;
    }
    if (base::TrimSpace(ev.Data) == "[DONE]") return std::unexpected(base::ErrEOF);
    auto decoded = decodeChatResponseV3(ev.Data);
    if (!decoded) return std::unexpected(base::Errorf("unmarshal v3 response: %w", decoded.error()));
    auto& [chunk, chunkErr] = *decoded;
    if (chunkErr) {
      llm::Error e;
      e.Code = chunkErr->Code;
      e.Message = chunkErr->Message;
      e.TaskID = chunk.TaskID;
      e.RequestID = header.Get("X-Request-Id");
      return std::unexpected(llm::NewError(std::move(e)));
    }
    const base::Time now = opts.Clock->Now();
    const llm::Tracer& t = *opts.Tracer;
    if (first) {
      t.CollectTTFB(opts.Model, provider, opts.ProductName, opts.IntentionCode,
                    chatV3Seconds(opts.Start, now), opts.ResourceType, kChatV3APIFormat);
      firstAt = now;
      first = false;
    }
    t.CollectSSEInterval(opts.Model, provider, opts.ProductName, opts.IntentionCode,
                         chatV3Seconds(lastAt, now), opts.ResourceType, kChatV3APIFormat);
    if (chunk.Usage) usage = *chunk.Usage;
    if (!chunk.Choices.empty() && !chunk.Choices.front().FinishReason.empty())
      finishReason = chunk.Choices.front().FinishReason;
    lastAt = now;
    return std::move(chunk);
  }

  void onFinish(const base::Error& last) {
    auto log = logger()->WithFields({"model", opts.Model});
    if (log->Enabled(pkg::logs::EntryLevel::Debug)) {
      // Redacted as the chat v2 reader's copy is: the raw events hold the answer's text.
      std::string text = llm::RedactorFromContext(opts.Ctx) ? llm::RedactString(opts.Ctx, collected)
                                                            : pkg::diagnosticlog::RedactSecrets(collected);
      if (collected.size() >= MaxDebugEventData) text += "\n...(truncated)";
      log->Debugf("AIGatewayV3EventData: %v", text);
    }
    const base::Error outcome =
        normalizeStreamEndErr(last, finishReason, [this] { return newPrematureEOFErr(header); });
    if (outcome && !base::Is(outcome, base::Canceled)) {
      logger()
          ->WithError(outcome)
          ->WithFields({"model", opts.Model, "task_id", header.Get("Aigc-Gateway-Taskid")})
          ->Error("AIGCV3Failed");
    }
    const llm::Tracer& t = *opts.Tracer;
    const std::pair<std::string_view, int64_t> kinds[] = {
        {"total_tokens", usage.TotalTokens},   {"completion_tokens", usage.CompletionTokens},
        {"prompt_tokens", usage.PromptTokens}, {"reasoning_tokens", usage.ReasoningTokens},
        {"cached_tokens", usage.CachedTokens}, {"create_cache_tokens", usage.CreateCacheTokens}};
    for (const auto& [kind, count] : kinds) {
      t.CollectLLMTokenUsed(count, opts.Model, provider, opts.ProductName, opts.IntentionCode, kind,
                            opts.ResourceType, opts.SceneAgent, kChatV3APIFormat, opts.ScenePlan);
    }
    t.CollectLLMRequestCount(opts.Model, provider, opts.ProductName, opts.IntentionCode, opts.ResourceType,
                             opts.SceneAgent, kChatV3APIFormat, opts.ScenePlan);
    if (usage.CompletionTokens > 0 && firstAt) {
      t.CollectTPOT(opts.Model, provider, opts.ProductName, opts.IntentionCode,
                    chatV3Seconds(*firstAt, lastAt) / static_cast<double>(usage.CompletionTokens),
                    opts.ResourceType, kChatV3APIFormat);
    }
    t.CollectAIGatewayDuration(opts.Model, provider, opts.ProductName, opts.IntentionCode,
                               chatV3Seconds(opts.Start, opts.Clock->Now()), opts.ResourceType, finishReason,
                               outcome, kChatV3APIFormat);
    t.CollectAIGatewayErrorMapping(opts.Model, provider, opts.ProductName, opts.IntentionCode, outcome);
    t.CollectLiveSSRDecrement(opts.Model, "ai_gateway", opts.ProductName, opts.IntentionCode);
  }
};

llm::Usage chatV3ModelUsage(const std::optional<usageV3>& u) {
  llm::Usage out;
  out.CacheTokens = llm::CacheTokens{};
  if (!u) return out;
  out.PromptTokens = u->PromptTokens;
  out.CompletionTokens = u->CompletionTokens;
  out.TotalTokens = u->TotalTokens;
  out.Credits = u->Credits;
  out.TaskID = u->TaskID;
  out.CacheTokens =
      llm::CacheTokens{.CreateCacheTokens = u->CreateCacheTokens, .CachedTokens = u->CachedTokens};
  return out;
}

base::Error chatV3FinishCause(std::string_view reason) {
  switch (llm::ParseFinishReason(reason)) {
    case llm::FinishReason::Stop:
    case llm::FinishReason::ToolCalls:
      return {};
    case llm::FinishReason::Length:
      return ErrOutputTokenExceedLimit;
    case llm::FinishReason::Context:
      return ErrPromptTokenExceedLimit;
    case llm::FinishReason::Sensitive:
    case llm::FinishReason::ContentFilter:
      return ErrAuditFailed;
    case llm::FinishReason::None:
    case llm::FinishReason::Other:
      break;
  }
  if (reason == "stop_sequence") return {};
  return base::Errorf("AIGateway V3 returns unknown finish reason: %s", reason);
}

class chatCompletionV3 final : public internal::gatewayChatModel {
 public:
  using gatewayChatModel::gatewayChatModel;

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
};

llm::ChatStreamPtr chatCompletionV3::Generate(const base::Context& ctx,
                                              const std::vector<llm::Message>& messages,
                                              const llm::Parameters& params) {
  const llm::ModelConfig& entry = cfg_;
  const std::string url = cfg_.Endpoint + std::string(ChatV3Path);
  std::string body = buildRequestV3(entry, messages, params);
  const base::Clock& clock = cli_->Clock();
  const base::Time start = clock.Now();
  const std::string model = entry.Version().empty() ? entry.Name() : entry.Name() + "_" + entry.Version();
  const std::string resourceType = params.GetResourceType();

  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.original_model", entry.Name(), "llm.model", model, "llm.provider",
                               entry.Provider())});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);
  tracer_->CollectLiveSSRIncrement(model, "ai_gateway", params.ProductName, params.IntentionCode);

  PostOptions opts{.ModelName = entry.Name(),
                   .HandleFixedEndpoint = true,
                   .SetSessionHeader = true,
                   .ParseHTTPError = v3ErrorParser(clock)};
  auto resp = cli_->PostStream(spanCtx, url, std::move(body), &params, &opts);
  if (!resp) {
    const base::Error err = resp.error();
    si->OnError(err);
    tracer_->CollectAIGatewayDuration(model, "unknown", params.ProductName, params.IntentionCode,
                                      chatV3Seconds(start, clock.Now()), resourceType, "", err,
                                      kChatV3APIFormat);
    tracer_->CollectAIGatewayErrorMapping(model, "unknown", params.ProductName, params.IntentionCode, err);
    tracer_->CollectLiveSSRDecrement(model, "ai_gateway", params.ProductName, params.IntentionCode);
    pkg::logs::WithContext(ctx)->WithError(err)->WithFields({"model", model})->Error("AIGCFailed");
    return llm::NewErrorMessageStream(err);
  }
  const std::string apiProvider = resp->Headers.Get("Aigc-Gateway-Api-Provider");
  span->SetAttribute("llm.api_provider", apiProvider.empty() ? std::string("original") : apiProvider);
  auto reader = NewReaderV3({.Resp = &*resp,
                             .Ctx = spanCtx,
                             .Model = model,
                             .ProductName = params.ProductName,
                             .IntentionCode = params.IntentionCode,
                             .ResourceType = resourceType,
                             .Start = start,
                             .Tracer = tracer_,
                             .SceneAgent = params.Agent,
                             .ScenePlan = params.Plan,
                             .Clock = &clock});
  llm::ChatStreamPtr stream = std::make_unique<StreamV3>(std::move(reader));
  stream = tracing::NewTracingStream(
      ctx, std::move(stream), si,
      entry.ToolCallsProcessor() ? entry.ToolCallsProcessor() : llm::IndexBasedToolCallsProcessor());
  stream = llm::NewAnomalyStream(spanCtx, std::move(stream), model);
  return llm::NewStreamLogger(spanCtx, std::move(stream), start, &clock);
}

}  // namespace

std::string chatV3ModelID(const llm::ModelConfig& entry, const llm::Parameters& params) {
  std::string id = entry.Provider() + "/" + chatRequestModelName(entry, params);
  if (!entry.Version().empty()) id += "/" + entry.Version();
  return id;
}

std::string buildRequestV3(const llm::ModelConfig& entry, const std::vector<llm::Message>& messages,
                           const llm::Parameters& params) {
  llm::ArgumentMap args = params.LLMArguments;
  if (entry.BuildParamsFunc()) entry.BuildParamsFunc()(args, params);

  base::json::Writer w;
  w.BeginObject();
  w.Key("model").String(chatV3ModelID(entry, params));
  w.Key("messages");
  convertMessagesV3(w, messages, entry.SupportMultimodal(),
                    entry.ReasoningContentMode() != llm::ReasoningContentModeDiscardAll);
  w.Key("stream").Bool(true);
  w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  if (params.MaxTokens != 0) w.Key("max_completion_tokens").Int(params.MaxTokens);
  if (params.Temperature != 0) w.Key("temperature").Double(params.Temperature);
  if (params.TopP != 0) w.Key("top_p").Double(params.TopP);
  if (!params.Stop.empty()) {
    w.Key("stop").BeginArray();
    for (const auto& s : params.Stop) w.String(s);
    w.EndArray();
  }
  if (!params.Tools.empty()) {
    w.Key("tools").BeginArray();
    for (const auto& t : params.Tools) {
      std::string encoded;
      if (t.AppendJSON(encoded)) continue;  // a tool whose schema cannot be written is not offered
      w.RawValue(encoded);
    }
    w.EndArray();
    if (!params.ToolChoice.empty()) w.Key("tool_choice").String(params.ToolChoice);
  }
  if (params.ParallelToolCalls) w.Key("parallel_tool_calls").Bool(*params.ParallelToolCalls);
  if (const auto* e = chatV3Argument(args, "reasoning_effort");
      e && e->is_string() && !e->get<std::string>().empty())
    w.Key("reasoning_effort").String(e->get<std::string>());
  w.Key("enable_thinking").Bool(chatV3EnableThinking(args, params));
  if (!args.empty()) {
    w.Key("extended_llm_arguments").BeginObject();
    for (const auto& [k, v] : args) {
      if (base::record::CheckDocument(v)) continue;  // a value that cannot be written is left out
      w.Key(k).Value(v);
    }
    w.EndObject();
  }
  w.Key("sec_text").BeginObject().Key("from").String(params.From).Key("scene").String(params.Scene);
  w.Key("extra_text");
  if (params.ExtraText.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : params.ExtraText) w.String(t);
    w.EndArray();
  }
  w.Key("answer_flag").Int(params.AnswerFlag).EndObject();
  w.EndObject();
  return w.Take();
}

base::Result<std::pair<chatResponseV3, std::optional<errorV3>>> decodeChatResponseV3(std::string_view data) {
  data = base::TrimSpace(data);
  auto members = base::json::Members(data);
  if (!members) {
    if (base::Error syntax = base::json::Valid(data)) return std::unexpected(syntax);
    return std::unexpected(base::New(base::json::MismatchText("chatResponseV3", "object", base::json::KindName(data))));
  }
  chatV3ResponseWire w;
  (void)base::record::UnmarshalMembers(*members, w);  // lenient: a mismatch leaves its member empty
  chatResponseV3 r;
  r.ID = std::move(w.ID);
  r.TaskID = std::move(w.TaskID);
  r.Choices.reserve(w.Choices.size());
  for (auto& c : w.Choices) {
    choiceV3 choice;
    choice.Index = c.Index;
    choice.FinishReason = std::move(c.FinishReason);
    if (c.Delta) {
      deltaV3 delta;
      delta.Content = std::move(c.Delta->Content);
      delta.ReasoningContent = std::move(c.Delta->ReasoningContent);
      for (auto& call : c.Delta->ToolCalls) delta.ToolCalls.push_back(chatV3ToolCall(call));
      choice.Delta = std::move(delta);
    }
    r.Choices.push_back(std::move(choice));
  }
  if (w.Usage) r.Usage = chatV3Usage(*w.Usage);
  std::optional<errorV3> err;
  if (w.Error) err = errorV3{.Code = std::move(w.Error->Code), .Message = std::move(w.Error->Message)};
  return std::pair{std::move(r), std::move(err)};
}

ParseHTTPErrorFunc v3ErrorParser(const base::Clock& clock) {
  return [&clock](const Header& header, int status, std::string_view body) {
    return parseV3HTTPError(header, status, body, clock);
  };
}

base::Error parseV3HTTPError(const Header& header, int status, std::string_view body,
                             const base::Clock& clock) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  e.HTTPCode = status;
  if (auto decoded = decodeChatResponseV3(body)) {
    if (!decoded->first.TaskID.empty()) e.TaskID = decoded->first.TaskID;
    if (decoded->second) {
      e.Code = decoded->second->Code;
      e.Message = decoded->second->Message;
      SetRetryAfterFromHeader(&e, header, clock);
      return llm::NewError(std::move(e));
    }
  }
  if (e.Code.empty()) e.Code = "GatewayError";
  if (e.Message.empty()) e.Message = std::string(body);
  SetRetryAfterFromHeader(&e, header, clock);
  return llm::NewError(std::move(e));
}

std::unique_ptr<ChatReaderV3> NewReaderV3(ReaderV3Options opts) {
  auto st = std::make_shared<chatV3ReaderState>();
  std::unique_ptr<base::Reader> body;
  if (opts.Resp) {
    st->header = opts.Resp->Headers;
    body = std::move(opts.Resp->Body);
  }
  if (!body) body = std::make_unique<base::StringReader>("");
  opts.Resp = nullptr;
  if (!opts.Tracer) opts.Tracer = std::make_shared<const llm::NoopTracer>();
  if (!opts.Clock) opts.Clock = &base::RealClock();
  st->provider = extractMetricProvider(st->header);
  st->lastAt = opts.Start;
  st->opts = std::move(opts);
  auto inner = pkg::sse::NewGenericReader<chatResponseV3>(
      std::move(body), [st](const pkg::sse::Event& ev) { return st->onEvent(ev); },
      [st](const base::Error& last) { st->onFinish(last); });
  // The finish reason lives in the shared state; the alias keeps that state alive with it.
  std::shared_ptr<const std::string> finish(st, &st->finishReason);
  Header header = st->header;
  return newFinishAwareReader<chatResponseV3>(std::move(inner), std::move(finish),
                                              [header] { return newPrematureEOFErr(header); });
}

llm::Piece StreamV3::Delta() {
  if (err_) return llm::Piece{.Message = {}, .Err = err_};
  auto r = reader_->Read();
  if (!r) {
    err_ = r.error();
    return llm::Piece{.Message = {}, .Err = err_};
  }
  llm::Message m;
  m.Role = llm::Role::Assistant;
  if (r->Choices.empty()) return llm::Piece{.Message = std::move(m), .Err = {}};
  const choiceV3& c = r->Choices.front();
  if (c.Delta) {
    if (c.Delta->Content) m.Content = llm::MakeContent<llm::TextContent>(*c.Delta->Content);
    if (c.Delta->ReasoningContent) m.ReasoningContent = *c.Delta->ReasoningContent;
    m.ToolCalls = c.Delta->ToolCalls;
  }
  if (!c.FinishReason.empty()) {
    m.SetFinishReason(c.FinishReason);
    llm::FinishError fin;
    fin.SetReason(c.FinishReason);
    fin.Usage = chatV3ModelUsage(r->Usage);
    fin.ExternalID = r->ID;
    fin.Cause = chatV3FinishCause(c.FinishReason);
    err_ = llm::NewFinishError(std::move(fin));
  }
  return llm::Piece{.Message = std::move(m), .Err = {}};
}

base::Error StreamV3::Close() { return reader_->Close(); }

llm::ChatModelPtr newChatCompletionV3(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer) {
  return std::make_shared<chatCompletionV3>(std::move(cli), std::move(cfg), std::move(tracer));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
