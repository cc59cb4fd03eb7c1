#include "quillo/core/agent/responses_chat_model.h"

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/agent/network_errors.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/ollmagent/httpclient/httpclient.h"
#include "rer-over/ollmagent/llm/aigateway/chat_v2_reader.h"
#include "rer-over/ollmagent/llm/aigateway/responses_event.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/finish.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/openai/convert.h"
#include "rer-over/ollmagent/llm/openai/user_endpoint.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/tracing/stream.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/httpclient/core/neterrors.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/sse/sse.h"

namespace quillo::core::agent {

namespace {

using respOJSON = nlohmann::ordered_json;
namespace respHTTP = ::rer_over::pkg::httpclient;
namespace respSSE = ::rer_over::pkg::sse;
namespace respTracing = ::rer_over::ollmagent::tracing;
namespace respLogs = ::rer_over::pkg::logs;
namespace respDlog = ::quillo::internal::diagnosticlog;
namespace respUser = ::rer_over::ollmagent::llm::userendpoint;
namespace respOpenAI = ::rer_over::ollmagent::llm::openai;

constexpr std::string_view vendorLabel = "custom_model_openai";
constexpr std::string_view apiLabel = "response_api";

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }
double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }

base::Error modelError(std::string code, std::string message, base::Error inner = {}) {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.InnerErr = std::move(inner);
  return llm::NewError(std::move(e));
}

// ---- request

// An image of the input: its URL and the detail it is to be seen in, which the request form
// requires ("auto" unless the content names one).
struct respImage {
  std::string url, detail;
};

respOJSON imagePart(const respImage& image) {
  return respOJSON{{"type", "input_image"}, {"image_url", image.url}, {"detail", image.detail}};
}

std::optional<respImage> imageOf(const llm::ContentPtr& c) {
  if (auto* i = std::get_if<llm::ImageContent>(c.get())) return respImage{i->URL, "auto"};
  if (auto* i = std::get_if<llm::ImageDetailContent>(c.get()))
    return respImage{i->URL, i->Detail.empty() ? std::string("auto") : i->Detail};
  if (auto* i = std::get_if<llm::ImageRefContent>(c.get())) return respImage{i->URL, "auto"};
  return std::nullopt;
}

respOJSON convertContent(const llm::ContentPtr& c) {
  if (!c) return "";
  if (auto* t = std::get_if<llm::TextContent>(c.get()); t && !t->Value.empty()) return t->Value;
  if (auto image = imageOf(c)) return respOJSON::array({imagePart(*image)});
  if (auto* mm = std::get_if<llm::MultimodalContent>(c.get())) {
    respOJSON parts = respOJSON::array();
    for (const auto& p : mm->Parts) {
      if (auto* t = std::get_if<llm::TextContent>(p.get())) {
        std::string text(base::TrimSpace(t->Value));
        if (!text.empty()) parts.push_back(respOJSON{{"type", "input_text"}, {"text", text}});
      } else if (auto image = imageOf(p)) {
        parts.push_back(imagePart(*image));
      } else if (auto* d = std::get_if<llm::DocumentContent>(p.get()); d && !d->Content.empty()) {
        parts.push_back(respOJSON{{"type", "input_text"},
                              {"text", base::Sprintf("<document>\n<source>%s</source>\n<document_content>\n%s\n</document_content>\n</document>",
                                                     d->Source, d->Content)}});
      }
    }
    if (parts.empty()) return "";
    return parts;
  }
  return c->Text();
}

// item writes an input item with its keys in order, leaving out empty texts.
respOJSON item(std::string_view type, std::string_view role, const respOJSON* content, std::string_view callID = {},
           std::string_view name = {}, std::string_view arguments = {}, const std::string* output = nullptr) {
  respOJSON o = respOJSON::object();
  if (!type.empty()) o["type"] = type;
  if (!role.empty()) o["role"] = role;
  if (content) o["content"] = *content;
  if (!callID.empty()) o["call_id"] = callID;
  if (!name.empty()) o["name"] = name;
  if (!arguments.empty()) o["arguments"] = arguments;
  if (output) o["output"] = *output;
  return o;
}

struct builtInput {
  std::string instructions;
  respOJSON input = respOJSON::array();
};

builtInput buildInput(const std::vector<llm::Message>& messages) {
  builtInput out;
  std::vector<respImage> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    respOJSON parts = respOJSON::array();
    for (const auto& image : pending) parts.push_back(imagePart(image));
    out.input.push_back(item("", "user", &parts));
    pending.clear();
  };
  const respOpenAI::MissingCallIDs ids = respOpenAI::FindMissingCallIDs(messages);
  for (size_t i = 0; i < messages.size(); ++i) {
    const llm::Message& m = messages[i];
    if (m.Role != llm::Role::Tool) flush();
    switch (m.Role) {
      case llm::Role::User: {
        respOJSON c = convertContent(m.Content);
        out.input.push_back(item("", "user", &c));
        break;
      }
      case llm::Role::Assistant: {
        if (m.Content && !m.Content->Text().empty()) {
          respOJSON c = convertContent(m.Content);
          out.input.push_back(item("", "assistant", &c));
        }
        // A call's arguments are a required member: a call that took none sends an empty object.
        for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
          const llm::ToolCall& tc = m.ToolCalls[j];
          out.input.push_back(item("function_call", "", nullptr, ids.Call(i, j, tc.ID), tc.Function.Name,
                                   tc.Function.Arguments.empty() ? std::string_view("{}") : tc.Function.Arguments));
        }
        break;
      }
      case llm::Role::System: {
        if (!m.Content) break;
        std::string text(base::TrimSpace(m.Content->Text()));
        if (!text.empty()) out.instructions = std::move(text);
        break;
      }
      case llm::Role::Tool: {
        std::string output;
        if (auto image = imageOf(m.Content)) {
          pending.push_back(std::move(*image));
        } else if (auto* mm = std::get_if<llm::MultimodalContent>(m.Content.get())) {
          std::vector<llm::ContentPtr> rest;
          for (const auto& p : mm->Parts) {
            if (auto image = imageOf(p)) {
              pending.push_back(std::move(*image));
            } else {
              rest.push_back(p);
            }
          }
          output = llm::MultimodalContent(std::move(rest)).Text();
        } else if (m.Content) {
          output = m.Content->Text();
        }
        out.input.push_back(item("function_call_output", "", nullptr, ids.Result(i, m.ToolCallID), {}, {}, &output));
        break;
      }
    }
  }
  flush();
  return out;
}

