#include "rer-over/ollmagent/llm/aigateway/response.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/chat_completion.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {


// The output text of a tool result whose images follow as a user item.
constexpr std::string_view kToolImagesFollowText = "工具已执行完成，请参考后续消息中的返回结果。";

bool isResponsesImage(const llm::MessageContent* c) {
  return std::get_if<llm::ImageContent>(c) || std::get_if<llm::ImageDetailContent>(c) ||
         std::get_if<llm::ImageRefContent>(c);
}

std::string responsesImageURL(const llm::MessageContent* c) {
  if (auto* i = std::get_if<llm::ImageContent>(c)) return i->URL;
  if (auto* i = std::get_if<llm::ImageDetailContent>(c)) return i->URL;
  if (auto* i = std::get_if<llm::ImageRefContent>(c)) return i->URL;
  return {};
}

void writeResponsesImagePart(base::json::Writer& w, const std::string& url) {
  w.BeginObject().Key("type").String("input_image").Key("image_url").String(url).EndObject();
}

void writeResponsesTextPart(base::json::Writer& w, std::string_view text) {
  w.BeginObject().Key("type").String("input_text").Key("text").String(text).EndObject();
}

// writeResponseContent writes the content of a user or assistant item: a string unless images are in it.
void writeResponseContent(base::json::Writer& w, const llm::ContentPtr& content) {
  if (!content) {
    w.String("");
    return;
  }
  if (isResponsesImage(content.get())) {
    w.BeginArray();
    writeResponsesImagePart(w, responsesImageURL(content.get()));
    w.EndArray();
    return;
  }
  const auto* mm = std::get_if<llm::MultimodalContent>(content.get());
  bool hasImage = false;
  if (mm)
    for (const auto& p : mm->Parts) hasImage = hasImage || (p && isResponsesImage(p.get()));
  if (!hasImage) {
    w.String(content->Text());
    return;
  }
  w.BeginArray();
  for (const auto& p : mm->Parts) {
    if (!p) continue;
    if (isResponsesImage(p.get())) {
      writeResponsesImagePart(w, responsesImageURL(p.get()));
    } else if (auto* t = std::get_if<llm::TextContent>(p.get())) {
      if (!base::TrimSpace(t->Value).empty()) writeResponsesTextPart(w, t->Value);
    } else if (auto* d = std::get_if<llm::DocumentContent>(p.get())) {
      writeResponsesTextPart(
          w, base::Sprintf(
                 "<document>\n<source>%s</source>\n<document_content>\n%s\n</document_content>\n</document>",
                 d->Source, d->Content));
    }
  }
  w.EndArray();
}

// responsesToolContentParts gives the parts of a tool result that holds images; none without images.
std::optional<std::string> responsesToolContentParts(const llm::ContentPtr& content) {
  if (!content) return std::nullopt;
  base::json::Writer w;
  if (isResponsesImage(content.get())) {
    w.BeginArray();
    writeResponsesImagePart(w, responsesImageURL(content.get()));
    w.EndArray();
    return w.Take();
  }
  const auto* mm = std::get_if<llm::MultimodalContent>(content.get());
  if (!mm) return std::nullopt;
  bool hasImage = false;
  w.BeginArray();
  for (const auto& p : mm->Parts) {
    if (!p) continue;
    if (isResponsesImage(p.get())) {
      hasImage = true;
      writeResponsesImagePart(w, responsesImageURL(p.get()));
    } else if (auto* t = std::get_if<llm::TextContent>(p.get())) {
      auto trimmed = base::TrimSpace(t->Value);
      if (!trimmed.empty()) writeResponsesTextPart(w, trimmed);
    }
  }
  w.EndArray();
  if (!hasImage) return std::nullopt;
  return w.Take();
}

std::string responsesContentText(const llm::ContentPtr& c) { return c ? c->Text() : std::string(); }

