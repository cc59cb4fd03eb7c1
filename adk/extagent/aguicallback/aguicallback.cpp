#include "adk/extagent/aguicallback/aguicallback.h"

#include <map>
#include <mutex>
#include <vector>

#include "adk/extagent/runctx/runctx.h"
#include "base/json.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::aguicallback {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace em = extensionmanager;

namespace {

bool reserved(const std::string& type) {
  return v3::ComponentKindOf(type) == v3::ComponentKind::Text || v3::ComponentKindOf(type) == v3::ComponentKind::Reasoning || v3::ComponentKindOf(type) == v3::ComponentKind::ToolCall;
}

std::string toolCallJSON(const llm::ToolCall& call) {
  std::string out;
  call.AppendJSON(out);
  return out;
}

// historyToolCallPayload: the call's own members, then the batch's first component id and the
// call's position in the batch.
std::string historyToolCallPayload(const llm::ToolCall& call, const std::string& batchID, int index) {
  std::string out = toolCallJSON(call);
  if (out.empty() || out.back() != '}') return out;
  out.pop_back();
  base::json::Writer id;
  id.String(batchID);
  out += (out.size() > 1 ? "," : "");
  out += "\"history_batch_id\":" + id.Take() + ",\"history_batch_index\":" + std::to_string(index) + "}";
  return out;
}

struct toolCallKey {
  std::string id;
  int index = 0;
  auto operator<=>(const toolCallKey&) const = default;
};
toolCallKey keyOf(const llm::ToolCall& c) {
  if (!c.ID.empty()) return {c.ID, 0};
  return {"", c.Index};
}

struct toolComponent {
  std::shared_ptr<v3::Component> component;
  std::string id;
  bool awaitingStart = false;
  bool bound = false;
};

class DefaultCallback final : public agents::Callback,
                              public agents::FinishReasonCallback,
                              public agents::ResponseIDCallback,
                              public agents::RetryCallback,
                              public agents::ToolCallBatchCallback {
 public:
  DefaultCallback(em::ExtensionManager* manager, const em::AgentContext* agCtx,
                  std::shared_ptr<const UsageSnapshotProvider> usage)
      : usageProvider_(std::move(usage)) {
    if (!manager) {
      ownEM_ = std::make_unique<em::ExtensionManager>();
      manager = ownEM_.get();
    }
    em_ = manager;
    agCtx_ = agCtx ? *agCtx : em::AgentContext{};
    em_->Add(em::AfterRetry(
        [this](const base::Context&, const em::AgentContext&, em::RetryEvent& ev) -> base::Error {
          if (activeChannel_) OnRetry(*activeChannel_, ev.Err);
          return {};
        }));
  }

  void OnReasoningStart(agents::Channel& ch) override {
    activeChannel_ = &ch;
    reasonContent_.clear();
    reasonComponent_ = newComponent(ch, "c_reasoning");
    ch.Send(reasonComponent_->Start(std::monostate{}));
  }
  void OnReasoningProgress(agents::Channel& ch, const std::string& delta) override {
    if (!reasonComponent_) {
      rer_over::pkg::logs::WithContext(ch.Context())
          ->Warn("[aguicallback] OnReasoningProgress: component is nil, skipping");
      return;
    }
    reasonContent_ += delta;
    ch.Send(reasonComponent_->Content(delta));
  }
  void OnReasoningComplete(agents::Channel& ch, const std::string& content,
                           const std::string& encrypted) override {
    if (!reasonComponent_) {
      rer_over::pkg::logs::WithContext(ch.Context())
          ->Warn("[aguicallback] OnReasoningComplete: component is nil, skipping");
      return;
    }
    endComponent(ch, *reasonComponent_, v3::ReasoningEndPayload{content, encrypted});
    reasonContent_.clear();
    reasonComponent_.reset();
  }

  void OnContentStart(agents::Channel& ch) override {
    activeChannel_ = &ch;
    textContent_.clear();
    textComponent_ = newComponent(ch, "c_text");
    ch.Send(textComponent_->Start(std::monostate{}));
  }
  void OnContentProgress(agents::Channel& ch, const std::string& delta) override {
    if (!textComponent_) {
      rer_over::pkg::logs::WithContext(ch.Context())
          ->Warn("[aguicallback] OnContentProgress: component is nil, skipping");
      return;
    }
    textContent_ += delta;
    ch.Send(textComponent_->Content(delta));
  }
  void OnContentComplete(agents::Channel& ch, const std::string& text) override {
    {
      std::lock_guard l(finalTextMu_);
      finalText_ = text;
    }
    if (!textComponent_) return;
    textComponent_->SetPreviousResponseID(pendingResponseID_);
    endComponent(ch, *textComponent_, text);
    textContent_.clear();
    textComponent_.reset();
  }

  void OnResponseID(agents::Channel& ch, const std::string& id) override {
    activeChannel_ = &ch;
    pendingResponseID_ = id;
  }
  void OnFinishReason(agents::Channel&, llm::FinishReason reason) override {
    if (textComponent_ && llm::IsCutFinishReason(reason))
      textComponent_->SetFinishReason(std::string(llm::FinishReasonText(reason)));
  }
  agents::FinishReasonCallback* FinishReasons() override { return this; }
  agents::ResponseIDCallback* ResponseIDs() override { return this; }
  agents::RetryCallback* Retries() override { return this; }
  agents::ToolCallBatchCallback* ToolCallBatches() override { return this; }

  void OnToolCallDelta(agents::Channel& ch, const llm::ToolCall& call) override {
    activeChannel_ = &ch;
    em::ToolGeneratingEvent ev{call};
    emit(ch, em_->DispatchAGUI(ch.Context(), em::HookToolGeneratingAGUI, agCtx_, ev));
  }

  void OnToolCallsGenerated(agents::Channel& ch, const std::vector<llm::ToolCall>& calls) override {
    if (!calls.empty()) clearFinalText();
    activeChannel_ = &ch;
    std::vector<std::shared_ptr<const v3::Event>> starts;
    {
      std::lock_guard l(toolComponentsMu_);
      std::map<std::string, int> counts;
      for (const auto& c : calls) {
        if (!c.ID.empty()) ++counts[c.ID];
      }
      std::string batchID;
      for (size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        auto comp = newComponent(ch, "c_tool_call");
        comp->SetPreviousResponseID(pendingResponseID_);
        if (i == 0) batchID = comp->ID();
        const bool bound = !c.ID.empty() && counts[c.ID] == 1 && !comp->ID().empty();
        toolComponents_[keyOf(c)].push_back({comp, comp->ID(), true, bound});
        if (bound) runctx::BindToolParent(ch.Context(), c.ID, comp->ID());
        starts.push_back(comp->Start(v3::RawJSON{historyToolCallPayload(c, batchID, static_cast<int>(i))}));
      }
    }
    for (auto& s : starts) ch.Send(std::move(s));
  }

  void OnToolCallStart(agents::Channel& ch, const llm::ToolCall& call) override {
    clearFinalText();
    std::unique_lock l(toolComponentsMu_);
    auto& list = toolComponents_[keyOf(call)];
    for (auto& tc : list) {
      if (!tc.awaitingStart) continue;
      tc.awaitingStart = false;
      const bool bound = tc.bound;
      const std::string id = tc.id;
      l.unlock();
      if (!bound) runctx::SetParentID(ch.Context(), id);
      return;
    }
    activeChannel_ = &ch;
    auto comp = newComponent(ch, "c_tool_call");
    comp->SetPreviousResponseID(pendingResponseID_);
    const bool bound = !call.ID.empty() && !comp->ID().empty();
    list.push_back({comp, comp->ID(), false, bound});
    runctx::BindToolParent(ch.Context(), call.ID, comp->ID());
    auto start = comp->Start(v3::RawJSON{toolCallJSON(call)});
    l.unlock();
    ch.Send(std::move(start));
  }

  void OnToolCallEnd(agents::Channel& ch, const agents::ToolResult& result) override {
    const bool skipped = result.Status == agents::ToolStatusSkipped;
    std::optional<toolComponent> picked;
    {
      std::lock_guard l(toolComponentsMu_);
      auto it = toolComponents_.find(keyOf(result.Call));
      if (it != toolComponents_.end()) {
        auto& list = it->second;
        for (auto li = list.begin(); li != list.end(); ++li) {
          if (li->awaitingStart != skipped) continue;
          picked = std::move(*li);
          list.erase(li);
          break;
        }
        if (list.empty()) toolComponents_.erase(it);
      }
    }
    if (!picked) {
      rer_over::pkg::logs::WithContext(ch.Context())
          ->Warn("[aguicallback] OnToolCallEnd: component is nil, skipping");
      return;
    }
    v3::Value full;
    if (result.Content) {
      std::string raw;
      llm::AppendContentJSON(raw, result.Content);
      full = v3::RawJSON{std::move(raw)};
    }
    endComponent(ch, *picked->component, std::move(full));
    if (picked->bound) runctx::UnbindToolParent(ch.Context(), result.Call.ID);
  }

  void OnFinish(agents::Channel& ch) override {
    std::string text;
    {
      std::lock_guard l(finalTextMu_);
      text = std::exchange(finalText_, {});
    }
    em::FinishEvent ev{text};
    emit(ch, em_->DispatchAGUI(ch.Context(), em::HookFinishAGUI, agCtx_, ev));
    closeActive(ch);
  }

  void OnRetry(agents::Channel& ch, const base::Error&) override {
    clearFinalText();
    // The attempt that is retried answered nothing: what it streamed ends as interrupted.
    closeActive(ch, /*interrupted=*/true);
    pendingResponseID_.clear();
    activeChannel_ = nullptr;
  }

 private:
  std::shared_ptr<v3::Component> newComponent(agents::Channel& ch, const std::string& type) {
    const base::Context ctx = ch.Context();
    if (!parentInit_) {
      currentParentID_ = runctx::ParentID(ctx);
      parentInit_ = true;
    }
    auto comp = std::make_shared<v3::Component>(runctx::NextID(ctx), currentParentID_, type);
    currentParentID_ = comp->ID();
    runctx::SetParentID(ctx, currentParentID_);
    return comp;
  }

  void endComponent(agents::Channel& ch, v3::Component& comp, v3::Value full) {
    auto ev = comp.End(std::move(full));
    if (usageProvider_) {
      if (auto usage = usageProvider_->Snapshot()) {
        auto copy = std::make_shared<v3::ComponentEnd>(*std::static_pointer_cast<const v3::ComponentEnd>(ev));
        copy->Usages = std::move(usage);
        ev = std::move(copy);
      }
    }
    ch.Send(std::move(ev));
  }

  // closeActive ends what is open: text and reasoning with what came so far, or, interrupted,
  // without a full content (the form of a component that never finished).
  void closeActive(agents::Channel& ch, bool interrupted = false) {
    if (reasonComponent_) {
      endComponent(
          ch, *reasonComponent_,
          interrupted ? v3::Value(std::monostate{}) : v3::Value(v3::ReasoningEndPayload{reasonContent_, ""}));
    }
    if (textComponent_) {
      endComponent(ch, *textComponent_, interrupted ? v3::Value(std::monostate{}) : v3::Value(textContent_));
    }
    std::map<toolCallKey, std::vector<toolComponent>> open;
    {
      std::lock_guard l(toolComponentsMu_);
      open.swap(toolComponents_);
    }
    for (auto& [key, list] : open) {
      for (auto& tc : list) {
        if (tc.bound) runctx::UnbindToolParent(ch.Context(), key.id);
        endComponent(ch, *tc.component, std::monostate{});
      }
    }
    reasonComponent_.reset();
    textComponent_.reset();
    reasonContent_.clear();
    textContent_.clear();
  }

  void emit(agents::Channel& ch, const em::EventList& events) {
    for (const auto& ev : events) {
      if (!ev) continue;
      auto [reason, ok] = ValidateExtensionEvent(ev);
      if (ok) {
        ch.Send(ev);
      } else {
        rer_over::pkg::logs::WithContext(ch.Context())
            ->Warnf("[aguicallback] skip extension event: %s", reason);
      }
    }
  }

  void clearFinalText() {
    std::lock_guard l(finalTextMu_);
    finalText_.clear();
  }

  std::unique_ptr<em::ExtensionManager> ownEM_;
  em::ExtensionManager* em_ = nullptr;
  em::AgentContext agCtx_;
  std::shared_ptr<const UsageSnapshotProvider> usageProvider_;
  std::shared_ptr<v3::Component> reasonComponent_;
  std::shared_ptr<v3::Component> textComponent_;
  std::mutex toolComponentsMu_;
  std::map<toolCallKey, std::vector<toolComponent>> toolComponents_;
  std::string pendingResponseID_;
  std::string currentParentID_;
  bool parentInit_ = false;
  std::string reasonContent_;
  std::string textContent_;
  std::atomic<agents::Channel*> activeChannel_{nullptr};
  std::mutex finalTextMu_;
  std::string finalText_;
};

}  // namespace

std::pair<std::string, bool> ValidateExtensionEvent(const em::EventPtr& ev) {
  if (!ev) return {"nil event", false};
  std::string type;
  if (auto s = v3::As<v3::ComponentStart>(ev.get())) {
    type = s->Type;
  } else if (auto c = v3::As<v3::ComponentContent>(ev.get())) {
    type = c->Type;
  } else if (auto e = v3::As<v3::ComponentEnd>(ev.get())) {
    type = e->Type;
  } else {
    return {"non-component event " + ev->EventType(), false};
  }
  if (reserved(type)) return {"reserved platform component " + type, false};
  if (type.starts_with("c_")) return {"", true};
  return {"component type must use c_ prefix: " + type, false};
}

std::shared_ptr<agents::Callback> NewWithUsage(em::ExtensionManager* manager, const em::AgentContext* agCtx,
                                               std::shared_ptr<const UsageSnapshotProvider> usage) {
  return std::make_shared<DefaultCallback>(manager, agCtx, std::move(usage));
}

}  // namespace adk::extagent::aguicallback