// ---- events

// The records of an answer, read leniently: a member of another kind is left empty and the rest is
// still read, as the stream readers of this dialect do.
struct respPart {
  std::string Type, Text, Refusal;
  static constexpr std::string_view kRecordPackage = "agent";
  static constexpr std::string_view kRecordName = "ResponsesPart";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("text", s.Text);
    v("refusal", s.Refusal);
  }
};
struct respItem {
  std::string ID, Type, CallID, Name, Arguments;
  std::optional<int64_t> OutputIndex;  // not in the published form; some endpoints add it
  std::vector<respPart> Content, Summary;
  static constexpr std::string_view kRecordPackage = "agent";
  static constexpr std::string_view kRecordName = "ResponsesItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("output_index", s.OutputIndex);
    v("type", s.Type);
    v("call_id", s.CallID);
    v("name", s.Name);
    v("arguments", s.Arguments);
    v("content", s.Content);
    v("summary", s.Summary);
  }
};
// respFailure is an error object of the endpoint; written back as the message of the model error,
// inside an "error" member, it is what the user is shown of the failure.
struct respFailure {
  std::string Message, Type, Code, Param;
  static constexpr std::string_view kRecordPackage = "agent";
  static constexpr std::string_view kRecordName = "ResponsesError";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("message", s.Message, OmitEmpty);
    v("type", s.Type, OmitEmpty);
    v("code", s.Code, OmitEmpty);
    v("param", s.Param, OmitEmpty);
  }
};
struct respFailureBody {
  respFailure Error;
  static constexpr std::string_view kRecordPackage = "agent";
  static constexpr std::string_view kRecordName = "ResponsesErrorBody";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
  }
};
// respFinal is the response an event carries, or the whole answer of an endpoint that did not stream.
struct respFinal {
  std::string ID, Object, Status;
  std::vector<respItem> Output;
  llm::aigateway::ObjectMember<llm::aigateway::ResponsesIncompleteDetails> IncompleteDetails;
  llm::aigateway::ObjectMember<respFailure> Error;
  llm::aigateway::ObjectMember<llm::aigateway::ResponsesUsage> Usage;
  static constexpr std::string_view kRecordPackage = "agent";
  static constexpr std::string_view kRecordName = "ResponsesResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("object", s.Object);
    v("status", s.Status);
    v("output", s.Output);
    v("incomplete_details", s.IncompleteDetails);
    v("error", s.Error);
    v("usage", s.Usage);
  }
};
struct respEvent {
  std::string Type, ItemID, Delta, Text, Refusal, Arguments, Code, Message, Param;
  int64_t OutputIndex = 0, ContentIndex = 0, SummaryIndex = 0;
  llm::aigateway::ObjectMember<respItem> Item;
  llm::aigateway::ObjectMember<respPart> Part;
  llm::aigateway::ObjectMember<respFinal> Response;
  llm::aigateway::ObjectMember<respFailure> Error;
  static constexpr std::string_view kRecordPackage = "agent";
  static constexpr std::string_view kRecordName = "ResponsesEvent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("delta", s.Delta);
    v("item_id", s.ItemID);
    v("text", s.Text);
    v("refusal", s.Refusal);
    v("arguments", s.Arguments);
    v("code", s.Code);
    v("message", s.Message);
    v("param", s.Param);
    v("output_index", s.OutputIndex);
    v("content_index", s.ContentIndex);
    v("summary_index", s.SummaryIndex);
    v("item", s.Item);
    v("part", s.Part);
    v("response", s.Response);
    v("error", s.Error);
  }
};

// decodeLenient reads one JSON object into rec; data that is no object fails.
template <class T>
base::Result<T> decodeLenient(std::string_view data) {
  data = base::TrimSpace(data);
  auto members = base::json::Members(data);
  if (!members) {
    if (base::Error syntax = base::json::Valid(data)) return std::unexpected(syntax);
    return std::unexpected(base::New("event is not a JSON object"));
  }
  T rec;
  (void)base::record::UnmarshalMembers(*members, rec);  // lenient: a mismatch leaves its member empty
  return rec;
}

// streamMsg is what one event yields.
struct streamMsg {
  std::string textDelta;
  std::string reasoningDelta;
  std::vector<llm::ToolCall> toolCalls;
  std::string finishReason;  // as the events tell it; read into the model's reason when handed out
  std::shared_ptr<const llm::aigateway::ResponsesUsage> usage;
  std::string responseID;
  base::Error finishCause;
};
using eventResult = std::optional<streamMsg>;  // nullopt: skip

llm::Usage convertUsage(const std::shared_ptr<const llm::aigateway::ResponsesUsage>& u) {
  llm::Usage out;
  if (!u) return out;
  out.PromptTokens = u->InputTokens;
  out.CompletionTokens = u->OutputTokens;
  out.TotalTokens = u->TotalTokens;
  if (u->InputTokensDetails)
    out.CacheTokens = llm::CacheTokens{.CreateCacheTokens = 0, .CachedTokens = u->InputTokensDetails->CachedTokens};
  if (u->OutputTokensDetails) out.ReasoningTokens = u->OutputTokensDetails->ReasoningTokens;
  return out;
}

// The kinds of text an answer's parts hold.
enum class partKind { text, refusal, summary, reasoning };

