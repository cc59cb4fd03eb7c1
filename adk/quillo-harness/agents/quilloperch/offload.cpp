#include "adk/quillo-harness/agents/quilloperch/offload.h"

#include <mutex>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/internal/messagehistory/desktop/compactor.h"
#include "adk/internal/messagehistory/desktop/desktop.h"
#include "adk/internal/messagehistory/desktop/mode.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/quillo-harness/agents/quilloperch/messages/messages.h"
#include "adk/sandbox/errs/errs.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

namespace ec = extagent::common;
namespace mh = adk::internal::messagehistory;
namespace mhd = adk::internal::messagehistory::desktop;
namespace compact = adk::internal::messagehistory::compact;
namespace iu = adk::internal::tokenusage;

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
        sys.Content = llm::MakeContent<llm::TextContent>(systemPrompt_);
        start.push_back(std::move(sys));
      }
      messages_ = initial_->Reduce(ctx, std::move(start), ch);
    }
    if (offloader_) {
      if (auto* withCh = offloader_->ChannelTaker()) withCh->WithChannel(ch);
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

// summaryTools makes the stand-ins of a run's tools once, when a summary first needs them.
class summaryTools {
 public:
  explicit summaryTools(std::vector<agents::ToolPtr> tools) : tools_(std::move(tools)) {}
  const std::vector<agents::ToolPtr>& get() {
    std::call_once(once_, [this] {
      made_ = compact::NopToolsWithRejection(tools_);
      tools_.clear();
    });
    return made_;
  }

 private:
  std::once_flag once_;
  std::vector<agents::ToolPtr> tools_, made_;
};

}  // namespace

namespace {

// compactSummariser is NewCompactSummariser with the prompt given apart: the offloader hands over
// its own, which it has no more use for, where a copy would be kept for the run's length.
compact::CompactFunc compactSummariser(const OffloadInput& in, std::string systemPrompt) {
  llm::Parameters params = in.Params;
  params.AgentType = "compact";
  params.MaxTokens = 16384;
  llm::ChatModelPtr model = iu::WrapModel(in.Usage, in.Model, adk::sandbox::tokenusage::RequestKindCompact);
  // The summary's tools stand for the run's; most runs never compact, so they are made when the
  // first summary is.
  auto tools = std::make_shared<summaryTools>(in.Tools);
  agents::RetrierPtr retrier = in.CtxMgr ? in.CtxMgr->Manager().NewRetrier() : nullptr;
  compact::AgentFactory factory = [prompt = std::move(systemPrompt), model, params, tools, retrier](
                                      const std::vector<llm::Message>& ms, std::shared_ptr<agents::Callback> cb) {
    auto a = agents::NewFunctionCallAgent();
    a->WithSystemMessage(prompt).WithModel(model).WithParameters(params).WithMessages(ms).WithOffloader(nullptr);
    if (const auto& made = tools->get(); !made.empty()) a->WithTools(made);
    a->WithCallback(std::move(cb)).WithGenerateTimes(3);
    if (retrier) a->WithRetrier(retrier);
    return std::shared_ptr<agents::Agent>(a);
  };
  return compact::NewCompactFunc(std::move(factory));
}

}  // namespace

compact::CompactFunc NewCompactSummariser(const OffloadInput& in) { return compactSummariser(in, in.SystemPrompt); }

agents::OffloaderPtr NewPerchOffloader(OffloadInput in) {
  // The stored events, one list for everything below that reads them: a session's history is long.
  const auto events = in.Events ? in.Events : std::make_shared<const ec::EventList>();
  const std::string modelName = in.Model ? in.Model->Name() : std::string();
  auto compactor = messages::NewContextCompactor(extagent::toolpack::cards::IdentifierOf(in.CtxMgr), in.State,
                                                 in.Threshold, modelName,
                                                 compactSummariser(in, std::move(in.SystemPrompt)));
  compactor->WithTokenUsage(in.Usage).WithContextLimit(in.Model ? in.Model->MaxContextTokens() : 0);
  compactor->WithManualCompact(in.ManualCompact);
  if (in.GroupChat) {
    auto files = ec::FamilyOf<ec::FileExecutor>(in.CtxMgr);
    compactor->WithGroupChat(
        [files](const base::Context& ctx, const ec::WriteFileParams& p) -> base::Result<ec::WriteFileResult> {
          if (!files) return std::unexpected(base::New("no host to write the chat history"));
          return ec::Run<ec::WriteFileOp>(*files, ctx, p);
        });
  } else if (!in.Phase2) {
    // The plan lookup reads only the turn's plan review: that is all the compactor keeps of the
    // turn, not a copy of the whole input for the run's length.
    auto planReview = in.Input.PlanReview;
    compactor->WithCompactWorkflow(
        in.WorkSpaceDir,
        [events, planReview](const base::Context& ctx) {
          ec::UserInput current;
          current.PlanReview = planReview;
          return mhd::ActivePlanPathFromEvents(ctx, *events, &current);
        },
        ec::FamilyOf<ec::FileExecutor>(in.CtxMgr));
    std::weak_ptr<ec::SharedState> weakState = in.State;
    compactor->WithCompactTodos([weakState, events]() -> ec::TodoPayload {
      if (auto state = weakState.lock()) {
        auto todos = state->SessionTodos.Load();
        if (!todos.empty()) {
          ec::TodoPayload p;
          p.Todos.assign(todos.begin(), todos.end());
          return p;
        }
      }
      return ec::ActiveTodosFromEvents(*events);
    });
  }

  std::optional<mhd::CacheExpireSnipConfig> snip;
  if (in.CacheExpire) {
    snip = mhd::CacheExpireSnipConfig{
        .PreserveSpeechToTextFileReminder = false,
        .CacheExpire = mhd::CacheExpireSettings{.LastUpdateUnix = in.CacheExpire->LastUpdateUnix,
                                                .GapMinutes = in.CacheExpire->GapMinutes,
                                                .KeepRecent = in.CacheExpire->KeepRecent},
        .HistoryEvents = *events,
        .Identifier = extagent::toolpack::cards::IdentifierOf(in.CtxMgr),
        .ParentID = in.State ? in.State->CurrentParentID : std::string()};
  }
  // Without a snip setting the snip has nothing to do: it is left out of the chain.
  std::vector<mh::MessageReducerPtr> once{std::make_shared<mhd::ToolCallVerifier>()};
  if (snip) once.push_back(mh::NewHistoryReducer({messages::NewCacheExpireSnipReducer(snip)}));
  if (!in.Multimodal) once.push_back(std::make_shared<messages::UnsupportedMultimodalToolResultReducer>());
  auto truncator = mh::NewToolResponseTokenTruncator(mh::DefaultToolResponseTokens, modelName,
                                                     {"bash", "python_cell_exec", "file"});
  std::vector<mh::MessageReducerPtr> chain{mh::NewOnceReducer(std::move(once)), std::make_shared<messages::EmptyIDReducer>()};
  if (in.Multimodal) chain.push_back(std::make_shared<messages::MultimodalImageLimitReducer>(in.State));
  chain.push_back(truncator);
  chain.push_back(compactor);
  return mh::NewPerchOffloader(std::move(chain));
}

std::shared_ptr<agents::Agent> NewManualCompactRun(std::string systemPrompt, agents::InitialMessageReducerPtr initial,
                                                   agents::OffloaderPtr offloader,
                                                   std::shared_ptr<ec::SharedState> state) {
  return std::make_shared<manualCompactRun>(std::move(systemPrompt), std::move(initial), std::move(offloader),
                                            std::move(state));
}

}  // namespace adk::quillo_harness::agents::quilloperch