void writeResponsesInput(base::json::Writer& w, const std::vector<llm::Message>& messages, bool systemAsInput,
                         std::string& instructions) {
  w.BeginArray();
  for (const auto& m : messages) {
    switch (m.Role) {
      case llm::Role::User:
        w.BeginObject().Key("role").String("user").Key("content");
        writeResponseContent(w, m.Content);
        w.EndObject();
        break;
      case llm::Role::Assistant:
        if (!responsesContentText(m.Content).empty()) {
          w.BeginObject().Key("role").String("assistant").Key("content");
          writeResponseContent(w, m.Content);
          w.EndObject();
        }
        for (const auto& call : m.ToolCalls) {
          w.BeginObject().Key("type").String("function_call");
          if (!call.ID.empty()) w.Key("call_id").String(call.ID);
          if (!call.Function.Name.empty()) w.Key("name").String(call.Function.Name);
          if (!call.Function.Arguments.empty()) w.Key("arguments").String(call.Function.Arguments);
          w.EndObject();
        }
        break;
      case llm::Role::System:
        if (systemAsInput) {
          w.BeginObject()
              .Key("role")
              .String("developer")
              .Key("content")
              .String(responsesContentText(m.Content))
              .EndObject();
        } else {
          instructions = responsesContentText(m.Content);
        }
        break;
      case llm::Role::Tool: {
        auto parts = responsesToolContentParts(m.Content);
        w.BeginObject().Key("type").String("function_call_output");
        if (!m.ToolCallID.empty()) w.Key("call_id").String(m.ToolCallID);
        w.Key("output").String(parts ? kToolImagesFollowText
                                     : std::string_view(responsesContentText(m.Content)));
        w.EndObject();
        if (parts) w.BeginObject().Key("role").String("user").Key("content").RawValue(*parts).EndObject();
        break;
      }
      default:
        break;
    }
  }
  w.EndArray();
}

const nlohmann::ordered_json* responsesArgument(const llm::ArgumentMap& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it->second;
}

bool responsesIsInteger(const nlohmann::ordered_json& v) { return v.is_number_integer(); }

int64_t responsesInteger(const nlohmann::ordered_json& v) {
  return v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
}

// responsesCacheSettings is the cache configuration the "expire_at" and "caching" arguments ask for.
struct responsesCacheSettings {
  bool enabled = false;
  int64_t expireAt = 0;
};

void writeResponsesTool(base::json::Writer& w, const llm::FunctionTool& t) {
  w.BeginObject().Key("type").String("function");
  w.Key("name").String(t.Function.Name).Key("description").String(t.Function.Description);
  w.Key("parameters").BeginObject().Key("type").String(t.Function.Parameters.Type).Key("properties");
  auto props = t.Function.Parameters.Properties ? t.Function.Parameters.Properties->MarshalJSON()
                                                : base::Result<std::string>("null");
  w.RawValue(props ? *props : "null");
  w.Key("required");
  if (t.Function.Parameters.Required) {
    w.BeginArray();
    for (const auto& r : *t.Function.Parameters.Required) w.String(r);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject().EndObject();
}

class responseCompletion final : public internal::gatewayChatModel {
 public:
  using gatewayChatModel::gatewayChatModel;

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
};

llm::ChatStreamPtr responseCompletion::Generate(const base::Context& ctx,
                                                const std::vector<llm::Message>& messages,
                                                const llm::Parameters& params) {
  const llm::ModelConfig& entry = cfg_;
  if (params.OverwriteRequestModelName != entry.Name() + "-cache")
    return newChatCompletion(cli_, cfg_, tracer_)->Generate(ctx, messages, params);
  if (auto [fire, code] = shouldInjectFault(); fire) return injectedFaultStream(code);

  const std::string url = cfg_.Endpoint + std::string(ResponsesPath);
  std::string body = buildResponseRequest(entry, messages, params);
  const base::Clock& clock = cli_->Clock();
  const base::Time start = clock.Now();

  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.original_model", entry.Name(), "llm.model", entry.Name(), "llm.provider",
                               entry.Provider())});
  auto si = tracing::NewStreamInterceptor(span, start, &clock);
  tracer_->CollectLiveSSRIncrement(entry.Name(), "ai_gateway", params.ProductName, params.IntentionCode);

  PostOptions opts{.HandleFixedEndpoint = true,
                   .ParseHTTPError = parseresponseCompletionHTTPError,
                   .ParseSSEFallback = parseresponseCompletionSSEFallback};
  const std::string resourceType = params.GetResourceType();
  auto resp = cli_->PostStream(spanCtx, url, std::move(body), &params, &opts);
  if (!resp) {
    const base::Error err = resp.error();
    si->OnError(err);
    std::string provider = "unknown";
    if (const auto* e = base::As<llm::Error>(err); e && !e->Provider.empty()) provider = e->Provider;
    const double secs = std::chrono::duration<double>(clock.Now() - start).count();
    tracer_->CollectAIGatewayDuration(entry.Name(), provider, params.ProductName, params.IntentionCode, secs,
                                      resourceType, "", err, std::string(APIVersionResponse));
    tracer_->CollectAIGatewayErrorMapping(entry.Name(), provider, params.ProductName, params.IntentionCode,
                                          err);
    tracer_->CollectLiveSSRDecrement(entry.Name(), "ai_gateway", params.ProductName, params.IntentionCode);
    pkg::logs::WithContext(ctx)->WithError(err)->WithFields({"model", entry.Name()})->Error("AIGCFailed");
    return llm::NewErrorMessageStream(err);
  }
  const std::string apiProvider = resp->Headers.Get("Aigc-Gateway-Api-Provider");
  span->SetAttribute("llm.api_provider", apiProvider.empty() ? std::string("original") : apiProvider);
  auto reader = NewResponseReader(spanCtx, std::move(*resp),
                                  {.Model = entry.Name(),
                                   .ProductName = params.ProductName,
                                   .IntentionCode = params.IntentionCode,
                                   .ResourceType = resourceType,
                                   .Start = start,
                                   .Tracer = tracer_,
                                   .SceneAgent = params.Agent,
                                   .ScenePlan = params.Plan,
                                   .Clock = &clock});
  llm::ChatStreamPtr stream = std::make_unique<ResponseStream>(std::move(reader));
  stream = tracing::NewTracingStream(
      ctx, std::move(stream), si,
      entry.ToolCallsProcessor() ? entry.ToolCallsProcessor() : llm::IndexBasedToolCallsProcessor());
  stream = llm::NewAnomalyStream(spanCtx, std::move(stream), entry.Name());
  return llm::NewStreamLogger(spanCtx, std::move(stream), start, &clock);
}