// callState is what one call's event and finish functions share; the stream is read by one task.
struct callState {
  std::string model, productName, intentionCode, resourceType, agent, plan;
  modelkit::TracerPtr tracer;
  const base::Clock* clock = nullptr;
  base::Time start;
  bool gotFirst = false;
  base::Time last;
  std::string lastFinish;
  std::shared_ptr<const llm::aigateway::ResponsesUsage> usage;
  // What each part has shown so far (by kind, output index and content or summary index) and the
  // arguments of each call (by output index): a ".done" event, an item or the final response carry
  // the whole text again, and add only what the deltas did not bring.
  std::map<std::tuple<partKind, int64_t, int64_t>, std::string> shown;
  std::map<int64_t, std::string> argsShown;
  std::set<int64_t> callsStarted;
  // The place (output index) of each item by its id, the id of the item at each place, and the
  // place of each call by its call id: an event names its item by id before its index (an index
  // may be missing, or counted otherwise by an endpoint), and the final response lists its items in
  // an order of its own. maxOut is the largest index streamed.
  std::map<std::string, int64_t> itemOut;
  std::map<int64_t, std::string> outItem;
  std::map<std::string, int64_t> callOut;
  int64_t maxOut = -1;
  respLogs::LoggerPtr log;
  bool formSeen = false;  // an event of the form came (a "response." event, a whole response)
  std::shared_ptr<std::string> head = std::make_shared<std::string>();  // the body's first bytes
};

// missing is the part of whole not shown yet, which seen then holds too. Deltas that disagree
// with the whole text stand: nothing is added.
std::string missing(std::string& seen, const std::string& whole) {
  if (whole.size() <= seen.size() || !whole.starts_with(seen)) return {};
  std::string rest = whole.substr(seen.size());
  seen = whole;
  return rest;
}

void appendText(streamMsg& m, partKind k, const std::string& s) {
  (k == partKind::text || k == partKind::refusal ? m.textDelta : m.reasoningDelta) += s;
}
void addDelta(callState& st, streamMsg& m, partKind k, int64_t out, int64_t idx, const std::string& delta) {
  st.shown[{k, out, idx}] += delta;
  appendText(m, k, delta);
}
void addWhole(callState& st, streamMsg& m, partKind k, int64_t out, int64_t idx, const std::string& whole) {
  appendText(m, k, missing(st.shown[{k, out, idx}], whole));
}

void addArguments(streamMsg& m, int64_t out, std::string args) {
  if (args.empty()) return;
  llm::ToolCall tc;
  tc.Index = int(out);
  tc.Function.Arguments = std::move(args);
  m.toolCalls.push_back(std::move(tc));
}

// addCall announces a call the first time its item shows, with what it carries of the arguments.
void addCall(callState& st, streamMsg& m, int64_t out, const respItem& item) {
  std::string rest = missing(st.argsShown[out], item.Arguments);
  // An item that names no call (a summary's bare entry) starts none.
  if (st.callsStarted.contains(out) || (item.CallID.empty() && item.Name.empty()))
    return addArguments(m, out, std::move(rest));
  st.callsStarted.insert(out);
  if (!item.CallID.empty()) st.callOut.try_emplace(item.CallID, out);
  llm::ToolCall tc;
  tc.Type = "function";
  // A call goes back with its call id, which its result names: one the stream left out is made.
  tc.ID = item.CallID.empty() ? respUser::NewCallID() : item.CallID;
  tc.Index = int(out);
  tc.Function.Name = item.Name;
  tc.Function.Arguments = std::move(rest);
  m.toolCalls.push_back(std::move(tc));
}

void addItem(callState& st, streamMsg& m, int64_t out, const respItem& item) {
  if (item.Type == "function_call") return addCall(st, m, out, item);
  for (size_t i = 0; i < item.Content.size(); ++i) {
    const respPart& p = item.Content[i];
    if (p.Type == "output_text") addWhole(st, m, partKind::text, out, int64_t(i), p.Text);
    if (p.Type == "refusal") addWhole(st, m, partKind::refusal, out, int64_t(i), p.Refusal);
    if (p.Type == "reasoning_text") addWhole(st, m, partKind::reasoning, out, int64_t(i), p.Text);
  }
  for (size_t i = 0; i < item.Summary.size(); ++i)
    addWhole(st, m, partKind::summary, out, int64_t(i), item.Summary[i].Text);
}

// endpointError is the model error of an error object the endpoint sent: its own words reach the
// user; a request, key or permission it refused is not sent again.
base::Error endpointError(const callState& st, respFailure f) {
  const std::string type = f.Type, code = f.Code;
  return respUser::RefusalError("OpenAIError", base::record::Marshal(respFailureBody{std::move(f)}).value_or(std::string()),
                                type, code, st.model);
}

// streamedAs tells whether the stream showed, under an output index, what an item of the type holds.
bool streamedAs(const callState& st, int64_t out, std::string_view type) {
  if (type == "function_call") return st.callsStarted.contains(out) || st.argsShown.contains(out);
  for (const auto& [key, text] : st.shown) {
    const auto& [kind, index, part] = key;
    if (index != out || text.empty()) continue;
    const bool said = kind == partKind::text || kind == partKind::refusal;
    if (type == "message" ? said : type == "reasoning" && !said) return true;
  }
  return false;
}

// finalOutputIndices places the items of the final response, which lists them in an order of its
// own: an item is where its id streamed, else at the index it names, else (no id, or one the
// stream never named) at the first index the stream showed such an item under that no other
// item of the list took; one the stream did not show comes after everything streamed.
std::vector<int64_t> finalOutputIndices(const callState& st, const std::vector<respItem>& items) {
  std::vector<std::optional<int64_t>> placed(items.size());
  std::set<int64_t> taken;
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto it = st.itemOut.find(items[i].ID); !items[i].ID.empty() && it != st.itemOut.end()) {
      placed[i] = it->second;
    } else if (auto call = st.callOut.find(items[i].CallID); !items[i].CallID.empty() && call != st.callOut.end()) {
      placed[i] = call->second;
    } else if (items[i].OutputIndex) {
      placed[i] = *items[i].OutputIndex;
    }
    if (placed[i]) taken.insert(*placed[i]);
  }
  std::set<int64_t> streamed(st.callsStarted);
  for (const auto& [out, args] : st.argsShown) streamed.insert(out);
  for (const auto& [key, text] : st.shown) streamed.insert(std::get<1>(key));
  // An index an endpoint made up may be the largest there is: the new ones still fit after it.
  int64_t fresh = std::min(st.maxOut, std::numeric_limits<int64_t>::max() / 2) + 1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (placed[i]) continue;
    for (int64_t out : streamed) {
      if (taken.contains(out) || !streamedAs(st, out, items[i].Type)) continue;
      placed[i] = out;
      break;
    }
    if (!placed[i]) placed[i] = fresh++;
    taken.insert(*placed[i]);
  }
  std::vector<int64_t> out;
  for (const auto& p : placed) out.push_back(*p);
  return out;
}

