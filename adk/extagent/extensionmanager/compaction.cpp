#include "adk/extagent/extensionmanager/compaction.h"

#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/extensionmanager/hooks.h"

namespace adk::extagent::extensionmanager {

base::Result<std::string> MarshalCompressingStart(const CompressingStartPayload& p) {
  return base::record::Marshal(p);
}

base::Result<std::string> MarshalCompressingEnd(const CompressingEndPayload& p) {
  return base::record::Marshal(p);
}

namespace {

class hookDispatcher final : public CompactionDispatcher {
 public:
  hookDispatcher(const ExtensionManager* manager, const AgentContext* agCtx) : em_(manager), agCtx_(agCtx) {}

  BeforeCompact DispatchBeforeCompact(const base::Context& ctx, const CompactionPreparation& prep,
                                      const CompactionReason& reason, const std::string& instructions,
                                      rer_over::ollmagent::agents::RunningAgent* agent) override {
    if (!em_ || !agCtx_) return {};
    SessionBeforeCompactEvent ev{&prep, instructions, reason, agent};
    const StopFunc<SessionBeforeCompactResult> stop = [](const std::optional<SessionBeforeCompactResult>& res) {
      return res && (res->Cancel || (res->Compaction && !res->Compaction->Messages.empty()));
    };
    auto d = em_->DispatchGate(ctx, HookSessionBeforeCompact, *agCtx_, ev, stop);
    if (d.Err) return {false, nullptr, d.Err};
    if (const auto& res = d.Result) return {res->Cancel, res->Compaction, {}};
    return {};
  }

  base::Error EmitCompact(const base::Context& ctx, const CompressingEndPayload& entry,
                          const CompactionReason& reason) override {
    if (!em_ || !agCtx_) return {};
    SessionCompactEvent ev{entry, reason};
    return em_->Dispatch(ctx, HookSessionCompact, *agCtx_, ev).Err;
  }

  base::Error EmitCompactFailed(const base::Context& ctx, const CompactionReason& reason,
                                const std::string& message, bool aborted, bool fromExtension) override {
    if (!em_ || !agCtx_) return {};
    SessionCompactFailedEvent ev{reason, message, aborted, fromExtension};
    return em_->Dispatch(ctx, HookSessionCompactFailed, *agCtx_, ev).Err;
  }

 private:
  const ExtensionManager* em_;
  const AgentContext* agCtx_;
};

}  // namespace

std::shared_ptr<CompactionDispatcher> NewCompactionDispatcher(const ExtensionManager* manager,
                                                              const AgentContext* agCtx) {
  return std::make_shared<hookDispatcher>(manager, agCtx);
}

}  // namespace adk::extagent::extensionmanager
