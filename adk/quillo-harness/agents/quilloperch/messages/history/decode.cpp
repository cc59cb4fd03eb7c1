#include "adk/quillo-harness/agents/quilloperch/messages/history/decode.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/internal/messagehistory/desktop/mode.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/kept.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

namespace logs = rer_over::pkg::logs;
namespace si = adk::extagent::systeminject;
namespace qpc = adk::quillo_harness::agents::quilloperch::common;
using EventPtr = std::shared_ptr<const v3::Event>;

// storedFunctionCall and storedToolCallStart are a tool-call start's payload.
struct storedFunctionCall {
  std::string Name;
  std::string Arguments;
  static constexpr std::string_view kRecordName = "FunctionCall";
  static constexpr std::string_view kRecordPackage = "history";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};
struct storedToolCallStart {
  std::string ID;
  std::optional<int64_t> Index;
  storedFunctionCall Function;
  static constexpr std::string_view kRecordName = "ToolCall";
  static constexpr std::string_view kRecordPackage = "history";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("index", s.Index);
    v("function", s.Function);
  }
};

// storedAuthCard is an authorisation card's start payload.
using storedAuthCard = adk::extagent::common::BashAuthStartPayload;

// fileExecEnd reads the tool response of a file write or edit card's end.
struct fileExecEnd {
  std::string ToolResponse;
  static constexpr std::string_view kRecordName = "FileEndPayload";
  static constexpr std::string_view kRecordPackage = "history";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tool_response", s.ToolResponse);
  }
};

enum class recordKind : uint8_t { other, userInput, start, end, turnStart, turnEnd, runStart, runEnd, forceStop };

// recordFacts is what decoding takes of one stored record that depends on the record alone, so
// that a record read again is not read again: its kind, and for a stored turn its environment
// record (as the hidden context it becomes) or its decoded input, for a tool-call start its call,
// for a hidden-context end its model text.
struct recordFacts {
  recordKind kind = recordKind::other;
  std::optional<std::string> legacyEnv;  // a stored environment record: the hidden context's JSON
  std::shared_ptr<const ec::UserInput> input;  // null when it reads with a fault (read each time)
  bool approval = false;                       // the input only answers a card
  std::optional<DecodedToolCall> call;         // a c_tool_call start's call
  bool hiddenWrite = false;                    // that call is of a hidden write tool
  std::optional<std::string> inject;           // a hidden-context end's model text
};
using FactsPtr = std::shared_ptr<const recordFacts>;

keptByRecord<recordFacts>& keptFacts() {
  static auto* kept = new keptByRecord<recordFacts>(1 << 16);
  return *kept;
}

recordKind kindOf(const v3::Event& e) {
  const std::type_info& t = typeid(e);
  if (t == typeid(v3::UserInput)) return recordKind::userInput;
  if (t == typeid(v3::ComponentStart)) return recordKind::start;
  if (t == typeid(v3::ComponentEnd)) return recordKind::end;
  if (t == typeid(v3::TurnStart)) return recordKind::turnStart;
  if (t == typeid(v3::TurnEnd)) return recordKind::turnEnd;
  if (t == typeid(v3::RunStart)) return recordKind::runStart;
  if (t == typeid(v3::RunEnd)) return recordKind::runEnd;
  if (t == typeid(v3::ForceStop)) return recordKind::forceStop;
  return recordKind::other;
}

const std::set<std::string, std::less<>>& hiddenWriteTools();

std::optional<std::string> injectText(const v3::ComponentEnd& e) {
  // Every kind the main agent stores reads back here, turn bundles included.
  auto parsed = qpc::ParseSystemInjectComponentEnd(&e);
  if (!parsed) return std::nullopt;
  return parsed->ModelContext();
}

