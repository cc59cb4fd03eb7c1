// The two error types of model calls: a failed call (Error) and the end of generation for a reason
// the caller must see (FinishError), with the named finish reasons.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace rer_over::ollmagent::llm {

// FinishReason says why generation ended: a closed set, read from a provider's text and written
// as text only at the edges (ParseFinishReason, FinishReasonText). None is no reason yet; Other is a
// reason of no known kind, whose own words the holder keeps beside it (Message::OtherFinishReason,
// FinishError::OtherReason).
enum class FinishReason : uint8_t {
  None,
  Stop,           // "stop"
  Length,         // "length"
  Context,        // "context": context window exceeded
  Sensitive,      // "sensitive"
  ToolCalls,      // "tool_calls"
  ContentFilter,  // "content_filter"
  Other,          // any other text
};

// FinishReasonText is the reason's text: "" for None and "other" for Other (whose own words the
// holder keeps).
std::string_view FinishReasonText(FinishReason reason);
// FinishReasonText of a held reason: the kept words for Other, when there are any.
std::string FinishReasonText(FinishReason reason, std::string_view otherWords);
// ParseFinishReason reads a reason's text: "" is None, a text of no known kind Other.
FinishReason ParseFinishReason(std::string_view text);

// IsCutFinishReason: the answer ended before the model finished it, at the output limit or the
// context window ("length", "context"), or was stopped by a filter ("content_filter",
// "sensitive"): what was said is kept, and the user must be told it is not the whole answer.
bool IsCutFinishReason(FinishReason reason);

// The finish causes a provider reports: "output token exceed limit", "prompt token exceed limit"
// (the prompt did not fit the model's context window; callers test for it through any wrapping),
// "audit failed".
extern const base::Error ErrOutputTokenExceedLimit;
extern const base::Error ErrPromptTokenExceedLimit;
extern const base::Error ErrAuditFailed;

// Codes produced inside the model layer.
inline constexpr std::string_view CodeInvalidModel = "InvalidModel";
inline constexpr std::string_view CodeDSMLLeakClosed = "DSMLLeakClosed";

// Error is a failed model call. Code is the gateway's or adapter's error code; for user-configured
// endpoints Message holds the raw error body. HTTPCode is 0 when no HTTP answer was received.
class Error : public base::ErrorValue {
 public:
  std::string Code;
  std::string Message;
  std::string TaskID;
  std::string RequestID;
  int HTTPCode = 0;
  base::Error InnerErr;
  std::string ExternalID;
  int64_t RetryAfterMs = 0;
  std::string Provider;  // never serialised

  // Text is "code:%s message:%s taskid:%s requestid:%s".
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "llm::Error"; }

  // AppendJSON writes the tagged fields, each left out when empty.
  void AppendJSON(std::string& out) const;
  // DecodeJSON reads a gateway error body into the tagged fields; an undecodable body fails with
  // the decoder's error and leaves the record as it was.
  base::Error DecodeJSON(std::string_view raw);

  static constexpr std::string_view kRecordName = "Error";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("code", s.Code, OmitEmpty);
    v("message", s.Message, OmitEmpty);
    v("task_id", s.TaskID, OmitEmpty);
    v("request_id", s.RequestID, OmitEmpty);
    v("external_id", s.ExternalID, OmitEmpty);
    v("retry_after_ms", s.RetryAfterMs, OmitEmpty);
  }
};

// NewError wraps a filled record as an error value.
base::Error NewError(Error e);

// ErrNotWorthRepeating is what a model error also is when asking again cannot mend it: a user
// endpoint refused the request itself (invalid, too large for the model), or its answer broke a
// bound of this client. Retriers give up on it: base::Is(err, ErrNotWorthRepeating).
extern const base::Error ErrNotWorthRepeating;
// NewFinalError is NewError for such an error; the record and its text stay as NewError makes them.
base::Error NewFinalError(Error e);

