#include "adk/extagent/history/history.h"

#include <optional>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "adk/extagent/common/permission.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/compaction/compaction.h"
#include "adk/extagent/desktopcommon/desktopcommon.h"
#include "adk/extagent/extensionmanager/compaction.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/prompt/structured_input.h"
#include "adk/extagent/promptguard/promptguard.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::history {

namespace v3 = rer_over::ollmagent::agui::v3;
namespace logs = rer_over::pkg::logs;
namespace bash = toolpack::bash;
using systeminject::ValueJSON;

namespace {

// ---- stored payloads, read tolerantly

struct planReviewPayload {
  std::string Name;
  std::string Overview;
  std::string PlanPath;
  static constexpr std::string_view kRecordPackage = "history";
  static constexpr std::string_view kRecordName = "PlanReviewPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("overview", s.Overview);
    v("plan_path", s.PlanPath);
  }
};

struct toolResponsePayload {
  std::string ToolResponse;
  static constexpr std::string_view kRecordPackage = "history";
  static constexpr std::string_view kRecordName = "FileEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tool_response", s.ToolResponse);
  }
};

struct toolCallFunction {
  std::string Name;
  std::string Arguments;
  static constexpr std::string_view kRecordPackage = "history";
  static constexpr std::string_view kRecordName = "FunctionCall";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("arguments", s.Arguments);
  }
};

// toolCallStart is the start payload of a "c_tool_call": the call's own members.
struct toolCallStart {
  std::string Type;
  std::string ID;
  int64_t Index = 0;
  toolCallFunction Function;
  std::string ThoughtSignature;
  static constexpr std::string_view kRecordPackage = "history";
  static constexpr std::string_view kRecordName = "ToolCall";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("id", s.ID);
    v("index", s.Index);
    v("function", s.Function);
    v("thought_signature", s.ThoughtSignature);
  }
};

// toolCallBatch are the batch members the agent-UI callback adds to a call's start payload.
struct toolCallBatch {
  std::string BatchID;
  std::optional<int64_t> BatchIndex;
  static constexpr std::string_view kRecordPackage = "history";
  static constexpr std::string_view kRecordName = "toolCallBatch";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("history_batch_id", s.BatchID);
    v("history_batch_index", s.BatchIndex);
  }
};

