#include "adk/quillo-harness/agents/quilloperch/offload.h"

#include "adk/extagent/systeminject/systeminject.h"
#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/internal/messagehistory/desktop/mode.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/sandbox/errs/errs.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

namespace ec = extagent::common;
namespace mh = adk::internal::messagehistory;
namespace mhd = adk::internal::messagehistory::desktop;
namespace compact = adk::internal::messagehistory::compact;
namespace iu = adk::internal::tokenusage;

class adapterIDs final : public extagent::extensionmanager::Identifier {
 public:
  explicit adapterIDs(std::shared_ptr<ec::ExecutionContextManager> m) : m_(std::move(m)) {}
  std::string ID() override { return m_->ID(); }

 private:
  std::shared_ptr<ec::ExecutionContextManager> m_;
};

class adapterPlanReader final : public mhd::PlanReader {
 public:
  explicit adapterPlanReader(std::shared_ptr<ec::ExecutionContextManager> m) : m_(std::move(m)) {}
  base::Result<ec::ReadFileResult> ReadFile(const base::Context& ctx, const ec::ReadFileParams& p) override {
    return m_->ReadFile(ctx, p);
  }

 private:
  std::shared_ptr<ec::ExecutionContextManager> m_;
};

class manualCompactRun final : public agents::Agent {
 public:
  manualCompactRun(std::string systemPrompt, agents::InitialMessageReducerPtr initial, agents::OffloaderPtr offloader,
                   std::shared_ptr<ec::SharedState> state)
      : systemPrompt_(std::move(systemPrompt)),
        initial_(std::move(initial)),
        offloader_(std::move(offloader)),
        state_(std::move(state)) {}

  base::Error Run(agents::Channel& ch) override {
    base::Context ctx = ch.Context();
    if (auto err = ctx.Err()) return err;
    if (initial_) {
      std::vector<llm::Message> start;
      if (!systemPrompt_.empty()) {
        llm::Message sys;
        sys.Role = llm::Role::System;
        sys.Content = std::make_shared<llm::TextContent>(systemPrompt_);
        start.push_back(std::move(sys));
      }
      messages_ = initial_->Reduce(ctx, std::move(start), ch);
    }
    if (offloader_) {
      if (auto* withCh = dynamic_cast<agents::ChannelOffloader*>(offloader_.get())) withCh->WithChannel(ch);
      (void)offloader_->Offload(ctx, messages_);  // the compactor reports and records as it goes
    }
    if (!state_ || !state_->CompactErr) return ctx.Err();
    base::Error failed = adk::sandbox::errs::New(adk::sandbox::errs::Code::CompactFailed, "compact failed");
    return base::Wrap(failed.Text() + ": " + state_->CompactErr.Text(), {failed, state_->CompactErr});
  }

 private:
  std::string systemPrompt_;
  agents::InitialMessageReducerPtr initial_;
  agents::OffloaderPtr offloader_;
  std::shared_ptr<ec::SharedState> state_;
  std::vector<llm::Message> messages_;
};

}  // namespace

compact::CompactFunc NewCompactSummariser(const OffloadInput& in) {
  llm::Parameters params = in.Params;
  params.AgentType = "compact";
  params.MaxTokens = 16384;
  llm::ChatModelPtr model = iu::WrapModel(in.Usage, in.Model, adk::sandbox::tokenusage::RequestKindCompact);
  std::vector<agents::ToolPtr> tools = compact::NopToolsWithRejection(in.Tools);
  agents::RetrierPtr retrier = in.CtxMgr ? in.CtxMgr->NewRetrier() : nullptr;
  compact::AgentFactory factory = [prompt = in.SystemPrompt, model, params, tools, retrier](
                                      const std::vector<llm::Message>& ms, std::shared_ptr<agents::Callback> cb) {
    auto a = agents::NewFunctionCallAgent();
    a->WithSystemMessage(prompt).WithModel(model).WithParameters(params).WithMessages(ms).WithOffloader(nullptr);
    if (!tools.empty()) a->WithTools(tools);
    a->WithCallback(std::move(cb)).WithGenerateTimes(3);
    if (retrier) a->WithRetrier(retrier);
    return std::shared_ptr<agents::Agent>(a);
  };
  return compact::NewCompactFunc(std::move(factory));
}

agents::OffloaderPtr NewPerchOffloader(const OffloadInput& in) {
  const std::string modelName = in.Model ? in.Model->Name() : std::string();
  auto compactor = std::make_shared<mhd::ContextCompactor>(
      in.CtxMgr ? std::make_shared<adapterIDs>(in.CtxMgr) : nullptr, in.State, in.Threshold,
      llm::NewTokenizer(modelName), NewCompactSummariser(in));
  compactor->WithCompactSnapshot({.InjectionContexts = extagent::systeminject::CompactInjectionContexts,
                                  .InjectionSnapshot = extagent::systeminject::CompactInjectionSnapshot});
  compactor->WithTokenUsage(in.Usage).WithContextLimit(in.Model ? in.Model->MaxContextTokens() : 0);
  compactor->WithManualCompact(in.ManualCompact);
  if (in.GroupChat) {
    auto mgr = in.CtxMgr;
    compactor->WithGroupChat([mgr](const base::Context& ctx, const ec::WriteFileParams& p)
                                 -> base::Result<ec::WriteFileResult> {
      if (!mgr) return std::unexpected(base::New("no host to write the chat history"));
      return mgr->WriteFile(ctx, p);
    });
  } else {
    auto events = in.Events;
    auto input = in.Input;
    compactor->WithCompactWorkflow(
        in.WorkSpaceDir, [events, input](const base::Context&) { return mhd::ActivePlanPathFromEvents(events, &input); },
        in.CtxMgr ? std::make_shared<adapterPlanReader>(in.CtxMgr) : nullptr);
  }

  std::optional<mhd::CacheExpireSnipConfig> snip;
  if (in.CacheExpire) {
    snip = mhd::CacheExpireSnipConfig{
        .PreserveSpeechToTextFileReminder = true,
        .CacheExpire = mhd::CacheExpireSettings{.LastUpdateUnix = in.CacheExpire->LastUpdateUnix,
                                                .GapMinutes = in.CacheExpire->GapMinutes,
                                                .KeepRecent = in.CacheExpire->KeepRecent},
        .HistoryEvents = in.Events,
        .Identifier = in.CtxMgr ? std::make_shared<adapterIDs>(in.CtxMgr) : nullptr,
        .ParentID = in.State ? in.State->CurrentParentID : std::string()};
  }
  auto once = mh::NewOnceReducer(
      {std::make_shared<mhd::ToolCallVerifier>(), mh::NewHistoryReducer({mhd::NewCacheExpireSnipReducer(snip)})});
  auto truncator = mh::NewToolResponseTokenTruncator(mh::DefaultToolResponseTokens, modelName,
                                                     {"bash", "python_cell_exec", "file"});
  return mh::NewPerchOffloader({once, truncator, compactor});
}

std::shared_ptr<agents::Agent> NewManualCompactRun(std::string systemPrompt, agents::InitialMessageReducerPtr initial,
                                                   agents::OffloaderPtr offloader,
                                                   std::shared_ptr<ec::SharedState> state) {
  return std::make_shared<manualCompactRun>(std::move(systemPrompt), std::move(initial), std::move(offloader),
                                            std::move(state));
}

}  // namespace adk::quillo_harness::agents::quilloperch