// factsOf reads a record's facts, or takes those kept for it. A stored turn read with a fault is
// not kept (kept says so): each compile reads (and logs) it as before.
FactsPtr factsOf(const base::Context& ctx, const EventPtr& ev, bool* kept) {
  *kept = true;
  if (auto found = keptFacts().Find(ev)) return found;
  auto f = std::make_shared<recordFacts>();
  f->kind = kindOf(*ev);
  bool keep = true;
  switch (f->kind) {
    case recordKind::userInput: {
      const auto& in = static_cast<const v3::UserInput&>(*ev);
      if (auto env = si::EnvContextFromRawUserInput(in.JSON)) {
        f->legacyEnv =
            base::record::Marshal(ec::SystemInjectMessage{std::string(ec::SystemInjectEnvContext), *env, {}}).value();
        break;
      }
      bool faultless = false;
      auto input = decodeStoredUserInputShared(ctx, in.JSON, &faultless);
      f->approval = qpc::IsPureBashApproval(*input);
      f->input = std::move(input);
      keep = faultless;
      break;
    }
    case recordKind::start: {
      const auto& st = static_cast<const v3::ComponentStart&>(*ev);
      if (v3::ComponentKindOf(st.Type) != v3::ComponentKind::ToolCall) break;
      f->call = DecodeToolCall(st.Payload);
      f->hiddenWrite = f->call && hiddenWriteTools().contains(base::TrimSpace(f->call->Name));
      break;
    }
    case recordKind::end: {
      const auto& end = static_cast<const v3::ComponentEnd&>(*ev);
      if (v3::ComponentKindOf(end.Type) == v3::ComponentKind::Custom) f->inject = injectText(end);
      break;
    }
    default:
      break;
  }
  if (keep) keptFacts().Keep(ev, f);
  *kept = keep;
  return f;
}

const std::set<std::string, std::less<>>& hiddenWriteTools() {
  static const std::set<std::string, std::less<>> names{"start_write_file", "end_write_file", "write_file"};
  return names;
}

// indexedEvent is a record of the list being decoded (which outlives the decode), or one the
// decode made in its place (held by Made).
struct indexedEvent {
  int64_t Index = 0;
  const v3::Event* Event = nullptr;
  FactsPtr Facts;
  EventPtr Made;
};

struct exchangeLocation {
  size_t itemIndex = 0;
  size_t exchangeIndex = 0;
  int64_t startIndex = 0;
};

struct pendingAuthCard {
  SourceRef source;
  std::string id;
  storedAuthCard payload;
  std::vector<exchangeLocation> candidates;
};

// decoderState is the decoder after a run of records, before it finishes: the items made so far
// and what later records may still change (the open calls, the cards not yet bound, the text and
// reasoning waiting for their step, the hidden write calls still open). It holds no pointer into
// the records, so the decode of a longer list that begins with the same records goes on from a
// copy of it.
struct decoderState {
  HistoryIR ir;
  bool inTurn = false;
  std::optional<std::string> pendingText;
  std::string pendingReasoning;
  std::string pendingEncrypted;
  std::map<std::string, exchangeLocation> openTools;
  std::vector<pendingAuthCard> authCards;
  int64_t authBoundary = 0;
  std::set<std::string> hidden;
  bool keepable = true;  // every record read so far decodes the same each time
};

// cloneItem copies an item for the passes after decoding, which change user items (their
// rendering) and the exchanges of assistant steps in place; a control item, and a step without
// exchanges, are only read once made (the decoder adds calls only to the last step that has
// some), so the copies share them.
HistoryItem cloneItem(const HistoryItem& it) {
  HistoryItem out{.Kind = it.Kind, .User = {}, .Assistant = {}, .Control = it.Control};
  if (it.User) out.User = std::make_shared<UserItem>(*it.User);
  if (it.Assistant)
    out.Assistant = it.Assistant->Tools.empty() ? it.Assistant : std::make_shared<AssistantStep>(*it.Assistant);
  return out;
}

// cloneState copies a state for a decode that goes on, or for the passes.
decoderState cloneState(const decoderState& s) {
  decoderState out = s;
  for (auto& it : out.ir.Items) it = cloneItem(it);
  return out;
}