// The events of the form, each decoded once from its type text into what it carries.
// respTextEvent: a part's text, streamed in a delta or whole in a ".done" event.
struct respTextEvent {
  partKind kind = partKind::text;
  int64_t index = 0;  // the content or summary index
  std::string text;
  bool whole = false;
};
// respItemEvent: an item added or done, with what it holds so far.
struct respItemEvent {
  respItem item;
};
// respArgumentsEvent: a call's arguments, streamed in a delta or whole.
struct respArgumentsEvent {
  std::string text;
  bool whole = false;
};
// respCompletedEvent and respIncompleteEvent end the answer, with the response when they carry it.
struct respCompletedEvent {
  std::optional<respFinal> response;
};
struct respIncompleteEvent {
  std::optional<respFinal> response;
};
// respFailedEvent: the response failed, with the endpoint's error object when it sent one.
struct respFailedEvent {
  std::optional<respFailure> error;
};
// respErrorEvent: an error object in place of an event.
struct respErrorEvent {
  respFailure error;
};
// respOtherEvent: an event that adds nothing to the answer (an unknown type, a part with no text).
struct respOtherEvent {};
using respEventBody = std::variant<respTextEvent, respItemEvent, respArgumentsEvent, respCompletedEvent,
                                   respIncompleteEvent, respFailedEvent, respErrorEvent, respOtherEvent>;

// respDecoded is an event as the stream reads it: what it carries, the output index it names and
// the ids of the item it is about.
struct respDecoded {
  respEventBody body;
  int64_t out = 0;
  bool ofForm = false;  // an event of the form: a "response." event or a whole response
  bool ofItem = false;  // an item's event, which names its output index
  std::string itemID, itemOwnID;
};

// placeItem is the place of the item an event names by id: where the id showed first, else the
// index the event gives, unless another item holds that index already (an endpoint that gives
// every item the same index), when the item gets a place of its own after everything streamed.
int64_t placeItem(callState& st, const std::string& id, int64_t out) {
  if (id.empty()) return out;
  if (auto it = st.itemOut.find(id); it != st.itemOut.end()) return it->second;
  if (auto holder = st.outItem.find(out); holder != st.outItem.end() && holder->second != id) {
    out = std::max(st.maxOut, holder->first) + 1;
    st.maxOut = out;
  }
  st.itemOut.emplace(id, out);
  st.outItem.emplace(out, id);
  return out;
}

// callPlace is the place of the call whose arguments an event carries: the item its id names, or
// the one at its index when that item showed no other id; none when no call was announced there.
std::optional<int64_t> callPlace(callState& st, const respDecoded& d) {
  int64_t out = d.out;
  if (!d.itemID.empty()) {
    if (auto it = st.itemOut.find(d.itemID); it != st.itemOut.end()) {
      out = it->second;
    } else if (st.outItem.contains(d.out)) {
      return std::nullopt;  // the index is another item's
    }
  }
  if (!st.callsStarted.contains(out)) return std::nullopt;
  if (!d.itemID.empty() && st.itemOut.emplace(d.itemID, out).second) st.outItem.emplace(out, d.itemID);
  return out;
}

