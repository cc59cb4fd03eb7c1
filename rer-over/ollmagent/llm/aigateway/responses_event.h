// One event of a Responses answer stream, as the readers of that dialect use it: its type, its
// text delta, the whole text of a refusal part, the item a tool call starts with, and the final response
// (output items, usage, the reason it is incomplete, its error). ObjectMember is shared by the gateway's
// lenient readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace rer_over::ollmagent::llm::aigateway {

// ObjectMember is a member read only when it is an object (its own members leniently); a member
// of another kind is absent, as in the peers' stream readers.
template <class R>
struct ObjectMember : std::optional<R> {
  base::Error UnmarshalJSON(std::string_view raw) {
    if (base::json::KindName(raw) != "object") return {};
    R got;
    (void)base::record::Unmarshal(raw, got);  // lenient: a mismatch leaves its member empty
    this->emplace(std::move(got));
    return {};
  }
};

struct ResponsesInputDetails {
  int64_t CachedTokens = 0;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesInputDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cached_tokens", s.CachedTokens);
  }
};
struct ResponsesOutputDetails {
  int64_t ReasoningTokens = 0;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesOutputDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reasoning_tokens", s.ReasoningTokens);
  }
};
struct ResponsesUsage {
  int64_t InputTokens = 0, OutputTokens = 0, TotalTokens = 0;
  ObjectMember<ResponsesInputDetails> InputTokensDetails;
  ObjectMember<ResponsesOutputDetails> OutputTokensDetails;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("total_tokens", s.TotalTokens);
    v("input_tokens_details", s.InputTokensDetails);
    v("output_tokens_details", s.OutputTokensDetails);
  }
};
struct ResponsesOutputItem {
  std::string Type;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesOutputItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
  }
};
struct ResponsesIncompleteDetails {
  std::string Reason;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesIncompleteDetails";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("reason", s.Reason);
  }
};
struct ResponsesFailure {
  std::string Code, Message;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesFailure";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("message", s.Message);
  }
};
struct ResponsesFinal {
  std::string ID;
  std::vector<ResponsesOutputItem> Output;
  ObjectMember<ResponsesIncompleteDetails> IncompleteDetails;
  ObjectMember<ResponsesFailure> Error;
  ObjectMember<ResponsesUsage> Usage;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesFinal";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("output", s.Output);
    v("incomplete_details", s.IncompleteDetails);
    v("error", s.Error);
    v("usage", s.Usage);
  }
};
struct ResponsesEventItem {
  std::string Type, CallID, Name;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesEventItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("call_id", s.CallID);
    v("name", s.Name);
  }
};
struct ResponsesEvent {
  std::string Type, Delta, Refusal, TaskID, Code, Message;
  int64_t OutputIndex = 0;
  ObjectMember<ResponsesEventItem> Item;
  ObjectMember<ResponsesFinal> Response;
  static constexpr std::string_view kRecordPackage = "aigateway";
  static constexpr std::string_view kRecordName = "ResponsesEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("delta", s.Delta);
    v("refusal", s.Refusal);
    v("task_id", s.TaskID);
    v("code", s.Code);
    v("message", s.Message);
    v("output_index", s.OutputIndex);
    v("item", s.Item);
    v("response", s.Response);
  }
};

// DecodeResponsesEvent reads the data of one event leniently, as the peers' readers do: a member
// of another kind is left empty and the rest is still read (a "response" that is no object is no
// response). Data that is no JSON object fails: with its syntax error, or with "json: cannot
// unmarshal <kind> into a response event".
base::Result<ResponsesEvent> DecodeResponsesEvent(std::string_view data);

}  // namespace rer_over::ollmagent::llm::aigateway