// decodeStored reads a record out of a stored member: absent or null is an empty record.
template <class T>
std::optional<T> decodeStored(const v3::Value& v) {
  const std::string json = ValueJSON(v);
  if (json == "null") return T{};
  auto got = base::record::Decode<T>(json);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// goTypeName names a stored value the way the log lines have always named it.
std::string goTypeName(const v3::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<nil>";
  if (std::holds_alternative<std::string>(v)) return "string";
  if (std::holds_alternative<v3::ReasoningEndPayload>(v)) return "*v3.ReasoningEndPayload";
  const std::string& raw = std::get<v3::RawJSON>(v).Bytes;
  const std::string_view kind = base::json::KindName(raw);
  if (kind == "object") return "map[string]interface {}";
  if (kind == "array") return "[]interface {}";
  if (kind == "number") return "float64";
  if (kind == "bool" || kind == "boolean") return "bool";
  return std::string(kind);
}

const std::string& componentType(const v3::Event* ev) {
  static const std::string none;
  if (auto s = v3::As<v3::ComponentStart>(ev)) return s->Type;
  if (auto c = v3::As<v3::ComponentContent>(ev)) return c->Type;
  if (auto e = v3::As<v3::ComponentEnd>(ev)) return e->Type;
  return none;
}

llm::Message userMessage(std::string text) { return llm::UserMessage(std::move(text)); }

llm::Message toolMessage(const llm::ToolCall& call, llm::ContentPtr content) {
  llm::Message m;
  m.Role = llm::Role::Tool;
  m.Name = call.Function.Name;
  m.ToolCallID = call.ID;
  m.Content = std::move(content);
  return m;
}

llm::ContentPtr text(std::string s) { return llm::MakeContent<llm::TextContent>(std::move(s)); }

struct toolCallFrame {
  llm::ToolCall Call;
  bool SkipResponse = false;
};

// ---- the build

class builder {
 public:
  builder(const base::Context& ctx, const HistoryBuildOptions& opts) : ctx_(ctx), opts_(opts) {}

  std::vector<llm::Message> Build(const common::EventList& events) {
    const common::EventList prepared = systeminject::PrepareHistory(events);
    messages_.reserve(prepared.size());
    std::shared_ptr<const v3::Event> forceStop;
    for (const auto& ev : prepared) {
      if (!ev) continue;
      const std::string& compType = componentType(ev.get());
      if (v3::ComponentKindOf(compType) == v3::ComponentKind::ExpertInfo) continue;
      auto raw = v3::As<v3::UserInput>(ev.get());
      if (!raw && v3::ComponentKindOf(compType) != v3::ComponentKind::Custom) forceStop.reset();
      if (raw) {
        userInputSteps(raw->JSON, forceStop);
      } else if (auto t = v3::As<v3::UserInputText>(ev.get())) {
        forgetBatch();
        flushAuthSkippedBash();
        flushPending();
        messages_.push_back(userMessage(t->Text));
      } else if (v3::As<v3::TurnStart>(ev.get())) {
        forgetBatch();
        flushPending();
        inTurn_ = true;
      } else if (v3::As<v3::TurnEnd>(ev.get())) {
        forgetBatch();
        flushPending();
        inTurn_ = false;
      } else if (auto s = v3::As<v3::ComponentStart>(ev.get())) {
        if (v3::ComponentKindOf(s->Type) == v3::ComponentKind::PlanReview) {
          onPlanReviewStart(*s);
        } else if (v3::ComponentKindOf(s->Type) == v3::ComponentKind::ToolCall && !inTurn_) {
          onToolCallStart(*s);
        }
      } else if (auto e = v3::As<v3::ComponentEnd>(ev.get())) {
        if (v3::ComponentKindOf(e->Type) == v3::ComponentKind::Text || v3::ComponentKindOf(e->Type) == v3::ComponentKind::Reasoning) forgetBatch();
        if (!inTurn_ || v3::ComponentKindOf(e->Type) == v3::ComponentKind::Custom) onEnd(*e);
      } else if (v3::As<v3::ForceStop>(ev.get())) {
        forgetBatch();
        forceStop = ev;
      }
    }
    flushPending();
    return std::move(messages_);
  }

 private:
  logs::LoggerPtr log() const { return logs::WithContext(ctx_); }

  // ---- the pending assistant turn

  bool pendingEmpty() const { return !pendingContent_ && pendingReasoning_.empty() && pendingEncrypted_.empty(); }

  void flushPending() {
    const bool reasoningOnly =
        opts_.ExtensionReplay && (!pendingReasoning_.empty() || !pendingEncrypted_.empty());
    if (!pendingContent_ && !reasoningOnly) return;
    llm::Message m;
    m.Role = llm::Role::Assistant;
    m.Content = text(pendingContent_.value_or(""));
    m.ReasoningContent = std::move(pendingReasoning_);
    m.EncryptedContent = std::move(pendingEncrypted_);
    messages_.push_back(std::move(m));
    resetPending();
  }

  void resetPending() {
    pendingContent_.reset();
    pendingReasoning_.clear();
    pendingEncrypted_.clear();
  }

  // ---- user turns

  void userInputSteps(const std::string& raw, std::shared_ptr<const v3::Event>& forceStop) {
    forgetBatch();
    flushPending();
    if (auto env = systeminject::EnvContextFromRawUserInput(raw)) {
      appendSystemInjectContext(*env);
      forceStop.reset();
      return;
    }
    common::UserInput in = desktopcommon::GetUserInputEvent(ctx_, raw);
    if (!desktopcommon::IsPureBashApproval(in)) flushAuthSkippedBash();
    mergeForceStop(v3::As<v3::ForceStop>(forceStop.get()), in);
    forceStop.reset();
    appendUserInput(in);
  }

  static void mergeForceStop(const v3::ForceStop* fs, common::UserInput& in) {
    if (!fs || desktopcommon::IsPureBashApproval(in)) return;
    in.Text = std::string(ForceStopNote) + fs->Reason + "\n" + in.Text;
  }

  void appendUserInput(common::UserInput& in) {
    if (desktopcommon::IsPureBashApproval(in)) {
      const bool granted = in.BashApproval->Granted;
      if (pendingBashAuth_ && !granted) {
        messages_.push_back(toolMessage(pendingBashAuth_->Call, text(prompt::BashAuthUserRejectedResp())));
        pendingBashAuth_.reset();
        flushPendingSystemInjectContexts();
      } else if (!pendingBashAuth_) {
        messages_.push_back(userMessage(prompt::BashAuthUserRepeatResp(granted)));
      }
      // A granted authorisation is answered by the approved call's own component later.
      return;
    }
    const bool modeTracking = !opts_.GroupChatHistory && !opts_.ModeReminderWorkspace.empty();
    if (modeTracking) {
      std::string planPath = activePlanPath_;
      if (in.PlanReview) {
        if (auto p = base::TrimSpace(in.PlanReview->PlanPath); !p.empty()) planPath = std::string(p);
      }
      activePlanPath_ = planPath;
      if (in.PlanReview && base::TrimSpace(in.PlanReview->PlanPath).empty()) in.PlanReview->PlanPath = planPath;
    }
    const bool isIM = in.ClientIngress == "im" && !opts_.DeliverFilesAsCloudDoc;
    std::string body = prompt::FormatUserInputFrom(in, {}, true, isIM);
    if (opts_.DeliverFilesAsCloudDoc) body += CloudDocDeliveryReminder;
    if (modeTracking) lastMode_ = common::NormalizeAgentMode(in.CurrentMode);
    messages_.push_back(userMessage(std::move(body)));
  }

  // ---- authorisation and hidden contexts

  void answerPendingAuth(llm::ContentPtr content) {
    messages_.push_back(toolMessage(pendingBashAuth_->Call, std::move(content)));
    pendingBashAuth_.reset();
    flushPendingSystemInjectContexts();
  }

  void flushAuthSkippedBash() {
    if (pendingBashAuth_) answerPendingAuth(text(prompt::BashAuthUserSkippedResp()));
  }

  void appendSystemInjectContext(std::string context) {
    if (pendingBashAuth_) {
      pendingSystemInjectContexts_.push_back(std::move(context));
      return;
    }
    flushPending();
    messages_.push_back(userMessage(std::move(context)));
  }

  void flushPendingSystemInjectContexts() {
    if (pendingBashAuth_) return;
    auto queued = std::exchange(pendingSystemInjectContexts_, {});
    for (auto& c : queued) appendSystemInjectContext(std::move(c));
  }

  // ---- component ends

  void onEnd(const v3::ComponentEnd& e) {
    using enum v3::ComponentKind;
    switch (v3::ComponentKindOf(e.Type)) {
      case Text: return onText(e);
      case Reasoning: return onReasoning(e);
      case Recall: return onRecall(e);
      case SkillChange: return onSkillChange(e);
      case Custom: return onSystemInject(e);
      case ToolCall: return onToolCallEnd(e);
      case Bash: return onBashExec(e);
      case WriteFile:
      case EditFile: return onFileExec(e);
      case Compact: return onCompact(e);
      default: return;
    }
  }

  void onText(const v3::ComponentEnd& e) {
    auto s = std::get_if<std::string>(&e.FullContent);
    if (!s) return;
    if (pendingContent_) flushPending();
    pendingContent_ = *s;
  }

  void onReasoning(const v3::ComponentEnd& e) {
    if (!opts_.ExtensionReplay) {
      auto s = std::get_if<std::string>(&e.FullContent);
      if (!s) return;
      if (pendingContent_) flushPending();
      pendingReasoning_ = *s;
      return;
    }
    std::optional<v3::ReasoningEndPayload> p;
    if (std::holds_alternative<std::monostate>(e.FullContent)) {
      p = v3::ReasoningEndPayload{};
    } else {
      p = v3::ParseReasoningEndPayload(e.FullContent);
    }
    if (!p) {
      log()->WithError(base::New("reasoning payload is no reasoning end"))->Warn("history: reasoning payload");
      return;
    }
    flushPending();
    pendingReasoning_ = p->Content;
    pendingEncrypted_ = p->EncryptedContent;
  }

  void onRecall(const v3::ComponentEnd& e) {
    pendingContent_.reset();
    pendingReasoning_.clear();
    const auto p = decodeStored<promptguard::RecallEndPayload>(e.FullContent).value_or(promptguard::RecallEndPayload{});
    std::string notice(base::TrimSpace(p.Notice));
    if (notice.empty()) notice = promptguard::RecallNotice;
    if (p.Reason == promptguard::ReasonSystemPromptGuard) {
      pendingContent_ = base::Sprintf(promptguard::ReminderFormat, promptguard::CanaryMarker) + "\n" + notice;
    } else {
      pendingContent_ = std::move(notice);
    }
  }

  void onSkillChange(const v3::ComponentEnd& e) {
    auto doc = base::json::Parse(ValueJSON(e.FullContent));
    if (!doc) return;
    const std::string url = base::json::TextMember(*doc, "source_url");
    if (url.empty()) return;
    if (pendingContent_) {
      *pendingContent_ += url;
    } else {
      pendingContent_ = url;
    }
  }

  void onPlanReviewStart(const v3::ComponentStart& s) {
    auto p = decodeStored<planReviewPayload>(s.Payload);
    if (!p) return;
    if (auto path = base::TrimSpace(p->PlanPath); !path.empty()) activePlanPath_ = std::string(path);
  }

  void onSystemInject(const v3::ComponentEnd& e) {
    auto parsed = systeminject::ParseSystemInjectComponentEnd(&e);
    if (!parsed) return;
    if (parsed->Kind == common::SystemInjectEnvContext || parsed->Kind == common::SystemInjectEditedCanvas) {
      appendSystemInjectContext(parsed->Context);
    }
  }

  // ---- tool calls

  void forgetBatch() { batchID_.clear(); }

  void onToolCallStart(const v3::ComponentStart& s) {
    if (s.ID.empty()) return;
    const std::string json = ValueJSON(s.Payload);
    auto call = base::record::Decode<toolCallStart>(json);
    if (!call) {
      log()->Warnf("build history tool call payload err: %v", call.error());
      return;
    }
    auto members = base::json::Members(json);
    if (!members) {
      log()->Warnf("build history tool call metadata err: %v", members.error());
      return;
    }
    bool hasBatchKeys = false;
    for (const auto& m : *members) {
      if (m.key == "history_batch_id" || m.key == "history_batch_index") hasBatchKeys = true;
    }
    toolCallBatch batch;
    if (auto b = base::record::Decode<toolCallBatch>(json)) {
      batch = std::move(*b);
    } else {
      log()->Warnf("build history tool call batch metadata err: %v", b.error());
    }
    llm::ToolCall tc{.Type = call->Type,
                     .ID = call->ID,
                     .Index = static_cast<int>(call->Index),
                     .Function = {call->Function.Name, call->Function.Arguments},
                     .ThoughtSignature = call->ThoughtSignature};
    bool batched = !batch.BatchID.empty() && batch.BatchIndex && *batch.BatchIndex >= 0 && !tc.ID.empty();
    const std::string& name = tc.Function.Name;
    const bool streamingWrite = name == "start_write_file" || name == "end_write_file" || name == "write_file";
    if (toolCallInfoMap_.contains(s.ID)) {
      forgetBatch();
      batched = false;
    }
    toolCallInfoMap_[s.ID] = toolCallFrame{tc, streamingWrite};
    if (streamingWrite) {
      forgetBatch();
      return;
    }
    if (batched && batch.BatchID == batchID_ && pendingEmpty() &&
        mergeBatch(batch.BatchID, static_cast<int>(*batch.BatchIndex), tc)) {
      return;
    }
    forgetBatch();
    if (!hasBatchKeys && opts_.ExtensionReplay && pendingEmpty() && tc.Index >= 1) {
      for (size_t i = messages_.size(); i-- > 0;) {
        llm::Message& m = messages_[i];
        if (m.Role == llm::Role::Tool) continue;
        if (m.Role == llm::Role::Assistant && m.ToolCalls.size() == static_cast<size_t>(tc.Index)) {
          m.ToolCalls.push_back(tc);
          return;
        }
        break;
      }
    }
    llm::Message m;
    m.Role = llm::Role::Assistant;
    m.Content = text(pendingContent_.value_or(""));
    m.ReasoningContent = pendingReasoning_;
    m.EncryptedContent = pendingEncrypted_;
    m.ToolCalls.push_back(tc);
    messages_.push_back(std::move(m));
    resetPending();
    if (batched) {
      batchID_ = batch.BatchID;
      batchMessageIndex_ = messages_.size() - 1;
      batchCallIndexes_ = {{tc.ID, static_cast<int>(*batch.BatchIndex)}};
    }
  }

  bool mergeBatch(const std::string& batchID, int batchIndex, const llm::ToolCall& tc) {
    if (batchID != batchID_ || batchMessageIndex_ >= messages_.size()) return false;
    llm::Message& m = messages_[batchMessageIndex_];
    if (m.Role != llm::Role::Assistant) return false;
    if (m.ToolCalls.size() != batchCallIndexes_.size() || static_cast<size_t>(batchIndex) > m.ToolCalls.size()) {
      return false;
    }
    if (batchCallIndexes_.contains(tc.ID)) return false;
    for (const auto& [id, idx] : batchCallIndexes_) {
      if (idx == batchIndex) return false;
    }
    for (size_t i = batchMessageIndex_ + 1; i < messages_.size(); ++i) {
      if (messages_[i].Role != llm::Role::Tool || !batchCallIndexes_.contains(messages_[i].ToolCallID)) return false;
    }
    size_t at = m.ToolCalls.size();
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      auto it = batchCallIndexes_.find(m.ToolCalls[i].ID);
      if (it == batchCallIndexes_.end()) return false;
      if (it->second > batchIndex) {
        at = i;
        break;
      }
    }
    m.ToolCalls.insert(m.ToolCalls.begin() + static_cast<std::ptrdiff_t>(at), tc);
    batchCallIndexes_[tc.ID] = batchIndex;
    return true;
  }

  void onToolCallEnd(const v3::ComponentEnd& e) {
    if (e.ID.empty()) return;
    auto it = toolCallInfoMap_.find(e.ID);
    if (it == toolCallInfoMap_.end()) {
      log()->Warnf("[history] toolCallHandler.onEnd: no start frame for id=%s, skip tool_resp", e.ID);
      return;
    }
    const toolCallFrame& frame = it->second;
    const std::string& name = frame.Call.Function.Name;
    if (frame.SkipResponse) {
      log()->Debugf("[history] toolCallHandler.onEnd: skipResponse name=%s id=%s", name, e.ID);
      return;
    }
    llm::ContentPtr content = toolResponseContent(e.FullContent);
    if (!content) {
      log()->Warnf("[history] toolCallHandler.onEnd: toolResponseContent returned nil name=%s id=%s fullContentType=%s",
                   name, e.ID, goTypeName(e.FullContent));
      return;
    }
    if ((name == "bash" || name == "file") && content->Text() == AuthPendingPlaceholder) {
      if (pendingBashAuth_) {
        log()->Warn(
            "build history: pendingBashAuth already set when new bash auth window opens, previous tool_resp may be "
            "lost");
      }
      pendingBashAuth_ = frame;
      log()->Debugf("[history] toolCallHandler.onEnd: bash auth pending placeholder id=%s, defer tool_resp", e.ID);
      return;
    }
    messages_.push_back(toolMessage(frame.Call, std::move(content)));
  }

  llm::ContentPtr toolResponseContent(const v3::Value& v) const {
    if (auto s = std::get_if<std::string>(&v)) return text(*s);
    const std::string json = ValueJSON(v);
    if (std::holds_alternative<v3::RawJSON>(v) && base::json::KindName(json) == "array") {
      auto doc = base::json::Parse(json);
      if (doc && doc->is_array()) {
        std::vector<llm::ContentPtr> parts;
        for (const auto& el : *doc) {
          if (!el.is_object()) continue;
          if (auto p = multimodalPartFromMap(el)) parts.push_back(std::move(p));
        }
        if (parts.empty()) {
          log()->Warnf("toolResponseContent: multimodal content has no valid parts, len=%d", doc->size());
          return nullptr;
        }
        return llm::MakeContent<llm::MultimodalContent>(std::move(parts));
      }
    }
    log()->Warnf("toolResponseContent: unknown type %s", goTypeName(v));
    return text(json);
  }

  static llm::ContentPtr multimodalPartFromMap(const nlohmann::json& m) {
    const std::string kind = base::json::TextMember(m, "type");
    std::string t = base::json::TextMember(m, "text");
    if (base::TrimSpace(t).empty()) return nullptr;
    if (kind == "image" || kind == "image_url") {
      std::string key = base::json::TextMember(m, "key");
      if (!key.empty()) return llm::MakeContent<llm::ImageRefContent>(std::move(t), std::move(key));
      return llm::MakeContent<llm::ImageContent>(std::move(t));
    }
    return text(std::move(t));
  }

  // ---- approved command and file results

  void onBashExec(const v3::ComponentEnd& e) {
    if (!pendingBashAuth_ || pendingBashAuth_->Call.Function.Name != "bash") return;
    const toolCallFrame frame = *pendingBashAuth_;
    pendingBashAuth_.reset();
    std::optional<bash::BashExecEndPayload> payload;
    if (auto p = parseBashExecEndPayload(e.FullContent)) payload = std::move(*p);
    std::optional<bash::Args> args;
    if (auto a = base::record::Decode<bash::Args>(frame.Call.Function.Arguments)) {
      args = std::move(*a);
    } else {
      log()->Warnf("[history] bashExecHandler: parse bash args failed: %v", a.error());
    }
    llm::ContentPtr content;
    if (payload && !payload->ToolResponse.empty()) {
      content = text(payload->ToolResponse);
    } else if (!payload || !args) {
      content = text(prompt::BashAuthUserSkippedResp());
    } else if (!payload->Err.empty()) {
      content = text(prompt::BashAuthUserRejectedResp());
    } else {
      content = renderBashExecResult(*args, *payload);
    }
    messages_.push_back(toolMessage(frame.Call, std::move(content)));
    flushPendingSystemInjectContexts();
  }

  std::optional<bash::BashExecEndPayload> parseBashExecEndPayload(const v3::Value& v) const {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    const std::string json = ValueJSON(v);
    if (json == "null") return std::nullopt;
    auto got = base::record::Decode<bash::BashExecEndPayload>(json);
    if (!got) {
      log()->Warnf("[history] parseBashExecEndPayload: unmarshal to BashExecEndPayload failed, type=%s: %v",
                   goTypeName(v), got.error());
      return std::nullopt;
    }
    return std::move(*got);
  }

  llm::ContentPtr renderBashExecResult(const bash::Args& args, const bash::BashExecEndPayload& payload) const {
    if (opts_.DesktopBashChecker) {
      return text(bash::RenderHistory(ctx_, opts_.DesktopBashChecker.get(), args, payload, opts_.OsType,
                                      opts_.WorkDir));
    }
    if (opts_.BashHistoryRenderer) return opts_.BashHistoryRenderer(ctx_, args, payload);
    return text(bash::RenderHistory(ctx_, opts_.BashChecker.get(), args, payload, opts_.OsType, opts_.WorkDir,
                                    "[history] renderBashExecResult: re-parse command failed, fallback to base "
                                    "render: %v"));
  }

  void onFileExec(const v3::ComponentEnd& e) {
    if (!pendingBashAuth_ || pendingBashAuth_->Call.Function.Name != "file") return;
    std::optional<toolResponsePayload> p;
    if (!std::holds_alternative<std::monostate>(e.FullContent) && ValueJSON(e.FullContent) != "null") {
      if (auto got = base::record::Decode<toolResponsePayload>(ValueJSON(e.FullContent))) p = std::move(*got);
    }
    if (p && !p->ToolResponse.empty()) {
      answerPendingAuth(text(p->ToolResponse));
      return;
    }
    log()->Warnf("[history] fileExecHandler: pending auth but no tool response, skip type=%s", e.Type);
  }

  // ---- compaction

  void onCompact(const v3::ComponentEnd& e) {
    const auto p = decodeStored<em::CompressingEndPayload>(e.FullContent).value_or(em::CompressingEndPayload{});
    if (!p.Err.empty() || p.Summary.empty()) return;
    log()->Debugf(
        "[history] compression event detected, discarding %d prior messages, original_tokens: %d, compacted_tokens: "
        "%d, source: %q",
        messages_.size(), p.OriginalTokens, p.CompactedTokens, p.Source);
    const bool wantWindow = opts_.ExtensionReplay && p.KeepRecent;
    if (wantWindow) flushPending();
    std::vector<llm::Message> window;
    bool found = false;
    if (wantWindow && !p.FirstKeptHashID.empty()) {
      // The earliest message with the hash: a repeated message before the cut only repeats summarised
      // text, while starting at a later twin would lose what lies between.
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (compaction::MessageHash(messages_[i]) == p.FirstKeptHashID) {
          window.assign(messages_.begin() + static_cast<std::ptrdiff_t>(i), messages_.end());
          found = true;
          break;
        }
      }
    }
    if (wantWindow && !found) {
      log()->WithFields({"reason", p.FirstKeptHashID.empty() ? "missing_hash" : "hash_not_found"})
          ->Warn("history: keep-recent falling back to summary only; retained window lost");
    }
    resetPending();
    messages_.clear();
    pendingSystemInjectContexts_.clear();
    if (!found) pendingBashAuth_.reset();
    forgetBatch();

    std::string summary;
    if (p.Source == "im") {
      summary = p.Summary.starts_with(prompt::kIMSummaryUserMessagePrefix) ? p.Summary
                                                                         : prompt::IMSummaryUserMessage(p.Summary);
    } else if (wantWindow) {
      summary = std::string(KeptWindowSummaryOpen) + p.Summary + std::string(KeptWindowSummaryClose);
    } else {
      summary = p.Summary.starts_with(prompt::kSummaryUserMessagePrefix) ? p.Summary
                                                                       : prompt::SummaryUserMessage(p.Summary);
    }
    messages_.push_back(userMessage(std::move(summary)));
    messages_.insert(messages_.end(), window.begin(), window.end());
    for (auto& context : systeminject::CompactInjectionContexts(p.SystemInjectMessages, p.EnvironmentContext)) {
      bool present = false;
      for (const auto& m : window) {
        if (m.Role == llm::Role::User && m.Text() == context) present = true;
      }
      if (!present) messages_.push_back(userMessage(std::move(context)));
    }
  }

  const base::Context& ctx_;
  const HistoryBuildOptions& opts_;
  std::vector<llm::Message> messages_;
  std::optional<std::string> pendingContent_;
  std::string pendingReasoning_;
  std::string pendingEncrypted_;
  bool inTurn_ = false;
  std::unordered_map<std::string, toolCallFrame> toolCallInfoMap_;
  std::optional<toolCallFrame> pendingBashAuth_;
  std::vector<std::string> pendingSystemInjectContexts_;
  std::string lastMode_ = std::string(common::AgentModeAgent);
  std::string activePlanPath_;
  // The open tool-call batch: its id (empty: none), its assistant message and its calls' indexes.
  std::string batchID_;
  size_t batchMessageIndex_ = 0;
  std::unordered_map<std::string, int> batchCallIndexes_;
};

}  // namespace

std::vector<llm::Message> BuildHistoryMessagesV2(const base::Context& ctx, const common::EventList& events,
                                                 const HistoryBuildOptions& opts) {
  return builder(ctx, opts).Build(events);
}

}  // namespace adk::extagent::history