// respKind is the event's type text decoded: what a ".delta", ".done" or the response's own
// events carry is read by one case each.
enum class respKind {
  textDelta,
  textDone,
  refusalDelta,
  refusalDone,
  partDone,
  summaryDelta,
  summaryDone,
  summaryPartDone,
  reasoningDelta,
  reasoningDone,
  item,
  argumentsDelta,
  argumentsDone,
  completed,
  incomplete,
  failed,
  error,
  other
};
respKind respKindOf(std::string_view type) {
  static const std::map<std::string_view, respKind, std::less<>> kinds = {
      {"response.output_text.delta", respKind::textDelta},
      {"response.output_text.done", respKind::textDone},
      {"response.refusal.delta", respKind::refusalDelta},
      {"response.refusal.done", respKind::refusalDone},
      {"response.content_part.done", respKind::partDone},
      {"response.reasoning_summary_text.delta", respKind::summaryDelta},
      {"response.reasoning_summary_text.done", respKind::summaryDone},
      {"response.reasoning_summary_part.done", respKind::summaryPartDone},
      {"response.reasoning_text.delta", respKind::reasoningDelta},
      {"response.reasoning_text.done", respKind::reasoningDone},
      {"response.output_item.added", respKind::item},
      {"response.output_item.done", respKind::item},
      {"response.function_call_arguments.delta", respKind::argumentsDelta},
      {"response.function_call_arguments.done", respKind::argumentsDone},
      {"response.completed", respKind::completed},
      {"response.incomplete", respKind::incomplete},
      {"response.failed", respKind::failed},
      {"error", respKind::error},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? respKind::other : it->second;
}

// partText is the text a whole part holds, by its type; none for a part of another type.
std::optional<respTextEvent> partText(const respPart& p, int64_t index) {
  // A refusal is the model's answer in its own words: the user and the history see it as text.
  if (p.Type == "output_text")
    return respTextEvent{.kind = partKind::text, .index = index, .text = p.Text, .whole = true};
  if (p.Type == "refusal")
    return respTextEvent{.kind = partKind::refusal, .index = index, .text = p.Refusal, .whole = true};
  return std::nullopt;
}

respEventBody respBodyOf(respKind kind, respEvent& e, std::optional<respFinal>& response) {
  auto text = [&](partKind k, int64_t index, std::string t, bool whole) -> respEventBody {
    return respTextEvent{.kind = k, .index = index, .text = std::move(t), .whole = whole};
  };
  switch (kind) {
    case respKind::textDelta:
      return text(partKind::text, e.ContentIndex, std::move(e.Delta), false);
    case respKind::textDone:
      return text(partKind::text, e.ContentIndex, std::move(e.Text), true);
    case respKind::refusalDelta:
      return text(partKind::refusal, e.ContentIndex, std::move(e.Delta), false);
    case respKind::refusalDone:
      return text(partKind::refusal, e.ContentIndex, std::move(e.Refusal), true);
    case respKind::partDone:
      if (e.Part)
        if (auto t = partText(*e.Part, e.ContentIndex)) return std::move(*t);
      return respOtherEvent{};
    case respKind::summaryDelta:
      return text(partKind::summary, e.SummaryIndex, std::move(e.Delta), false);
    case respKind::summaryDone:
      return text(partKind::summary, e.SummaryIndex, std::move(e.Text), true);
    case respKind::summaryPartDone:
      if (e.Part) return text(partKind::summary, e.SummaryIndex, e.Part->Text, true);
      return respOtherEvent{};
    case respKind::reasoningDelta:
      return text(partKind::reasoning, e.ContentIndex, std::move(e.Delta), false);
    case respKind::reasoningDone:
      return text(partKind::reasoning, e.ContentIndex, std::move(e.Text), true);
    case respKind::item:
      if (e.Item) return respItemEvent{std::move(*e.Item)};
      return respOtherEvent{};
    case respKind::argumentsDelta:
      return respArgumentsEvent{.text = std::move(e.Delta), .whole = false};
    case respKind::argumentsDone:
      return respArgumentsEvent{.text = std::move(e.Arguments), .whole = true};
    case respKind::completed:
      return respCompletedEvent{std::move(response)};
    case respKind::incomplete:
      return respIncompleteEvent{std::move(response)};
    case respKind::failed:
      if (response && response->Error) return respFailedEvent{std::move(*response->Error)};
      return respFailedEvent{};
    case respKind::error:
      // The published form has code and message beside the type; some endpoints nest an error object.
      if (e.Error) return respErrorEvent{std::move(*e.Error)};
      return respErrorEvent{respFailure{.Message = std::move(e.Message),
                                        .Type = "",
                                        .Code = std::move(e.Code),
                                        .Param = std::move(e.Param)}};
    case respKind::other:
      return respOtherEvent{};
  }
  return respOtherEvent{};
}

// decodeRespEvent reads one event's data; a record that is not one of the form is the same when
// asked again: the answer is broken.
base::Result<respDecoded> decodeRespEvent(std::string_view data) {
  auto parsed = decodeLenient<respEvent>(data);
  if (!parsed) return std::unexpected(respUser::UnreadableAnswerError("OpenAIError", parsed.error(), data));
  respEvent& e = *parsed;
  std::string type = e.Type;
  std::optional<respFinal> response;
  bool whole = false;
  if (type.empty()) {
    // An answer that was not streamed: the response itself, or an error object.
    if (e.Error) {
      type = "error";
    } else if (auto r = decodeLenient<respFinal>(data);
               r && (r->Object == "response" || !r->Status.empty())) {
      response = std::move(*r);
      whole = true;
      const std::string& status = response->Status;
      // A response cancelled, or one not finished yet (queued, in progress: an endpoint that
      // answered a background request at once), holds no answer to take as the model's: it is a
      // failure in the endpoint's own status words. An endpoint that sends no status answered.
      const bool unfinished = status == "cancelled" || status == "queued" || status == "in_progress";
      if (unfinished && !response->Error)
        response->Error.emplace(respFailure{.Message = "response " + status, .Code = status});
      type = status == "failed" || unfinished ? "response.failed"
             : status == "incomplete"         ? "response.incomplete"
                                              : "response.completed";
    }
  }
  respDecoded d;
  d.out = e.OutputIndex;
  d.ofForm = type.starts_with("response.");
  // Every event of an item names its output index; the ones of the response as a whole carry it.
  d.ofItem = !whole && d.ofForm && !e.Response;
  d.itemID = e.ItemID;
  if (e.Item) d.itemOwnID = e.Item->ID;
  if (!whole && e.Response) response = std::move(*e.Response);
  d.body = respBodyOf(respKindOf(type), e, response);
  return d;
}

// takeResponse adds what the final response holds that the stream did not show, and its id and usage.
void takeResponse(callState& st, streamMsg& m, std::optional<respFinal>& response) {
  if (!response) return;
  const std::vector<int64_t> indices = finalOutputIndices(st, response->Output);
  for (size_t i = 0; i < indices.size(); ++i) addItem(st, m, indices[i], response->Output[i]);
  m.responseID = std::move(response->ID);
  if (response->Usage) {
    m.usage = std::make_shared<const llm::aigateway::ResponsesUsage>(std::move(*response->Usage));
    st.usage = m.usage;
  }
}

// respApply adds what one decoded event carries to m; an error ends the stream.
struct respApply {
  callState& st;
  streamMsg& m;
  int64_t out;

  base::Error operator()(respTextEvent& t) const {
    if (t.whole) {
      addWhole(st, m, t.kind, out, t.index, t.text);
    } else {
      addDelta(st, m, t.kind, out, t.index, t.text);
    }
    return {};
  }
  base::Error operator()(respItemEvent& i) const {
    addItem(st, m, out, i.item);
    return {};
  }
  base::Error operator()(respArgumentsEvent& a) const {
    if (a.whole) {
      addArguments(m, out, missing(st.argsShown[out], a.text));
    } else {
      st.argsShown[out] += a.text;
      addArguments(m, out, std::move(a.text));
    }
    return {};
  }
  base::Error operator()(respCompletedEvent& c) const {
    m.finishReason = llm::FinishReasonText(llm::FinishReason::Stop);
    if (c.response)
      for (const auto& o : c.response->Output)
        if (o.Type == "function_call") m.finishReason = llm::FinishReasonText(llm::FinishReason::ToolCalls);
    takeResponse(st, m, c.response);
    return {};
  }
  base::Error operator()(respIncompleteEvent& i) const {
    std::string reason;
    if (i.response && i.response->IncompleteDetails) reason = i.response->IncompleteDetails->Reason;
    if (reason == "length" || reason == "max_output_tokens") {
      m.finishReason = llm::FinishReasonText(llm::FinishReason::Length);
    } else {
      m.finishReason = reason;
      m.finishCause = modelError("Incomplete", base::Sprintf("response incomplete: %s", reason));
    }
    takeResponse(st, m, i.response);
    return {};
  }
  base::Error operator()(respFailedEvent& f) const {
    if (!f.error) return modelError("OpenAIError", "request failed");
    return endpointError(st, std::move(*f.error));
  }
  base::Error operator()(respErrorEvent& e) const { return endpointError(st, std::move(e.error)); }
  base::Error operator()(respOtherEvent&) const { return {}; }
};

// repeats tells whether an event only repeats what the stream brought before it: the whole text of
// a part, an item, a call's whole arguments or the final response.
bool repeats(const respEventBody& body) {
  if (const auto* t = std::get_if<respTextEvent>(&body)) return t->whole;
  if (const auto* a = std::get_if<respArgumentsEvent>(&body)) return a->whole;
  return std::holds_alternative<respItemEvent>(body) || std::holds_alternative<respCompletedEvent>(body) ||
         std::holds_alternative<respIncompleteEvent>(body) || std::holds_alternative<respFailedEvent>(body);
}

// saidAny: the stream showed text, reasoning or a call before.
bool saidAny(const callState& st) {
  if (!st.callsStarted.empty() || !st.argsShown.empty()) return true;
  for (const auto& [key, text] : st.shown)
    if (!text.empty()) return true;
  return false;
}

base::Result<eventResult> handleEvent(callState& st, const respSSE::Event& ev) {
  // An event without data (a keep-alive "event: ping", an empty document) says nothing.
  if (base::TrimSpace(ev.Data).empty()) return eventResult();
  // An event over the bound is read as far as it stands whole, when it only repeats what the
  // deltas brought (the closing events of a long text repeat it whole, past the bound): its kind,
  // the response's status and reasons. Any other is the answer broken.
  auto decoded = decodeRespEvent(ev.Cut ? respUser::ClosedPrefix(ev.Data) : ev.Data);
  if (ev.Cut && (!decoded || !repeats(decoded->body) || !saidAny(st)))
    return std::unexpected(respUser::UnreadableAnswerError("OpenAIError", respSSE::TooLongError(respSSE::kMaxMessageSize), ""));
  if (!decoded) return std::unexpected(decoded.error());
  const base::Time now = st.clock->Now();
  if (!st.gotFirst) {
    st.gotFirst = true;
    st.tracer->CollectTTFB(st.model, vendorLabel, st.productName, st.intentionCode, secs(now - st.start),
                           st.resourceType, apiLabel);
    st.last = st.start;
  }
  st.tracer->CollectSSEInterval(st.model, vendorLabel, st.productName, st.intentionCode, secs(now - st.last),
                                st.resourceType, apiLabel);
  st.last = now;

  respDecoded& d = *decoded;
  if (d.ofForm) st.formSeen = true;
  int64_t out = d.out;
  if (d.ofItem) {
    st.maxOut = std::max(st.maxOut, d.out);
    if (std::holds_alternative<respArgumentsEvent>(d.body)) {
      // Arguments belong to a call announced before them; ones of no call are no call of their own.
      auto call = callPlace(st, d);
      if (!call) {
        st.log->WithFields({"item_id", cut(d.itemID, 128), "output_index", d.out})
            ->Warn("responses: arguments of an item that is no announced call dropped");
        return eventResult();
      }
      out = *call;
    } else {
      out = placeItem(st, d.itemOwnID.empty() ? d.itemID : d.itemOwnID, d.out);
    }
  }
  streamMsg m;
  if (base::Error err = std::visit(respApply{st, m, out}, d.body)) return std::unexpected(std::move(err));
  if (m.finishReason.empty() && m.textDelta.empty() && m.reasoningDelta.empty() && m.toolCalls.empty())
    return eventResult();
  if (!m.finishReason.empty()) st.lastFinish = m.finishReason;
  return eventResult(std::move(m));
}

// responsesStream turns the events into partial messages; the first ending error sticks.
class responsesStream final : public llm::ChatStream {
 public:
  responsesStream(std::unique_ptr<respSSE::GenericReader<eventResult>> parser, std::shared_ptr<const callState> st)
      : parser_(std::move(parser)), st_(std::move(st)) {}

  llm::Piece Delta() override {
    if (err_) return {.Message = {}, .Err = err_};
    base::Result<eventResult> got;
    do {
      got = parser_->Read();
    } while (got && !*got);
    if (!got) {
      err_ = got.error();
      if (base::Is(err_, respSSE::ErrTooLong)) {
        // An event over the bound is the endpoint's answer broken: asking again gets it again.
        err_ = respUser::UnreadableAnswerError("OpenAIError", err_, "");
      } else if (base::Is(err_, base::ErrEOF)) {
        // The body ended before the response did: an answer begun was cut off, and one that
        // never began is empty.
        err_ = emitted_ || st_->formSeen ? llm::NewStreamCutError()
                                         : respUser::EmptyAnswerError("OpenAIError", *st_->head, false);
      }
      return {.Message = {}, .Err = err_};
    }
    streamMsg& sm = **got;
    said_ += sm.textDelta.size() + sm.reasoningDelta.size();
    for (const auto& tc : sm.toolCalls) said_ += tc.Function.Arguments.size();
    if (said_ > respUser::MaxAnswerBytes) {
      err_ = respUser::AnswerTooLongError("OpenAIError");
      return {.Message = {}, .Err = err_};
    }
    llm::Message msg;
    msg.Role = llm::Role::Assistant;
    msg.Content = llm::MakeContent<llm::TextContent>(std::move(sm.textDelta));
    msg.ReasoningContent = std::move(sm.reasoningDelta);
    msg.ToolCalls = std::move(sm.toolCalls);
    msg.SetFinishReason(sm.finishReason);
    if (!msg.Content->Text().empty() || !msg.ReasoningContent.empty() || !msg.ToolCalls.empty()) emitted_ = true;
    if (sm.finishReason.empty()) return {.Message = std::move(msg), .Err = {}};
    // An answer that says nothing is no answer, unless it was cut before it could say anything.
    if (!emitted_ && !llm::IsCutFinishReason(msg.FinishReason)) {
      err_ = respUser::EmptyAnswerError("OpenAIError", *st_->head, st_->formSeen);
      return {.Message = {}, .Err = err_};
    }
    llm::FinishError f;
    f.SetReason(sm.finishReason);
    f.Usage = convertUsage(sm.usage);
    f.ExternalID = sm.responseID;
    if (f.Reason == llm::FinishReason::Length) {
      f.Cause = llm::ErrOutputTokenExceedLimit;
    } else if (f.Reason != llm::FinishReason::Stop && f.Reason != llm::FinishReason::ToolCalls) {
      f.Cause = sm.finishCause;
    }
    err_ = llm::NewFinishError(std::move(f));
    return {.Message = std::move(msg), .Err = {}};
  }

  base::Error Close() override { return parser_->Close(); }

 private:
  base::Error err_;
  std::unique_ptr<respSSE::GenericReader<eventResult>> parser_;
  std::shared_ptr<const callState> st_;  // read only between the parser's reads
  bool emitted_ = false;                 // text, reasoning or a call was handed out
  size_t said_ = 0;                      // the bytes of text, reasoning and arguments handed out
};

}  // namespace

