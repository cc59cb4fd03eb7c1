#include "adk/extagent/promptguard/promptguard.h"

#include <atomic>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/runctx/runctx.h"
#include "base/json.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::promptguard {

namespace v3 = rer_over::ollmagent::agui::v3;

namespace {

const base::Error& stopFinish() {
  static const base::Error err = [] {
    llm::FinishError f;
    f.Reason = llm::FinishReason::Stop;
    return llm::NewFinishError(std::move(f));
  }();
  return err;
}

// trigger publishes the outcome: the texts first, then the flag with release order, so a reader
// that sees the flag (with acquire order) sees the texts.
void trigger(common::PromptGuardState* s) {
  if (!s) return;
  s->Reason = std::string(ReasonSystemPromptGuard);
  s->Notice = std::string(RecallNotice);
  std::atomic_ref<bool>(s->Triggered).store(true, std::memory_order_release);
}

// markerPrefixTail is the length of the longest tail of s that is a prefix of the marker.
size_t markerPrefixTail(std::string_view s, std::string_view marker) {
  for (size_t n = std::min(marker.size(), s.size()); n >= 1; --n) {
    if (s.substr(s.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}

class stopStream final : public llm::ChatStream {
 public:
  base::Error Close() override { return {}; }
  llm::Piece Delta() override { return {{}, stopFinish()}; }
};

class spGuardChatStream final : public llm::ChatStream {
 public:
  spGuardChatStream(llm::ChatStreamPtr inner, std::string marker,
                    std::shared_ptr<common::PromptGuardState> state)
      : inner_(std::move(inner)),
        marker_(marker),
        detector_(std::move(marker)),
        guardState_(std::move(state)) {}

  llm::Piece Delta() override {
    if (triggered_) return {{}, stopFinish()};
    if (pendingErr_) return {{}, std::exchange(pendingErr_, {})};
    llm::Piece p = inner_->Delta();
    if (p.Err) {
      if (textBuf_.empty()) return {{}, std::move(p.Err)};
      llm::Message held;
      held.Role = llm::Role::Assistant;
      held.Content = llm::MakeContent<llm::TextContent>(std::exchange(textBuf_, {}));
      pendingErr_ = std::move(p.Err);
      return {std::move(held), {}};
    }
    llm::Message& m = p.Message;
    const std::string text = m.Content ? m.Content->Text() : std::string();
    if (textBuf_.empty() && !text.empty()) {
      // Nothing held: the common case needs no copy. Text that cannot begin the marker keeps its
      // content as it came.
      if (text.find(marker_) != std::string::npos) return markTriggered();
      if (const size_t n = markerPrefixTail(text, marker_); n > 0) {
        textBuf_ = text.substr(text.size() - n);
        m.Content = llm::MakeContent<llm::TextContent>(text.substr(0, text.size() - n));
      }
    } else if (!text.empty() || !textBuf_.empty()) {
      LeakDetector::Fed fed = detector_.FeedBuffered(textBuf_, text);
      if (fed.Found) return markTriggered();
      textBuf_ = std::move(fed.Hold);
      m.Content = llm::MakeContent<llm::TextContent>(std::move(fed.Pass));
    }
    for (const auto& call : m.ToolCalls) {
      if (detector_.FeedToolCall(call.Function.Name) || detector_.FeedToolCall(call.Function.Arguments)) {
        return markTriggered();
      }
    }
    return p;
  }

  base::Error Close() override {
    if (triggered_) return {};
    return inner_->Close();
  }

 private:
  llm::Piece markTriggered() {
    triggered_ = true;
    textBuf_.clear();
    trigger(guardState_.get());
    if (auto err = inner_->Close()) {
      rer_over::pkg::logs::Warnf("[SPGuard] inner stream close error: %v", err);
    }
    return {{}, stopFinish()};
  }

  llm::ChatStreamPtr inner_;
  std::string marker_;
  LeakDetector detector_;
  std::shared_ptr<common::PromptGuardState> guardState_;
  bool triggered_ = false;
  std::string textBuf_;
  base::Error pendingErr_;
};

class spGuardChatModel final : public llm::ForwardingChatModel {
 public:
  spGuardChatModel(llm::ChatModelPtr inner, std::string version,
                   std::shared_ptr<common::PromptGuardState> state)
      : ForwardingChatModel(std::move(inner)), version_(std::move(version)), guardState_(std::move(state)) {}

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    if (Triggered(guardState_.get())) return std::make_unique<stopStream>();
    return std::make_unique<spGuardChatStream>(inner_->Generate(ctx, messages, params), version_,
                                               guardState_);
  }

 private:
  std::string version_;
  std::shared_ptr<common::PromptGuardState> guardState_;
};

class spGuardToolWrapper final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  spGuardToolWrapper(agents::ToolPtr inner, std::shared_ptr<common::PromptGuardState> state)
      : inner_(std::move(inner)), guardState_(std::move(state)) {}

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override {
    if (Triggered(guardState_.get())) {
      return {llm::MakeContent<llm::ToolFailureContent>(std::string(BlockedToolText)),
              agents::ErrAgentTurnFinish};
    }
    return inner_->Call(ch, args);
  }
  llm::Function Signature() const override { return inner_->Signature(); }
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context& ctx,
                                            const agents::ToolArguments& args) override {
    if (auto* p = inner_->ParallelSafety()) return p->ParallelSafe(ctx, args);
    return {false, "tool does not support parallel execution"};
  }

 private:
  agents::ToolPtr inner_;
  std::shared_ptr<common::PromptGuardState> guardState_;
};

// spGuardCallback passes every event on and, once the guard has triggered, recalls the turn
// after the inner callback has finished it.
class spGuardCallback final : public agents::ForwardingCallback {
 public:
  spGuardCallback(std::shared_ptr<agents::Callback> inner, std::shared_ptr<common::PromptGuardState> state)
      : ForwardingCallback(std::move(inner)), state_(std::move(state)) {}