// An error body's "error" member, read when it is an object (its text members leniently).
struct responsesErrorFields {
  std::string Code, Message;
  static constexpr std::string_view kRecordName = "responsesErrorFields";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};
struct responsesErrorMember {
  bool Object = false;
  responsesErrorFields Fields;
  base::Error UnmarshalJSON(std::string_view raw) {
    if (base::json::KindName(raw) != "object") return {};
    Object = true;
    std::vector<base::Error> mismatches;  // lenient
    (void)base::record::Unmarshal(raw, Fields, {.Mismatches = &mismatches});
    return {};
  }
};
struct responsesErrorBody {
  responsesErrorMember Error;
  static constexpr std::string_view kRecordName = "responsesErrorBody";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
  }
};

// fillResponsesError reads an error body: an "error" object's code and message, else the body's own
// error record. False when neither decodes.
bool fillResponsesError(llm::Error& e, std::string_view body) {
  if (!base::json::Valid(body) && base::json::KindName(body) == "object") {
    responsesErrorBody got;
    std::vector<base::Error> mismatches;  // lenient: members of another kind stay empty
    (void)base::record::Unmarshal(body, got, {.Mismatches = &mismatches});
    if (got.Error.Object) {
      e.Code = std::move(got.Error.Fields.Code);
      e.Message = std::move(got.Error.Fields.Message);
      return true;
    }
  }
  return !e.DecodeJSON(body);
}

llm::Error responsesErrorFromHeader(const Header& header, int status) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  e.HTTPCode = status;
  e.Provider = header.Get("Aigc-Gateway-Api-Provider");
  return e;
}

}  // namespace

llm::ChatModelPtr newResponseCompletion(std::shared_ptr<const Client> cli, ModelConfig cfg,
                                        TracerPtr tracer) {
  return std::make_shared<responseCompletion>(std::move(cli), std::move(cfg), std::move(tracer));
}