ResponsesChatModel::ResponsesChatModel(std::string endpoint, std::string token, std::string vendor,
                                       const llm::ModelConfig& cfg)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      model_(cfg.Name()),
      vendor_(std::move(vendor)),
      maxNewTokens_(cfg.MaxNewTokens()),
      maxContextTokens_(cfg.MaxContextTokens()),
      toolCallsProcessor_(cfg.ToolCallsProcessor()),
      tracer_(std::make_shared<llm::NoopTracer>()) {
  std::string mode = cfg.Fields().reasoningContentMode;
  if (mode.empty()) {
    mode = cfg.Fields().supportReasoningInHistory ? std::string(llm::ReasoningContentModeDiscardPreviousTurns)
                                                  : std::string(llm::ReasoningContentModeDiscardAll);
  }
  supportReasoningInHistory_ = mode != llm::ReasoningContentModeDiscardAll;
  reasoningContentMode_ = std::move(mode);
}

void ResponsesChatModel::SetTracer(modelkit::TracerPtr tracer) {
  if (tracer) tracer_ = std::move(tracer);
}

base::Result<std::shared_ptr<ResponsesChatModel>> NewResponsesChatModel(const std::string& vendor,
                                                                        const std::string& endpoint,
                                                                        const std::string& token,
                                                                        const llm::ModelConfig* config) {
  if (base::TrimSpace(endpoint).empty()) return std::unexpected(base::New("endpoint is required for responses mode"));
  if (!config) return std::unexpected(base::New("model config is required for responses mode"));
  return std::make_shared<ResponsesChatModel>(std::string(base::TrimRight(endpoint, "/")), token, vendor, *config);
}

