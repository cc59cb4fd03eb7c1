// Test doubles of the runtime's parts, for the runner's tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <utility>

#include "quillo/core/runs/run_task.h"
#include "quillo/core/toolruntime/runtime_parts.h"

namespace quillo::core::runs::testing {

// FuncHandle is a cleanup handle whose Close runs a function.
class FuncHandle final : public store::binding::CleanupHandle {
 public:
  FuncHandle(std::string key, std::function<base::Error()> close) : key_(std::move(key)), close_(std::move(close)) {}
  base::Error Close() override { return close_ ? close_() : base::Error{}; }
  std::string Describe() const override { return "handle " + key_; }
  std::string Key() const override { return key_; }

 private:
  std::string key_;
  std::function<base::Error()> close_;
};
inline CleanupHandle NewFuncHandle(std::string key, std::function<base::Error()> close = {}) {
  return std::make_shared<FuncHandle>(std::move(key), std::move(close));
}

// FuncParts builds each runtime with a function and hands out a given process manager.
class FuncParts final : public SessionRuntimeParts {
 public:
  using Build = std::function<std::shared_ptr<SessionContextManager>(const SessionRuntimeSetup&)>;
  explicit FuncParts(Build build, std::shared_ptr<ProcessManager> processes = nullptr)
      : build_(std::move(build)), processes_(std::move(processes)) {}
  std::shared_ptr<ProcessManager> NewProcessManager(const ProcessManagerConfig&) override {
    return processes_;
  }
  std::shared_ptr<SessionContextManager> NewSessionRuntime(const SessionRuntimeSetup& setup) override {
    return build_(setup);
  }
  void SessionRemoved(const std::string& sessionID) override {
    std::lock_guard g(mu_);
    removed_.push_back(sessionID);
  }
  // Removed are the sessions the runner said were removed, in order.
  std::vector<std::string> Removed() const {
    std::lock_guard g(mu_);
    return removed_;
  }

 private:
  Build build_;
  std::shared_ptr<ProcessManager> processes_;
  mutable std::mutex mu_;
  std::vector<std::string> removed_;
};

// FuncAgent runs a function as the agent of a run.
class FuncAgent final : public rer_over::ollmagent::agents::Agent {
 public:
  using Body = std::function<base::Error(rer_over::ollmagent::agents::Channel&)>;
  explicit FuncAgent(Body body) : body_(std::move(body)) {}
  base::Error Run(rer_over::ollmagent::agents::Channel& ch) override { return body_ ? body_(ch) : base::Error{}; }

 private:
  Body body_;
};

// AgentCall is what an agent factory was called with.
struct AgentCall {
  base::Context Ctx;
  std::shared_ptr<SessionContextManager> Runtime;
  std::string AgentInput;  // the turn's JSON
  TurnPtr Turn;
  AgentOptions Options;
};
// FuncAgentFactory records each call in calls (guarded by mu) and runs body as the agent.
inline AgentFactory FuncAgentFactory(std::mutex& mu, std::vector<AgentCall>& calls, FuncAgent::Body body) {
  return [&mu, &calls, body](const base::Context& ctx, std::shared_ptr<SessionContextManager> rt,
                             const TurnPtr& turn, const std::vector<AgentOption>& opts)
             -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    {
      std::lock_guard g(mu);
      calls.push_back({ctx, rt, turn ? turn->JSON : std::string(), turn, ApplyAgentOptions(opts)});
    }
    return std::make_shared<FuncAgent>(body);
  };
}

// TestTurn is the turn of a test's agent_input: decoded when it is an object, else carried as it is
// (a turn the server would have refused, for the checks that refuse it).
inline TurnPtr TestTurn(std::string_view json) {
  if (auto turn = DecodeTurn(json); turn && (json.empty() || json.front() == '{')) return *turn;
  return adk::extagent::common::TurnOf({}, std::string(json));
}

}  // namespace quillo::core::runs::testing
