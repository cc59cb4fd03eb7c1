#include "adk/internal/tokenusage/collector.h"

#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace adk::internal::tokenusage {

namespace {

class chatStream final : public llm::ChatStream, public llm::ToolCallsProcessorStream {
 public:
  chatStream(llm::ChatStreamPtr inner, CollectorPtr c, std::string kind, int64_t limit)
      : inner_(std::move(inner)), c_(std::move(c)), kind_(std::move(kind)), limit_(limit) {}

  llm::Piece Delta() override {
    llm::Piece p = inner_->Delta();
    if (p.Err && !finished_) {
      finished_ = true;
      c_->Finish(kind_, p.Err, limit_);
    }
    return p;
  }
  base::Error Close() override {
    base::Error err = inner_->Close();
    if (!finished_) {
      finished_ = true;
      c_->Finish(kind_, err, limit_);
    }
    return err;
  }
  llm::ToolCallsProcessorStream* ToolCallsJoining() override { return this; }
  llm::ChatStream* WithToolCallsProcessor(llm::ToolCallsProcessorPtr p) override {
    if (auto* s = inner_->ToolCallsJoining()) s->WithToolCallsProcessor(std::move(p));
    return this;
  }

 private:
  llm::ChatStreamPtr inner_;
  CollectorPtr c_;
  std::string kind_;
  int64_t limit_;
  bool finished_ = false;
};

class chatModel final : public llm::ForwardingChatModel {
 public:
  chatModel(llm::ChatModelPtr inner, CollectorPtr c, std::string kind)
      : ForwardingChatModel(std::move(inner)), c_(std::move(c)), kind_(std::move(kind)) {}

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    if (auto err = c_->Err()) return llm::NewErrorMessageStream(err);
    auto stream = inner_->Generate(ctx, messages, params);
    return std::make_unique<chatStream>(std::move(stream), c_, kind_, inner_->MaxContextTokens());
  }

 private:
  CollectorPtr c_;
  std::string kind_;
};

class usageAgent final : public agents::Agent {
 public:
  usageAgent(std::shared_ptr<agents::Agent> inner, CollectorPtr c) : inner_(std::move(inner)), c_(std::move(c)) {}
  base::Error Run(agents::Channel& ch) override {
    base::Error err = inner_->Run(ch);
    base::Error collected = c_->Err();
    if (!collected) return err;
    if (err && base::Is(err, agents::ErrAgentTurnFinish)) err = {};
    return base::Join(err, collected);
  }

 private:
  std::shared_ptr<agents::Agent> inner_;
  CollectorPtr c_;
};

bool knownKind(std::string_view kind) { return kind == tu::RequestKindChat || kind == tu::RequestKindCompact; }

}  // namespace

void Collector::RestoreContext(const tu::ContextSnapshot& s) {
  std::lock_guard l(mu_);
  baseline_ = s;
  selected_ = s;
  available_ = true;
}

std::optional<int64_t> Collector::ContextTokens() const {
  std::lock_guard l(mu_);
  if (!available_) return std::nullopt;
  return baseline_.Tokens;
}

base::Error Collector::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

void Collector::SetContextSnapshot(int64_t tokens, int64_t limit, int64_t compactionLimit) {
  std::lock_guard l(mu_);
  selected_ = tu::ContextSnapshot{.Tokens = tokens, .Limit = limit, .CompactionLimit = compactionLimit};
}

void Collector::Finish(std::string_view kind, const base::Error& err, int64_t limit) {
  if (!knownKind(kind)) return;
  tu::FinalizeInput in;
  in.Status = std::string(tu::RequestStatusCompleted);
  {
    std::lock_guard l(mu_);
    in.Context = selected_;
  }
  if (in.Context.Limit == 0) in.Context.Limit = limit;
  if (err && !base::Is(err, base::ErrEOF)) in.Status = std::string(tu::RequestStatusFailed);
  if (auto fin = llm::FindFinishError(err)) {
    in.Status = std::string(tu::RequestStatusCompleted);
    const llm::Usage& u = fin->Usage;
    if (u.TotalTokens > 0 || u.PromptTokens > 0 || u.CompletionTokens > 0)
      in.ProviderUsage = tu::Usage{.PromptTokens = u.PromptTokens, .CompletionTokens = u.CompletionTokens,
                                   .TotalTokens = u.TotalTokens};
  }
  if (kind == tu::RequestKindCompact) {
    std::lock_guard l(mu_);
    pending_.push_back(std::move(in));
    return;
  }
  (void)finalize(kind, in);
}

void Collector::ResolveCompaction(int64_t tokens) {
  while (true) {
    tu::FinalizeInput in;
    {
      std::lock_guard l(mu_);
      if (pending_.empty()) return;
      in = pending_.front();
    }
    in.Context.Tokens = tokens;
    if (!finalize(tu::RequestKindCompact, in)) return;
    std::lock_guard l(mu_);
    pending_.erase(pending_.begin());
  }
}

bool Collector::finalize(std::string_view kind, const tu::FinalizeInput& in) {
  auto ev = tu::Finalize(kind, in);
  base::Error err = ev ? base::Error() : ev.error();
  if (!err && publish_) err = publish_(*ev);
  std::lock_guard l(mu_);
  if (err) {
    err_ = base::Join(err_, err);
    return false;
  }
  baseline_ = ev->Context;
  selected_ = ev->Context;
  available_ = true;
  return true;
}

CollectorPtr NewCollector(const tu::Config& cfg) {
  auto c = std::make_shared<Collector>(cfg.Accept);
  if (cfg.InitialContext) c->RestoreContext(*cfg.InitialContext);
  return c;
}

std::optional<int64_t> ContextTokens(const Collector* c) { return c ? c->ContextTokens() : std::nullopt; }
base::Error Err(const Collector* c) { return c ? c->Err() : base::Error(); }
void SetContextSnapshot(Collector* c, int64_t tokens, int64_t limit, int64_t compactionLimit) {
  if (c) c->SetContextSnapshot(tokens, limit, compactionLimit);
}
void ResolveCompaction(Collector* c, int64_t tokens) {
  if (c) c->ResolveCompaction(tokens);
}

llm::ChatModelPtr WrapModel(CollectorPtr c, llm::ChatModelPtr model, std::string_view kind) {
  if (!c || !model || !knownKind(kind)) return model;
  return std::make_shared<chatModel>(std::move(model), std::move(c), std::string(kind));
}

std::shared_ptr<agents::Agent> WrapAgent(CollectorPtr c, std::shared_ptr<agents::Agent> agent) {
  if (!c || !agent) return agent;
  return std::make_shared<usageAgent>(std::move(agent), std::move(c));
}

}  // namespace adk::internal::tokenusage