base::Result<std::string> ResponsesChatModel::buildRequest(const std::vector<llm::Message>& messages,
                                                           const llm::Parameters& params) const {
  builtInput in = buildInput(messages);
  respOJSON body = respOJSON::object();
  body["model"] = model_;
  body["input"] = std::move(in.input);
  if (!in.instructions.empty()) body["instructions"] = in.instructions;
  body["stream"] = true;
  if (params.Temperature != 0) body["temperature"] = params.Temperature;
  if (params.TopP != 0) body["top_p"] = params.TopP;
  if (params.MaxTokens > 0) body["max_output_tokens"] = params.MaxTokens;
  if (!params.Tools.empty()) {
    respOJSON tools = respOJSON::array();
    for (const auto& t : params.Tools) {
      auto p = base::record::Marshal(t.Function.Parameters);
      if (!p) return std::unexpected(p.error());
      // The form requires strict; the tools' schemas are not written for its strict mode.
      tools.push_back(respOJSON{{"type", "function"},
                                {"name", t.Function.Name},
                                {"description", t.Function.Description},
                                {"parameters", base::json::Raw(*p)},
                                {"strict", false}});
    }
    body["tools"] = std::move(tools);
    if (!params.ToolChoice.empty()) body["tool_choice"] = params.ToolChoice;
  }
  if (params.ParallelToolCalls) body["parallel_tool_calls"] = *params.ParallelToolCalls;
  if (!params.ReasoningEffort.empty()) body["reasoning"] = respOJSON{{"effort", params.ReasoningEffort}};
  return base::json::Marshal(body);
}

