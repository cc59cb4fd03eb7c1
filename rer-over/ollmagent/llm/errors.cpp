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

void Error::AppendJSON(std::string& out) const { out += base::record::Marshal(*this).value_or("null"); }

base::Error Error::DecodeJSON(std::string_view raw) {
  Error next = *this;
  if (base::Error err = base::record::Unmarshal(raw, next)) return err;
  *this = std::move(next);
  return {};
}

base::Error NewError(Error e) { return base::Error(std::make_shared<const Error>(std::move(e))); }

const base::Error ErrNotWorthRepeating = base::New("not worth repeating");

namespace {

// finalError is a model error that is also ErrNotWorthRepeating; it wraps nothing more, so that
// whoever classifies the record sees it as NewError made it.
class finalError final : public Error {
 public:
  explicit finalError(Error e) : Error(std::move(e)) {}
  bool Is(const base::Error& target) const override { return target == ErrNotWorthRepeating; }
};

}  // namespace

base::Error NewFinalError(Error e) { return base::Error(std::make_shared<const finalError>(std::move(e))); }

bool EndpointRefusesRequest(std::string_view type, std::string_view code) {
  if (type == "invalid_request_error" || type == "request_too_large" || type == "authentication_error" ||
      type == "permission_error") {
    return true;
  }
  // The codes of the published document for a request at fault: its input (context_length_exceeded,
  // string_above_max_length, invalid_prompt), its images (invalid_image, image_too_large, ...).
  for (std::string_view prefix : {"invalid_", "image_", "unsupported_", "empty_"}) {
    if (code.starts_with(prefix)) return true;
  }
  return code == "context_length_exceeded" || code == "string_above_max_length" || code == "request_too_large";
}

bool EndpointRefusesStatus(int status) {
  return status == 400 || status == 401 || status == 403 || status == 404 || status == 413 || status == 422;
}

Refusal EndpointRefusal(int status, std::string_view type, std::string_view code) {
  if (code == "invalid_api_key" || type == "authentication_error") return Refusal::Key;
  if (type == "permission_error") return Refusal::Permission;
  if (status == 401) return Refusal::Key;
  if (status == 403) return Refusal::Permission;
  if (EndpointRefusesRequest(type, code) || EndpointRefusesStatus(status)) return Refusal::Request;
  return Refusal::None;
}

base::Error NewRefusalError(Error e, Refusal refused, std::string model) {
  switch (refused) {
    case Refusal::None:
      return NewError(std::move(e));
    case Refusal::Request:
      return NewFinalError(std::move(e));
    case Refusal::Key:
    case Refusal::Permission:
      break;
  }
  return base::Error(std::make_shared<const RefusedError>(std::move(e), refused, std::move(model)));
}

void Usage::AppendJSON(std::string& out) const {
  // Credits come from the gateway's arithmetic; a value with no JSON form writes nothing.
  out += base::record::Marshal(*this).value_or("null");
}

std::string FinishError::Text() const {
  if (Cause) return base::Sprintf("finish reason: %s: %v", ReasonText(), Cause);
  return base::Sprintf("finish reason: %s", ReasonText());
}

std::vector<base::Error> FinishError::Unwrap() const {
  if (!Cause) return {};
  return {Cause};
}

bool FinishError::IsChargeable() const {
  return Reason != FinishReason::Context && Reason != FinishReason::Sensitive &&
         Reason != FinishReason::ContentFilter;
}

void FinishError::SetReason(std::string_view text) {
  Reason = ParseFinishReason(text);
  OtherReason = Reason == FinishReason::Other ? std::string(text) : std::string();
}

namespace {
constexpr std::pair<FinishReason, std::string_view> kFinishReasonTexts[] = {
    {FinishReason::Stop, "stop"},
    {FinishReason::Length, "length"},
    {FinishReason::Context, "context"},
    {FinishReason::Sensitive, "sensitive"},
    {FinishReason::ToolCalls, "tool_calls"},
    {FinishReason::ContentFilter, "content_filter"},
};
}  // namespace

std::string_view FinishReasonText(FinishReason reason) {
  if (reason == FinishReason::Other) return "other";
  for (const auto& [r, text] : kFinishReasonTexts) {
    if (r == reason) return text;
  }
  return "";
}

std::string FinishReasonText(FinishReason reason, std::string_view otherWords) {
  if (reason == FinishReason::Other && !otherWords.empty()) return std::string(otherWords);
  return std::string(FinishReasonText(reason));
}

FinishReason ParseFinishReason(std::string_view text) {
  if (text.empty()) return FinishReason::None;
  for (const auto& [r, known] : kFinishReasonTexts) {
    if (known == text) return r;
  }
  return FinishReason::Other;
}

bool IsCutFinishReason(FinishReason reason) {
  return reason == FinishReason::Length || reason == FinishReason::Context ||
         reason == FinishReason::ContentFilter || reason == FinishReason::Sensitive;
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