std::string buildResponseRequest(const llm::ModelConfig& entry, const std::vector<llm::Message>& messages,
                                 const llm::Parameters& params) {
  const llm::ArgumentMap& args = params.LLMArguments;
  const auto* caching = responsesArgument(args, "caching");
  const bool systemAsInput = caching && !caching->is_null();

  base::json::Writer w;
  w.BeginObject();
  w.Key("model").String(entry.Provider() + "/" + params.OverwriteRequestModelName);
  std::string instructions;
  w.Key("input");
  writeResponsesInput(w, messages, systemAsInput, instructions);
  if (!instructions.empty()) w.Key("instructions").String(instructions);
  w.Key("stream").Bool(true);
  if (params.Temperature != 0) w.Key("temperature").Double(params.Temperature);
  if (params.TopP != 0) w.Key("top_p").Double(params.TopP);
  if (params.MaxTokens != 0) w.Key("max_output_tokens").Int(params.MaxTokens);

  std::optional<bool> store;
  std::string previousResponseID;
  std::optional<responsesCacheSettings> cache;
  if (const auto* v = responsesArgument(args, "previous_response_id");
      v && v->is_string() && !v->get<std::string>().empty())
    previousResponseID = v->get<std::string>();
  if (const auto* v = responsesArgument(args, "store"); v && v->is_boolean()) store = v->get<bool>();
  if (const auto* v = responsesArgument(args, "expire_at");
      v && responsesIsInteger(*v) && responsesInteger(*v) > 0) {
    if (!cache) cache = responsesCacheSettings{.enabled = true};
    cache->expireAt = responsesInteger(*v);
  }
  if (caching && caching->is_object()) {
    if (!cache) cache = responsesCacheSettings{};
    const auto* type = base::json::FindMember(*caching, "type");
    if (type && type->is_string() && type->get<std::string>() == "enabled") cache->enabled = true;
  }
  if (store) w.Key("store").Bool(*store);
  if (!previousResponseID.empty()) w.Key("previous_response_id").String(previousResponseID);

  if (!params.Tools.empty()) {
    w.Key("tools").BeginArray();
    for (const auto& t : params.Tools) writeResponsesTool(w, t);
    w.EndArray();
    if (!params.ToolChoice.empty()) w.Key("tool_choice").String(params.ToolChoice);
  }
  if (params.ParallelToolCalls) w.Key("parallel_tool_calls").Bool(*params.ParallelToolCalls);

  std::string effort;
  if (entry.BuildParamsFunc()) {
    llm::ArgumentMap built;
    entry.BuildParamsFunc()(built, params);
    if (const auto* v = responsesArgument(built, "reasoning_effort");
        v && v->is_string())
      effort = v->get<std::string>();
  } else {
    effort = params.ReasoningEffort;
  }
  if (!effort.empty()) w.Key("reasoning").BeginObject().Key("effort").String(effort).EndObject();
  if (params.Thinking == "enabled") w.Key("enable_thinking").Bool(true);
  if (params.Thinking == "disabled") w.Key("enable_thinking").Bool(false);
  if (cache) {
    w.Key("cache_config").BeginObject().Key("enabled").Bool(cache->enabled);
    if (cache->expireAt != 0) w.Key("expire_at").Int(cache->expireAt);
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
  if (!params.ExtendedArguments.empty()) {
    w.Key("extended_llm_arguments").BeginObject();
    for (const auto& [k, v] : params.ExtendedArguments) {
      if (base::record::CheckDocument(*v)) continue;  // a value that cannot be written is left out
      w.Key(k).Value(*v);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Error parseresponseCompletionHTTPError(const Header& header, int status, std::string_view body) {
  llm::Error e = responsesErrorFromHeader(header, status);
  (void)fillResponsesError(e, body);  // an undecodable body leaves code and message empty
  if (e.RetryAfterMs == 0) e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header);
  return llm::NewError(std::move(e));
}

base::Error parseresponseCompletionSSEFallback(const Header& header, int status, std::string_view body) {
  llm::Error e = responsesErrorFromHeader(header, status);
  if (e.Provider.empty()) e.Provider = "default";
  if (!fillResponsesError(e, body)) {
    e.Code = "GatewayError";
    e.Message = base::Sprintf("content-type unexpected. got: %s", header.Get("Content-Type"));
  }
  if (e.RetryAfterMs == 0) e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header);
  return llm::NewError(std::move(e));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