llm::ChatStreamPtr ResponsesChatModel::Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                                const llm::Parameters& params) {
  const base::Clock& clock = base::RealClock();
  auto body = buildRequest(messages, params);
  if (!body) return llm::NewErrorMessageStream(body.error());
  auto st = std::make_shared<callState>();
  st->model = model_;
  st->productName = params.ProductName;
  st->intentionCode = params.IntentionCode;
  st->resourceType = params.GetResourceType();
  st->agent = params.Agent;
  st->plan = params.Plan;
  st->tracer = tracer_;
  st->clock = &clock;
  st->start = clock.Now();
  st->log = respLogs::WithContext(ctx)->WithFields({"model", cut(model_, 128)});

  auto [spanCtx, span] = respTracing::GlobalTracer()->StartSpan(
      ctx, "LLMGenerate", std::string(respTracing::SpanKindLLMGenerate),
      {respTracing::WithAttributes("llm.model", model_, "llm.provider", std::string("openai"))});
  auto si = respTracing::NewStreamInterceptor(span, st->start, &clock);
  auto log = respLogs::WithContext(ctx)->WithFields({"model", cut(model_, 128)});

  auto req = respHTTP::NewRequest(spanCtx, "POST", endpoint_ + "/responses", *body);
  if (!req) {
    si->OnError(req.error());
    return llm::NewErrorMessageStream(req.error());
  }
  req->Headers.Set("Authorization", "Bearer " + token_);
  req->Headers.Set("Content-Type", "application/json");
  req->Headers.Set("Accept", "text/event-stream");
  tracer_->CollectLiveSSRIncrement(model_, "openai", params.ProductName, params.IntentionCode);
  auto decrement = [st] { st->tracer->CollectLiveSSRDecrement(st->model, "openai", st->productName, st->intentionCode); };

  auto resp = client_ ? client_->Do(std::move(*req)) : rer_over::ollmagent::httpclient::DoWithoutPrivate(std::move(*req));
  respLogs::WithContext(ctx)
      ->WithFields({"endpoint", respDlog::SafeURL(endpoint_), "model_name", cut(model_, 128)})
      ->Debug("request to custom model");
  if (!resp) {
    si->OnError(resp.error());
    decrement();
    log->WithFields({"error_kind", respDlog::ErrorKind(resp.error()), "err", respDlog::SafeError(resp.error())})
        ->Error("call custom model failed");
    // A refused address or redirect is told with its cause; other failures are the network's.
    return llm::NewErrorMessageStream(
        normalizeModelNetworkError(respUser::SendFailureError("OpenAIError", resp.error(), false)));
  }
  // Every byte of the answer keeps the call's idle bound off, keep-alive comments too.
  if (resp->Body) resp->Body = respUser::NewActivityReader(spanCtx, std::move(resp->Body));
  const std::string contentType = resp->Headers.Get("Content-Type");
  // A whole JSON answer, which the endpoint may give instead of a stream, is read as one event.
  const bool whole = resp->StatusCode == 200 && respUser::IsJSON(contentType);
  if (!whole && (resp->StatusCode != 200 || !respUser::IsEventStream(contentType))) {
    std::string answer;
    if (resp->Body) {
      answer = base::ReadAll(*resp->Body).value_or(std::string());
      (void)resp->Body->Close();  // read in full
    }
    decrement();
    log->WithFields({"status_code", int64_t(resp->StatusCode), "content_type", respDlog::SafeText(contentType),
                     "response_bytes", int64_t(answer.size()), "response_summary", respDlog::SafeText(answer)})
        ->Error("call custom model returned non-streaming response");
    // An answer that refuses the request, the key or the permission gets the same refusal when
    // asked again.
    auto err = respUser::StatusError("OpenAIError", resp->StatusCode, contentType, answer,
                                     llm::RetryAfterMsFromHeader(&resp->Headers, clock), model_);
    si->OnError(err);
    return llm::NewErrorMessageStream(std::move(err));
  }
  if (resp->Body) resp->Body = respUser::NewHeadRecorder(std::move(resp->Body), st->head);
  if (whole && resp->Body) resp->Body = respSSE::NewWholeBodyStream(std::move(resp->Body));

  auto finish = [st, log, decrement](const base::Error& err) {
    if (err && !base::Is(err, base::Canceled))
      log->WithFields({"error_kind", respDlog::ErrorKind(err), "err", respDlog::SafeError(err)})->Error("AIGCFailed");
    auto& t = *st->tracer;
    if (st->usage) {
      const llm::aigateway::ResponsesUsage& u = *st->usage;
      const std::pair<std::string_view, int64_t> kinds[] = {
          {"total_tokens", u.TotalTokens},
          {"completion_tokens", u.OutputTokens},
          {"prompt_tokens", u.InputTokens},
          {"cached_tokens", u.InputTokensDetails ? u.InputTokensDetails->CachedTokens : 0},
          {"reasoning_tokens", u.OutputTokensDetails ? u.OutputTokensDetails->ReasoningTokens : 0},
      };
      for (const auto& [kind, n] : kinds)
        t.CollectLLMTokenUsed(n, st->model, vendorLabel, st->productName, st->intentionCode, kind, st->resourceType,
                              st->agent, apiLabel, st->plan);
    }
    t.CollectLLMRequestCount(st->model, vendorLabel, st->productName, st->intentionCode, st->resourceType, st->agent,
                             apiLabel, st->plan);
    t.CollectAIGatewayDuration(st->model, vendorLabel, st->productName, st->intentionCode,
                               secs(st->clock->Now() - st->start), st->resourceType, st->lastFinish, err,
                               apiLabel);
    decrement();
  };
  auto reader = respSSE::NewGenericReader<eventResult>(
      std::move(resp->Body), [st](const respSSE::Event& ev) { return handleEvent(*st, ev); }, std::move(finish),
      respSSE::ParserOptions{.MaxMessage = respSSE::kMaxMessageSize, .SkimLong = true});
  llm::ChatStreamPtr stream = std::make_unique<responsesStream>(std::move(reader), st);
  stream = respTracing::NewTracingStream(
      ctx, std::move(stream), si,
      toolCallsProcessor_ ? toolCallsProcessor_ : llm::IndexBasedToolCallsProcessor());
  stream = llm::NewStreamLogger(ctx, std::move(stream), st->start, &clock);
  return normalizeModelNetworkStream(std::move(stream));
}

// ---- client

llm::ChatModelPtr ResponsesClient::ChatModel(const llm::ModelConfig& cfg) {
  if (cfg.Kind() != "chat") return llm::NewInvalidChatModel(cfg.Name());
  auto m = NewResponsesChatModel(vendor_, endpoint_, token_, &cfg);
  if (!m) return llm::NewInvalidChatModel(base::Sprintf("%s: %v", cfg.Name(), m.error()));
  (*m)->SetTracer(GetTracer());
  return *m;
}
modelkit::TracerPtr ResponsesClient::GetTracer() const {
  modelkit::TracerPtr t = ModelClient::GetTracer();
  return t ? t : std::make_shared<llm::NoopTracer>();
}

}  // namespace quillo::core::agent