// canonicalEvent is the record as the decoder reads it, or nullopt for one it skips. hidden holds
// the ids of the hidden write calls still open; a record whose facts are not kept clears keepable.
std::optional<indexedEvent> canonicalEvent(const base::Context& ctx, const EventPtr& ev, int64_t index,
                                           std::set<std::string>& hidden, bool& keepable) {
  if (!ev) return std::nullopt;
  bool kept = true;
  FactsPtr f = factsOf(ctx, ev, &kept);
  if (!kept) keepable = false;
  switch (f->kind) {
    case recordKind::userInput:
      if (f->legacyEnv) {
        auto end = std::make_shared<v3::ComponentEnd>();
        end->Type = std::string(si::CustomComponentType);
        end->ID = base::Sprintf("legacy-env-context-%d", index);
        end->FullContent = v3::RawJSON{*f->legacyEnv};
        auto ef = std::make_shared<recordFacts>();
        ef->kind = recordKind::end;
        ef->inject = injectText(*end);
        const v3::Event* made = end.get();
        return indexedEvent{index, made, std::move(ef), std::move(end)};
      }
      return indexedEvent{index, ev.get(), std::move(f), nullptr};
    case recordKind::start: {
      const auto& st = static_cast<const v3::ComponentStart&>(*ev);
      if (f->hiddenWrite) {
        if (!st.ID.empty()) hidden.insert(st.ID);
        return std::nullopt;
      }
      return indexedEvent{index, ev.get(), std::move(f), nullptr};
    }
    case recordKind::end: {
      const auto& end = static_cast<const v3::ComponentEnd&>(*ev);
      if (v3::ComponentKindOf(end.Type) == v3::ComponentKind::ToolCall && hidden.erase(end.ID) > 0) return std::nullopt;
      return indexedEvent{index, ev.get(), std::move(f), nullptr};
    }
    case recordKind::turnStart:
    case recordKind::turnEnd:
    case recordKind::runStart:
    case recordKind::runEnd:
    case recordKind::forceStop:
      return indexedEvent{index, ev.get(), std::move(f), nullptr};
    case recordKind::other:
      break;
  }
  return std::nullopt;
}

// decodeContentParts reads the parts of a content list; logged (may be null) tells that it logged a part it dropped.
void decodeContentParts(const nlohmann::json& list, Content& out, bool* logged) {
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    const std::string text = base::json::TextMember(el, "text");
    const std::string key = base::json::TextMember(el, "key");
    const nlohmann::json* typeValue = base::json::FindMember(el, "type");
    const std::string type = base::json::TextMember(el, "type");
    if (type == "image_url" || type == "image") {
      std::string url;
      if (!base::TrimSpace(text).empty()) {
        url = text;
      } else if (const nlohmann::json* image = base::json::FindMember(el, "image_url")) {
        if (image->is_object()) url = base::json::TextMember(*image, "url");
        else if (image->is_string()) url = image->get<std::string>();
      }
      if (base::TrimSpace(url).empty()) {
        std::string shown = "<nil>";
        if (typeValue && typeValue->is_string()) shown = typeValue->get<std::string>();
        else if (typeValue) shown = base::json::Marshal(*typeValue);
        logs::Warnf("history: drop image content part without url, type=%v", shown);
        if (logged) *logged = true;
        continue;
      }
      out.Parts.push_back({.Kind = key.empty() ? ContentPartImage : ContentPartImageRef, .Text = url, .Key = key});
      continue;
    }
    if (base::TrimSpace(text).empty()) continue;
    out.Parts.push_back({.Kind = ContentPartText, .Text = text, .Key = key});
  }
  if (out.Parts.empty()) out.Parts.push_back({});
}

std::optional<Content> decodeLoggedContent(const v3::Value& full, bool* logged);

class historyPostProcessor {
 public:
  explicit historyPostProcessor(decoderState* s) : s_(s), ir_(&s->ir) {}

  void processEvent(const indexedEvent& ie) {
    const v3::Event* e = ie.Event;
    const recordFacts& f = *ie.Facts;
    const auto* start = f.kind == recordKind::start ? static_cast<const v3::ComponentStart*>(e) : nullptr;
    const auto* end = f.kind == recordKind::end ? static_cast<const v3::ComponentEnd*>(e) : nullptr;
    const bool flushes = f.kind == recordKind::userInput || f.kind == recordKind::runStart ||
                         f.kind == recordKind::runEnd || f.kind == recordKind::turnStart ||
                         f.kind == recordKind::turnEnd || f.kind == recordKind::forceStop ||
                         (end && v3::ComponentKindOf(end->Type) == v3::ComponentKind::Custom);
    if (flushes) flushPending();

    if (f.kind == recordKind::userInput) {
      // factsOf read the turn (those it did not keep, for this compile).
      std::shared_ptr<const ec::UserInput> in = f.input;
      const bool approval = f.approval;
      if (!approval) s_->authBoundary = ie.Index;
      if (approval) {
        ControlItem c;
        c.Kind = ControlBashApproval;
        c.BashApproval = in->BashApproval;
        ir_->Items.push_back(ControlHistoryItem(std::move(c)));
      } else {
        ir_->Items.push_back(UserHistoryItem({.Kind = UserItemInput, .Input = std::move(in), .Text = {}, .Renderable = {}}));
      }
    } else if (f.kind == recordKind::turnStart) {
      ControlItem c;
      c.Kind = ControlTurnStart;
      ir_->Items.push_back(ControlHistoryItem(std::move(c)));
      s_->inTurn = true;
    } else if (f.kind == recordKind::turnEnd) {
      s_->inTurn = false;
    } else if (f.kind == recordKind::forceStop) {
      s_->inTurn = false;
      ControlItem c;
      c.Kind = ControlForceStop;
      c.ForceStopReason = static_cast<const v3::ForceStop*>(e)->Reason;
      ir_->Items.push_back(ControlHistoryItem(std::move(c)));
    } else if (start) {
      onStart(ie.Index, *start, f);
    } else if (end) {
      onEnd(ie.Index, *end, f);
    }
  }