  void OnFinish(agents::Channel& ch) override {
    inner_->OnFinish(ch);
    if (!Triggered(state_.get()) || recalled_) return;
    recalled_ = true;
    const std::string notice = state_->Notice;
    const base::Context ctx = ch.Context();
    rer_over::pkg::logs::WithContext(ctx)->Warnf("[Recall] prompt guard triggered, reason=%s",
                                                 state_->Reason);
    v3::Component comp(runctx::NextID(ctx), runctx::ParentID(ctx), std::string(RecallComponentType));
    ch.Send(comp.Start(std::monostate{}));
    ch.Send(comp.End(v3::RawJSON{
        MarshalRecallEndPayload({.RecallCurrentTurn = true,
                                 .Reason = state_->Reason,
                                 .Notice = notice.empty() ? std::string(RecallNotice) : notice})}));
  }

 private:
  std::shared_ptr<common::PromptGuardState> state_;
  bool recalled_ = false;
};

}  // namespace

bool Triggered(const common::PromptGuardState* s) {
  return s && std::atomic_ref<bool>(const_cast<common::PromptGuardState*>(s)->Triggered)
                  .load(std::memory_order_acquire);
}

std::string MarshalRecallEndPayload(const RecallEndPayload& p) {
  base::json::Writer w;
  w.BeginObject().Key("recall_current_turn").Bool(p.RecallCurrentTurn);
  w.Key("reason").String(p.Reason).Key("notice").String(p.Notice).EndObject();
  return w.Take();
}

LeakDetector::Fed LeakDetector::FeedBuffered(std::string_view held, std::string_view text) const {
  std::string s;
  s.reserve(held.size() + text.size());
  s.append(held).append(text);
  if (s.empty()) return {};
  if (s.find(target_) != std::string::npos) return {true, {}, {}};
  if (const size_t n = markerPrefixTail(s, target_); n > 0) {
    std::string hold = s.substr(s.size() - n);
    s.resize(s.size() - n);
    return {false, std::move(s), std::move(hold)};
  }
  return {false, std::move(s), {}};
}

bool LeakDetector::FeedToolCall(std::string_view text) {
  if (text.empty()) return false;
  std::string t = toolTail_;
  t.append(text);
  if (t.find(target_) != std::string::npos) return true;
  const size_t keep = target_.empty() ? 0 : target_.size() - 1;
  toolTail_ = t.size() > keep ? t.substr(t.size() - keep) : std::move(t);
  return false;
}

llm::ChatModelPtr NewGuardChatModel(llm::ChatModelPtr inner, std::string_view marker,
                                    std::shared_ptr<common::PromptGuardState> state) {
  return std::make_shared<spGuardChatModel>(std::move(inner), std::string(marker), std::move(state));
}

llm::ChatStreamPtr NewGuardStream(llm::ChatStreamPtr inner, std::string_view marker,
                                  std::shared_ptr<common::PromptGuardState> state) {
  return std::make_unique<spGuardChatStream>(std::move(inner), std::string(marker), std::move(state));
}

agents::ToolPtr NewGuardTool(agents::ToolPtr inner, std::shared_ptr<common::PromptGuardState> state) {
  return std::make_shared<spGuardToolWrapper>(std::move(inner), std::move(state));
}

std::shared_ptr<agents::Callback> NewGuardCallback(std::shared_ptr<agents::Callback> inner,
                                                   std::shared_ptr<common::PromptGuardState> state) {
  return std::make_shared<spGuardCallback>(std::move(inner), std::move(state));
}

}  // namespace adk::extagent::promptguard
