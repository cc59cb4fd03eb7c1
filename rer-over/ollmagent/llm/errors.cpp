#include "rer-over/ollmagent/llm/errors.h"

#include <memory>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace rer_over::ollmagent::llm {

const base::Error ErrOutputTokenExceedLimit = base::New("output token exceed limit");
const base::Error ErrPromptTokenExceedLimit = base::New("prompt token exceed limit");
const base::Error ErrAuditFailed = base::New("audit failed");

std::string Error::Text() const {
  return base::Sprintf("code:%s message:%s taskid:%s requestid:%s", Code, Message, TaskID, RequestID);
}

std::vector<base::Error> Error::Unwrap() const {
  if (!InnerErr) return {};
  return {InnerErr};
}

void Error::AppendJSON(std::string& out) const {
  base::json::Writer w;
  w.BeginObject();
  auto text = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) w.Key(k).String(v);
  };
  text("code", Code);
  text("message", Message);
  text("task_id", TaskID);
  text("request_id", RequestID);
  text("external_id", ExternalID);
  if (RetryAfterMs != 0) w.Key("retry_after_ms").Int(RetryAfterMs);
  w.EndObject();
  out += w.str();
}

base::Error Error::DecodeJSON(std::string_view raw) {
  auto members = base::json::Members(base::TrimSpace(raw));
  if (!members) return members.error();
  Error next = *this;
  for (const auto& m : *members) {
    std::string* field = nullptr;
    if (m.key == "code")
      field = &next.Code;
    else if (m.key == "message")
      field = &next.Message;
    else if (m.key == "task_id")
      field = &next.TaskID;
    else if (m.key == "request_id")
      field = &next.RequestID;
    else if (m.key == "external_id")
      field = &next.ExternalID;
    if (field) {
      if (base::TrimSpace(m.value) == "null") continue;
      auto s = base::json::Unquote(base::TrimSpace(m.value));
      if (!s) return s.error();
      *field = std::move(*s);
    } else if (m.key == "retry_after_ms") {
      if (base::TrimSpace(m.value) == "null") continue;
      auto n = base::ParseInt(base::TrimSpace(m.value));
      if (!n) return n.error();
      next.RetryAfterMs = *n;
    }
  }
  *this = std::move(next);
  return {};
}

base::Error NewError(Error e) { return base::Error(std::make_shared<const Error>(std::move(e))); }

void Usage::AppendJSON(std::string& out) const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("completion_tokens").Int(CompletionTokens);
  w.Key("prompt_tokens").Int(PromptTokens);
  w.Key("total_tokens").Int(TotalTokens);
  if (ReasoningTokens != 0) w.Key("reasoning_tokens").Int(ReasoningTokens);
  if (Credits != 0) w.Key("credits").Double(Credits);
  if (!TaskID.empty()) w.Key("task_id").String(TaskID);
  w.Key("cache_tokens");
  if (CacheTokens) {
    w.BeginObject()
        .Key("create_cache_tokens")
        .Int(CacheTokens->CreateCacheTokens)
        .Key("cached_tokens")
        .Int(CacheTokens->CachedTokens)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  out += w.str();
}

std::string FinishError::Text() const {
  if (Cause) return base::Sprintf("finish reason: %s: %v", Reason, Cause);
  return base::Sprintf("finish reason: %s", Reason);
}

std::vector<base::Error> FinishError::Unwrap() const {
  if (!Cause) return {};
  return {Cause};
}

bool FinishError::IsChargeable() const {
  return Reason != FinishReasonContext && Reason != FinishReasonSensitive &&
         Reason != FinishReasonContentFilter;
}

bool IsChargeable(const FinishError* e) { return e != nullptr && e->IsChargeable(); }

base::Error NewFinishError(FinishError e) {
  return base::Error(std::make_shared<const FinishError>(std::move(e)));
}

std::shared_ptr<const FinishError> FindFinishError(const base::Error& err) {
  if (!err) return nullptr;
  if (auto p = std::dynamic_pointer_cast<const FinishError>(err.Shared())) return p;
  for (const auto& cause : err.Unwrap()) {
    if (auto p = FindFinishError(cause)) return p;
  }
  return nullptr;
}

std::optional<FinishReason> IsFinishError(const base::Error& err) {
  if (const auto* f = base::As<FinishError>(err)) return f->Reason;
  return std::nullopt;
}

}  // namespace rer_over::ollmagent::llm