  void finish() {
    flushPending();
    bindAuthCards();
  }

 private:
  bool pending() const { return s_->pendingText || !s_->pendingReasoning.empty() || !s_->pendingEncrypted.empty(); }

  void appendPendingStep() {
    AssistantStep step;
    step.Content = OneTextContent(s_->pendingText.value_or(std::string()));
    step.Reasoning = std::move(s_->pendingReasoning);
    step.EncryptedReasoning = std::move(s_->pendingEncrypted);
    ir_->Items.push_back(AssistantHistoryItem(std::move(step)));
    clearPending();
  }
  void clearPending() {
    s_->pendingText.reset();
    s_->pendingReasoning.clear();
    s_->pendingEncrypted.clear();
  }
  void flushPending() {
    if (pending()) appendPendingStep();
  }

  void addDiagnostic(std::string_view code, const SourceRef& src, std::string message) {
    ir_->Diagnostics.push_back(
        {.Code = std::string(code), .Severity = DiagnosticWarning, .Source = src, .Message = std::move(message)});
  }

  void onStart(int64_t index, const v3::ComponentStart& s, const recordFacts& f) {
    const SourceRef src{.EventIndex = index, .ComponentID = s.ID, .Type = s.Type};
    if (v3::ComponentKindOf(s.Type) == v3::ComponentKind::ToolCall) {
      if (!s_->inTurn) startToolCall(src, s, f);
    } else if (v3::ComponentKindOf(s.Type) == v3::ComponentKind::BashAuth) {
      if (!s_->inTurn) startBashAuth(src, s);
    } else if (v3::ComponentKindOf(s.Type) == v3::ComponentKind::PlanReview) {
      startPlanReview(s);
    } else if (v3::ComponentKindOf(s.Type) == v3::ComponentKind::Todo) {
      startTodo(s);
    }
  }