// EndpointRefusesRequest tells, from the type and code of an error object a user endpoint sent,
// whether the endpoint faults the request itself (an invalid request, an input too large for the
// model or of a kind it does not take) or the caller (its key, its permission), so that sending it
// again gets the same answer. Rate limits, server errors and unknown kinds are worth another try.
bool EndpointRefusesRequest(std::string_view type, std::string_view code);
// EndpointRefusesStatus is the same for the status of an error answer: 400, 401, 403, 404, 413
// and 422.
bool EndpointRefusesStatus(int status);

// Refusal is what a user endpoint refused for good.
enum class Refusal {
  None,        // nothing: another try may mend the failure
  Request,     // the request itself
  Key,         // the caller's key: 401, the code "invalid_api_key", the type "authentication_error"
  Permission,  // what the key may do: 403, the type "permission_error"
};
// EndpointRefusal tells what an endpoint refused from the status of its error answer (0 for an
// error object inside an answer) and the type and code of its error object (empty without one).
// A key or permission named by the error object wins over the status, and both over the request.
Refusal EndpointRefusal(int status, std::string_view type, std::string_view code);

// RefusedError is the model error of an endpoint that refused the caller's key or permission: not
// worth repeating, and it names the configured model the call was for, so that the user can be
// told which model's key to mend.
class RefusedError final : public Error {
 public:
  RefusedError(Error e, Refusal refused, std::string model)
      : Error(std::move(e)), Refused(refused), Model(std::move(model)) {}
  bool Is(const base::Error& target) const override { return target == ErrNotWorthRepeating; }
  std::string TypeName() const override { return "llm::RefusedError"; }

  Refusal Refused;
  std::string Model;
};
// NewRefusalError is the error of what the endpoint refused: NewError for nothing, NewFinalError
// for the request, a RefusedError for the key or the permission.
base::Error NewRefusalError(Error e, Refusal refused, std::string model);

// Usage is the token usage of a call.
struct CacheTokens {
  int64_t CreateCacheTokens = 0;  // prompt tokens written to the provider's cache
  int64_t CachedTokens = 0;       // prompt tokens read from it

  static constexpr std::string_view kRecordName = "CacheTokens";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("create_cache_tokens", s.CreateCacheTokens);
    v("cached_tokens", s.CachedTokens);
  }
};
struct Usage {
  int64_t CompletionTokens = 0;
  int64_t PromptTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;
  double Credits = 0;
  std::string TaskID;
  std::optional<llm::CacheTokens> CacheTokens;

  void AppendJSON(std::string& out) const;

  static constexpr std::string_view kRecordName = "Usage";
  static constexpr std::string_view kRecordPackage = "llm";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("completion_tokens", s.CompletionTokens);
    v("prompt_tokens", s.PromptTokens);
    v("total_tokens", s.TotalTokens);
    v("reasoning_tokens", s.ReasoningTokens, OmitEmpty);
    v("credits", s.Credits, OmitEmpty);
    v("task_id", s.TaskID, OmitEmpty);
    v("cache_tokens", s.CacheTokens);
  }
};

// FinishError ends a stream with a reason; it carries the call's usage.
class FinishError : public base::ErrorValue {
 public:
  std::string ResponseModel;
  FinishReason Reason = FinishReason::None;
  std::string OtherReason;  // a provider's own words when Reason is Other
  llm::Usage Usage;
  std::string ExternalID;
  base::Error Cause;

  // Text is "finish reason: %s: %v" with a cause, else "finish reason: %s".
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "llm::FinishError"; }
  // IsChargeable is false for the reasons "context", "sensitive" and "content_filter".
  bool IsChargeable() const;
  // SetReason reads a reason's text into Reason, keeping the words of one of no known kind.
  void SetReason(std::string_view text);
  // ReasonText is the reason's text, a provider's own words for Other.
  std::string ReasonText() const { return FinishReasonText(Reason, OtherReason); }
};

base::Error NewFinishError(FinishError e);
// IsChargeable of a FinishError that may be missing: false for none.
bool IsChargeable(const FinishError* e);

// IsFinishError finds a FinishError in err's chain and returns its reason.
std::optional<FinishReason> IsFinishError(const base::Error& err);
// FindFinishError finds the FinishError in err's chain, sharing it; null when there is none.
std::shared_ptr<const FinishError> FindFinishError(const base::Error& err);

}  // namespace rer_over::ollmagent::llm
