// Test code only: a scripted run manager that starts runs the way the run engine does (one active
// run per session, an event queue per run) and lets a test or a scripted agent fill and end them.
// It shows its runs (resolveActiveRun): a run is "running" until End, then "interrupted" when its context
// was cancelled before (an interrupt or the manager's close), else "completed".
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/signal.h"
#include "base/sync.h"
#include "quillo/core/processor/run_start.h"
#include "quillo/core/sessions/account_registry.h"

namespace quillo::core::processor::testing {

class ScriptedRuns : public RunManager {
 public:
  struct Run {
    std::string SessionID;
    std::string RunID;
    std::string Input;  // the turn's JSON
    TurnPtr Turn;
    ModelRef Model;
    base::Context Ctx;  // the run's own context: the start's values, cancelled by an interrupt
    base::CancelFunc Cancel;
    // SkillSlot is in Ctx, as the run engine puts it there; a test stores the run's bridge in it.
    std::shared_ptr<runapi::skillRunSlot> SkillSlot = std::make_shared<runapi::skillRunSlot>();
    base::Chan<RunEvent> Events{128};
    base::Signal Ended;     // the agent closed the queue
    base::Signal Finished;  // and the run's consumer is done with it (or never took it)
    std::once_flag endOnce;

    void Emit(std::string type, std::string body = "{}") {
      RunEvent e;
      e.Event = RunUIEvent(std::move(type), std::move(body));
      (void)Events.Send(base::Context::Background(), std::move(e));
    }
    // End closes the event queue: the run is over, and its status final.
    void End() {
      std::call_once(endOnce, [&] {
        {
          std::lock_guard g(statusMu);
          status = Ctx.Err() ? "interrupted" : "completed";
        }
        Events.Close();
        Ended.Fire();
      });
    }
    std::string Status() const {
      std::lock_guard g(statusMu);
      return status;
    }

   private:
    mutable std::mutex statusMu;
    std::string status = "running";
  };

  // runView is the ActiveRun of one scripted run.
  class runView : public ActiveRun {
   public:
    explicit runView(std::shared_ptr<Run> run) : run_(std::move(run)) {}
    sessions::Run Snapshot() const override {
      return sessions::Run{.RunID = run_->RunID, .SessionID = run_->SessionID, .Status = run_->Status()};
    }
    base::Signal Done() const override { return run_->Finished; }

   private:
    std::shared_ptr<Run> run_;
  };

  // Agent, when set, runs each started run on a task of its own (it must End the run).
  std::function<void(std::shared_ptr<Run>)> Agent;
  // EndOnInterrupt: an interrupt ends the run at once (with force.stop from "user"); otherwise the
  // run ignores it.
  bool EndOnInterrupt = true;

  RunStartOutcome StartWithModelRegistrationAsync(const base::Context& ctx,
                                                  std::shared_ptr<sessions::Session> s,
                                                  const TurnPtr& turn, const ModelRef& model,
                                                  const RunRegistration& registered) override {
    std::shared_ptr<Run> run;
    {
      std::lock_guard g(mu_);
      auto it = active_.find(s->SessionID);
      if (it != active_.end() && !it->second->Ended.Fired()) return {"", nullptr, ErrRunAlreadyRunning};
      if (startErr) return {"", nullptr, startErr};
      run = std::make_shared<Run>();
      run->SessionID = s->SessionID;
      run->RunID = std::to_string(nextID_++);
      run->Input = turn ? turn->JSON : std::string();
      run->Turn = turn;
      run->Model = model;
      std::tie(run->Ctx, run->Cancel) = base::WithCancel(runapi::WithSkillRunSlot(base::WithoutCancel(ctx), run->SkillSlot));
    }
    // As the engine does: what the start still waits for is taken once the id is known.
    if (auto ready = runapi::RunReadinessFromContext(ctx)) {
      if (auto err = ready()) return {"", nullptr, err};
    }
    if (registered) {
      if (auto err = registered(run->RunID))
        return {run->RunID, nullptr, base::Errorf("register run: %w", err)};
    }
    {
      std::lock_guard g(mu_);
      active_[s->SessionID] = run;
      runs_.push_back(run);
      cv_.notify_all();
    }
    if (Agent) (void)agents_.Go([agent = Agent, run] { agent(run); });
    return {run->RunID, runapi::NewQueuedRunHandle(run->Ctx, run->Events, [run] { run->Finished.Fire(); }, forwarders_),
            {}};
  }

  base::Error InterruptAndWait(const base::Context& ctx, const std::string& sessionID) override {
    std::shared_ptr<Run> run = Active(sessionID);
    (void)InterruptIfMatch(ctx, sessionID, "");
    if (!run) return {};
    base::Signal either;
    auto a = run->Ended.OnFire([either] { either.Fire(); });
    auto b = ctx.Done().OnFire([either] { either.Fire(); });
    either.Wait();
    return run->Ended.Fired() ? base::Error{} : ctx.Err();
  }

  base::Error InterruptIfMatch(const base::Context&, const std::string& sessionID,
                               const std::string& runID) override {
    std::shared_ptr<Run> run = Active(sessionID);
    if (!run) return base::Errorf("%w: no active run for session %s", ErrRunNotActive, sessionID);
    if (!runID.empty() && runID != run->RunID) return NewRunIDMismatchError(runID, run->RunID);
    {
      std::lock_guard g(mu_);
      interrupted_.push_back(run->RunID);
    }
    run->Cancel();
    if (EndOnInterrupt) {
      RunEvent stop;
      stop.Event = RunUIEvent("force.stop", "{}");
      stop.CancellationSource = "user";
      (void)run->Events.Send(base::Context::Background(), std::move(stop));
      run->End();
    }
    return {};
  }

  base::Error Close(const base::Context&) override {
    std::vector<std::shared_ptr<Run>> all;
    {
      std::lock_guard g(mu_);
      all = runs_;
    }
    for (auto& r : all) {
      r->Cancel();
      r->End();
    }
    return {};
  }

  base::Result<std::shared_ptr<ActiveRun>> resolveActiveRun(const std::string& sessionID,
                                                            const std::string& runID) override {
    std::shared_ptr<Run> run = Active(sessionID);
    if (!run)
      return std::unexpected(base::Errorf("%w: no active run for session %s", ErrRunNotActive, sessionID));
    if (!runID.empty() && runID != run->RunID)
      return std::unexpected(NewRunIDMismatchError(runID, run->RunID));
    return std::make_shared<runView>(run);
  }

  std::shared_ptr<Run> Active(const std::string& sessionID) {
    std::lock_guard g(mu_);
    auto it = active_.find(sessionID);
    return it == active_.end() || it->second->Ended.Fired() ? nullptr : it->second;
  }
  // WaitRuns waits (with a generous bound) until n runs have started and returns them.
  std::vector<std::shared_ptr<Run>> WaitRuns(size_t n) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, std::chrono::seconds(30), [&] { return runs_.size() >= n; });
    return runs_;
  }
  std::vector<std::string> Interrupted() {
    std::lock_guard g(mu_);
    return interrupted_;
  }

  base::Error startErr;  // when set, every start fails with it

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Run>> active_;
  std::vector<std::shared_ptr<Run>> runs_;
  std::vector<std::string> interrupted_;
  int64_t nextID_ = 7300000000000000001;
  // Runs the Agent's tasks; joined when the manager goes, after Close has ended every run.
  base::TaskGroup agents_{base::Context::Background()};
  // Runs the consumers of the runs' handles, as an engine runs them on the run's own task.
  base::TaskGroup forwarders_{base::Context::Background()};
};

}  // namespace quillo::core::processor::testing