  void onEnd(int64_t index, const v3::ComponentEnd& e, const recordFacts& f) {
    if (s_->inTurn && v3::ComponentKindOf(e.Type) != v3::ComponentKind::Custom) return;
    const SourceRef src{.EventIndex = index, .ComponentID = e.ID, .Type = e.Type};
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::ToolCall) return endToolCall(src, e);
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::ConnectorToolResult) return endConnectorExecution(e);
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::Bash) return endBashExecution(e);
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::WriteFile || v3::ComponentKindOf(e.Type) == v3::ComponentKind::EditFile) return endFileExecution(e);
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::Text) return endText(e);
    if (e.Type == v3::ReasoningComponentType) return endReasoning(src, e);
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::Recall) return endRecall(e);
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::Compact) return;
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::ContextSnip) {
      ControlItem c;
      c.Kind = ControlContextSnip;
      ir_->Items.push_back(ControlHistoryItem(std::move(c)));
      return;
    }
    if (v3::ComponentKindOf(e.Type) == v3::ComponentKind::Custom) return endSystemInject(f);
    attachEvidence(index, e);
  }

  void startToolCall(const SourceRef& src, const v3::ComponentStart& s, const recordFacts& f) {
    const auto& call = f.call;
    if (!call) return addDiagnostic(DiagnosticInvalidToolCallStart, src, "invalid tool call start payload");
    ToolExchange ex;
    ex.Source = src;
    ex.Call = {.ID = call->ID, .Name = call->Name, .Arguments = call->Arguments, .Index = call->Index,
               .IndexKnown = call->IndexKnown};
    AssistantStep* last = ir_->Items.empty() ? nullptr : ir_->Items.back().AsAssistant();
    exchangeLocation loc{.itemIndex = 0, .exchangeIndex = 0, .startIndex = src.EventIndex};
    if (!s_->openTools.empty() && !pending() && last && !last->Tools.empty()) {
      last->Tools.push_back(std::move(ex));
      loc.itemIndex = ir_->Items.size() - 1;
      loc.exchangeIndex = last->Tools.size() - 1;
    } else {
      AssistantStep step;
      step.Content = OneTextContent(s_->pendingText.value_or(std::string()));
      step.Reasoning = std::move(s_->pendingReasoning);
      step.EncryptedReasoning = std::move(s_->pendingEncrypted);
      step.Tools.push_back(std::move(ex));
      clearPending();
      ir_->Items.push_back(AssistantHistoryItem(std::move(step)));
      loc.itemIndex = ir_->Items.size() - 1;
    }
    s_->openTools[s.ID] = loc;
  }

  ToolExchange* exchangeAt(const exchangeLocation& loc) {
    if (loc.itemIndex >= ir_->Items.size()) return nullptr;
    AssistantStep* step = ir_->Items[loc.itemIndex].AsAssistant();
    if (!step || loc.exchangeIndex >= step->Tools.size()) return nullptr;
    return &step->Tools[loc.exchangeIndex];
  }

  void endToolCall(const SourceRef& src, const v3::ComponentEnd& e) {
    auto it = s_->openTools.find(e.ID);
    if (it == s_->openTools.end()) return addDiagnostic(DiagnosticUnmatchedToolCallEnd, src, "tool call end has no matching start");
    ToolExchange* ex = exchangeAt(it->second);
    s_->openTools.erase(it);
    if (!ex) return addDiagnostic(DiagnosticUnmatchedToolCallEnd, src, "tool call end points to a missing exchange");
    // A content read with a log is read (and logged) by every decode, as a turn read with a fault.
    bool logged = false;
    auto content = decodeLoggedContent(e.FullContent, &logged);
    if (logged) s_->keepable = false;
    if (!content) return addDiagnostic(DiagnosticInvalidToolCallEnd, src, "tool call end has invalid content");
    ResolveToolOutcome(ex, std::move(*content));
  }

  void startBashAuth(const SourceRef& src, const v3::ComponentStart& s) {
    pendingAuthCard card;
    card.source = src;
    card.id = s.ID;
    (void)decodePayload(s.Payload, card.payload);  // what decoded is kept
    for (const auto& [id, loc] : s_->openTools) {
      if (loc.startIndex < s_->authBoundary) continue;
      const ToolExchange* ex = exchangeAt(loc);
      if (!ex) continue;
      const std::string& name = ex->Call.Name;
      if (name == "bash" || name == "file" || name == "connector_exec") card.candidates.push_back(loc);
    }
    s_->authCards.push_back(std::move(card));
  }

  void endBashExecution(const v3::ComponentEnd& e) {
    ControlItem c;
    c.Kind = ControlBashExec;
    c.BashExecDecoded = decodePayload(e.FullContent, c.BashExec);
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void endFileExecution(const v3::ComponentEnd& e) {
    fileExecEnd p;
    (void)decodePayload(e.FullContent, p);
    if (p.ToolResponse.empty()) return;
    ControlItem c;
    c.Kind = ControlFileExec;
    c.FileExecToolResponse = std::move(p.ToolResponse);
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void endConnectorExecution(const v3::ComponentEnd& e) {
    ConnectorToolResultEndPayload p;
    if (!decodePayload(e.FullContent, p) || p.ToolCallID.empty()) return;
    ControlItem c;
    c.Kind = ControlConnectorExec;
    c.ConnectorExec = std::move(p);
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void endText(const v3::ComponentEnd& e) {
    const auto* text = std::get_if<std::string>(&e.FullContent);
    if (!text) return;
    if (s_->pendingText) appendPendingStep();
    s_->pendingText = *text;
  }

  void endReasoning(const SourceRef& src, const v3::ComponentEnd& e) {
    auto parsed = v3::ParseReasoningEndPayload(e.FullContent);
    if (!parsed) return addDiagnostic(DiagnosticInvalidReasoningEnd, src, "invalid reasoning end payload");
    flushPending();
    s_->pendingReasoning = parsed->Content;
    s_->pendingEncrypted = parsed->EncryptedContent;
  }

  void endRecall(const v3::ComponentEnd& e) {
    clearPending();
    adk::extagent::promptguard::RecallEndPayload p;
    (void)decodePayload(e.FullContent, p);
    ControlItem c;
    c.Kind = ControlRecall;
    c.RecallCurrentTurn = p.RecallCurrentTurn;
    c.RecallReason = std::move(p.Reason);
    c.RecallNotice = std::move(p.Notice);
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void endSystemInject(const recordFacts& f) {
    if (!f.inject) return;
    ControlItem c;
    c.Kind = ControlSystemInject;
    c.SystemInject = *f.inject;
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void startPlanReview(const v3::ComponentStart& s) {
    adk::internal::messagehistory::desktop::PlanReviewPayload p;
    if (!decodePayload(s.Payload, p)) return;
    auto path = base::TrimSpace(p.PlanPath);
    if (path.empty()) return;
    ControlItem c;
    c.Kind = ControlPlanReview;
    c.PlanReviewPath = std::string(path);
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void startTodo(const v3::ComponentStart& s) {
    ControlItem c;
    c.Kind = ControlTodoSnapshot;
    if (auto p = ec::ParseTodoPayload(s.Payload)) {
      c.TodoDecoded = true;
      c.Todo.PlanPath = p->PlanPath;
      for (const auto& t : p->Todos) {
        auto content = base::TrimSpace(t.Content);
        if (content.empty()) continue;
        c.Todo.Items.push_back({.ID = t.ID, .Content = std::string(content), .Status = t.Status});
      }
    }
    ir_->Items.push_back(ControlHistoryItem(std::move(c)));
  }

  void attachEvidence(int64_t index, const v3::ComponentEnd& e) {
    const exchangeLocation* best = nullptr;
    for (const auto& [id, loc] : s_->openTools)
      if (loc.startIndex < index && (!best || loc.startIndex > best->startIndex)) best = &loc;
    if (!best) return;
    if (ToolExchange* ex = exchangeAt(*best)) ex->Evidence.push_back({.Type = e.Type, .Payload = e.FullContent});
  }

  // authCardTarget is the candidate a card guarded, or nullopt.
  std::optional<size_t> authCardTarget(const pendingAuthCard& card) {
    std::optional<size_t> pendingAt;
    for (size_t k = 0; k < card.candidates.size(); ++k) {
      const ToolExchange* ex = exchangeAt(card.candidates[k]);
      if (!ex || ex->Outcome.State == ToolOutcomeNone) return std::nullopt;
      if (ex->Approval == ApprovalPending) {
        if (pendingAt) return std::nullopt;
        pendingAt = k;
      }
    }
    if (pendingAt) return pendingAt;
    if (card.candidates.size() == 1) return 0;
    return std::nullopt;
  }

  void bindAuthCards() {
    std::vector<std::optional<std::pair<size_t, size_t>>> targets;
    std::map<std::pair<size_t, size_t>, int> targetCount;
    std::map<std::string, int> idCount;
    for (const auto& card : s_->authCards) {
      std::optional<std::pair<size_t, size_t>> t;
      if (auto k = authCardTarget(card)) {
        const auto& loc = card.candidates[*k];
        t = std::make_pair(loc.itemIndex, loc.exchangeIndex);
        ++targetCount[*t];
      }
      targets.push_back(t);
      if (!card.id.empty()) ++idCount[card.id];
    }
    for (size_t c = 0; c < s_->authCards.size(); ++c) {
      const auto& card = s_->authCards[c];
      const bool bound = targets[c] && targetCount[*targets[c]] == 1 && (card.id.empty() || idCount[card.id] == 1);
      if (bound) continue;
      for (const auto& loc : card.candidates)
        if (ToolExchange* ex = exchangeAt(loc)) ex->Approval = ApprovalAmbiguous;
      addDiagnostic(DiagnosticUnmatchedBashAuth, card.source, "bash auth card has no unambiguous completed tool binding");
    }
    for (size_t c = 0; c < s_->authCards.size(); ++c) {
      if (!targets[c]) continue;
      ToolExchange* ex = exchangeAt({.itemIndex = targets[c]->first, .exchangeIndex = targets[c]->second, .startIndex = 0});
      if (!ex || ex->Approval == ApprovalAmbiguous) continue;
      ex->AuthCardID = s_->authCards[c].id;
      ex->ConnectorWrite.reset();
      ex->ConnectorWrite = s_->authCards[c].payload.ConnectorWrite;
      ex->ApprovedPaths = s_->authCards[c].payload.Paths;
    }
  }

  decoderState* s_;
  HistoryIR* ir_;
};

}  // namespace

std::optional<DecodedToolCall> DecodeToolCall(const v3::Value& payload) {
  const std::string json = internal::payloadJSON(payload);
  if (json.empty()) return std::nullopt;
  auto got = base::record::Decode<storedToolCallStart>(json);
  if (!got || got->ID.empty() || got->Function.Name.empty()) return std::nullopt;
  return DecodedToolCall{.ID = got->ID,
                         .Name = got->Function.Name,
                         .Arguments = got->Function.Arguments,
                         .Index = got->Index.value_or(0),
                         .IndexKnown = got->Index.has_value()};
}

std::optional<Content> decodeContent(const v3::Value& full) { return decodeLoggedContent(full, nullptr); }

namespace {

std::optional<Content> decodeLoggedContent(const v3::Value& full, bool* logged) {
  if (std::holds_alternative<std::monostate>(full)) return OneTextContent({});
  if (const auto* s = std::get_if<std::string>(&full)) return OneTextContent(*s);
  const std::string json = adk::extagent::systeminject::ValueJSON(full);
  auto doc = base::json::Parse(json);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return OneTextContent({});
  if (doc->is_string()) return OneTextContent(doc->get<std::string>());
  if (doc->is_array()) {
    Content c;
    decodeContentParts(*doc, c, logged);
    return c;
  }
  return OneTextContent(std::string(base::TrimSpace(json)));
}

}  // namespace

namespace {

// decodedInputs keeps the turns decoded from stored texts, by the text: a session's every compile
// reads the same stored turns again, and a restored or re-read history gives other records of the
// same texts. Only a text that decodes without a fault is kept (its reading logs nothing); past
// its bounds the memo starts over.
class decodedInputs {
 public:
  std::shared_ptr<const ec::UserInput> Find(std::string_view raw) {
    std::lock_guard g(mu_);
    auto it = kept_.find(raw);
    if (it == kept_.end()) return nullptr;
    return it->second;
  }
  void Keep(std::string_view raw, std::shared_ptr<const ec::UserInput> in) {
    constexpr size_t maxTexts = 4096, maxBytes = 16 << 20;
    std::lock_guard g(mu_);
    if (kept_.size() >= maxTexts || bytes_ + raw.size() > maxBytes) {
      kept_.clear();
      bytes_ = 0;
    }
    if (kept_.emplace(std::string(raw), std::move(in)).second) bytes_ += raw.size();
  }
  void Forget(std::string_view raw) {
    std::lock_guard g(mu_);
    auto it = kept_.find(raw);
    if (it == kept_.end()) return;
    bytes_ -= it->first.size();
    kept_.erase(it);
  }

 private:
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const ec::UserInput>, textHash, std::equal_to<>> kept_;
  size_t bytes_ = 0;
};

decodedInputs& keptInputs() {
  static auto* kept = new decodedInputs();
  return *kept;
}

}  // namespace

std::shared_ptr<const ec::UserInput> decodeStoredUserInputShared(const base::Context& ctx, std::string_view raw,
                                                                 bool* faultless) {
  static const auto empty = std::make_shared<const ec::UserInput>();
  if (faultless) *faultless = true;
  if (base::TrimSpace(raw).empty()) return empty;
  if (auto kept = keptInputs().Find(raw)) return kept;
  auto in = std::make_shared<const ec::UserInput>(qpc::GetUserInputEvent(ctx, raw));
  // The main agent's reading logs only a fault of the decoder: a text it reads without one gives
  // the same turn every time.
  ec::UserInput check;
  const bool clean = !ec::DecodeUserInputLenient(raw, check);
  if (clean) keptInputs().Keep(raw, in);
  if (faultless) *faultless = clean;
  return in;
}

ec::UserInput decodeStoredUserInput(const base::Context& ctx, std::string_view raw) {
  return *decodeStoredUserInputShared(ctx, raw, nullptr);
}

namespace {

// settledBefore: nothing the decoder holds open reaches past the record it reads next.
bool settledBefore(const decoderState& s) {
  return s.keepable && !s.inTurn && !s.pendingText && s.pendingReasoning.empty() && s.pendingEncrypted.empty() &&
         s.openTools.empty() && s.hidden.empty();
}

// decodeFrom decodes events[from..] into s; last (may be null) receives the last stored turn after
// from that the decoder reached with nothing open (settledBefore).
void decodeFrom(const base::Context& ctx, decoderState& s, EventSpan events, size_t from,
                std::optional<DecodedTail::Boundary>* last = nullptr) {
  historyPostProcessor p(&s);
  for (size_t i = from; i < events.size(); ++i) {
    auto ie = canonicalEvent(ctx, events[i], int64_t(i), s.hidden, s.keepable);
    if (!ie) continue;
    if (last && i > from && ie->Facts->kind == recordKind::userInput && ie->Facts->input && !ie->Facts->approval &&
        !ie->Made && settledBefore(s))
      *last = DecodedTail::Boundary{.Record = i, .Items = s.ir.Items.size()};
    p.processEvent(*ie);
  }
}

HistoryIR finishDecode(decoderState s) {
  historyPostProcessor(&s).finish();
  return std::move(s.ir);
}

// keptDecode is the decoder's state at the end of records, which it holds: while it does, no
// other record can be at their addresses, so a list whose first records are these (by address)
// begins with these very records.
struct keptDecode {
  ec::EventList records;
  decoderState state;
};

// keptDecodes keeps the last decodes of the process, one per record list that no later one
// extends: a session's next compile reads its records again, and what followed them. A decode
// takes the one it goes on from and gives it back extended, so no two change one at once (another
// decode of the same records meanwhile starts from the beginning).
using keptDecodes = keptByPrefix<keptDecode>;

keptDecodes& keptStates() {
  static auto* kept = new keptDecodes();
  return *kept;
}

}  // namespace

DecodedTail DecodeHistoryTail(const base::Context& ctx, EventSpan window, size_t from) {
  decoderState s;
  s.ir.Items.reserve(window.size() - std::min(from, window.size()));
  DecodedTail out;
  decodeFrom(ctx, s, window, from, &out.Last);
  historyPostProcessor(&s).finish();
  out.AuthCards.reserve(s.authCards.size());
  for (const auto& c : s.authCards) out.AuthCards.emplace_back(c.id, size_t(c.source.EventIndex));
  out.IR = std::move(s.ir);
  return out;
}

void WarmRecordFacts(const base::Context& ctx, EventSpan events) {
  for (const auto& ev : events) {
    if (!ev) continue;
    bool kept = true;
    (void)factsOf(ctx, ev, &kept);
  }
}

void ForgetRecordFacts(EventSpan events) {
  for (const auto& ev : events)
    if (const auto* in = v3::As<v3::UserInput>(ev.get())) keptInputs().Forget(in->JSON);
  keptFacts().Forget(events);
}

size_t KeptRecordFacts(EventSpan events) {
  return size_t(std::ranges::count_if(events, [](const EventPtr& ev) { return keptFacts().Find(ev) != nullptr; }));
}

HistoryIR DecodeHistoryIR(const base::Context& ctx, EventSpan events) {
  decoderState s;
  s.ir.Items.reserve(events.size());
  decodeFrom(ctx, s, events, 0);
  return finishDecode(std::move(s));
}

HistoryIR DecodeHistoryIR(const base::Context& ctx, const ec::EventList& events) {
  return DecodeHistoryIR(ctx, EventSpan(events));
}

HistoryIR DecodeKnownHistoryIR(const base::Context& ctx, const ec::EventList& events) {
  return DecodeKnownHistoryIR(ctx, EventSpan(events));
}

void ForgetKnownHistoryIR(EventSpan events) { keptStates().Forget(events); }

namespace {

// decodeKnown decodes events from the kept decode they begin with and keeps where it ended; with
// wantIR, it also gives the IR (a decode that only warms the next gives none, and copies nothing).
std::optional<HistoryIR> decodeKnown(const base::Context& ctx, EventSpan events, bool wantIR) {
  std::unique_ptr<keptDecode> kept = keptStates().Take(events);
  if (!kept) {
    kept = std::make_unique<keptDecode>();
    kept->state.ir.Items.reserve(events.size());
  }
  const size_t known = kept->records.size();
  decodeFrom(ctx, kept->state, events, known);
  if (!kept->state.keepable || events.empty()) {
    if (!wantIR) return std::nullopt;
    return finishDecode(std::move(kept->state));
  }
  std::optional<decoderState> s;
  if (wantIR) s = cloneState(kept->state);
  // The kept records are those events began with: only the ones after them are added.
  appendRecords(kept->records, events, known);
  keptStates().Keep(std::move(kept));
  if (!s) return std::nullopt;
  return finishDecode(std::move(*s));
}

}  // namespace

HistoryIR DecodeKnownHistoryIR(const base::Context& ctx, EventSpan events) {
  return *decodeKnown(ctx, events, true);
}

void WarmKnownHistoryIR(const base::Context& ctx, EventSpan events) { (void)decodeKnown(ctx, events, false); }

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
