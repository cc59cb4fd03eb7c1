// The `await` tool: the model waits for a background shell process (the process id `bash`
// reported) for 1 to 60 seconds instead of sleeping and polling, optionally with an output budget
// and ending the process when the wait ends. With a sub-agent runtime it also waits for a
// sub-agent ("subagent_<id>"). Consecutive time-outs are counted per process so that the text can
// urge the model to stop waiting; each process wait is shown as a "c_bash" sleep component.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/shell.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/prompt/command_texts.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::await {

constexpr std::string_view JSONRecordPackage(const void*) { return "await"; }

namespace agents = rer_over::ollmagent::agents;

inline constexpr int64_t MaxAwaitTimeout = 60;

// Context is what the tool needs of its host besides the wait: component ids.
using Context = cards::Identifier;
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

struct SubagentSnapshot {
  std::string SessionID;
  std::string Brief;
  std::string SubagentType;
  std::string Status;
  std::string Summary;
};

// SubagentRuntime looks up a sub-agent and waits until it has finished or the context ends.
class SubagentRuntime {
 public:
  virtual ~SubagentRuntime() = default;
  virtual base::Result<SubagentSnapshot> GetSubagent(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<SubagentSnapshot> WaitSubagent(const base::Context& ctx, const std::string& id) = 0;
};

struct AwaitToolArguments {
  std::string Brief;
  int64_t TaskID = 0;
  int64_t Timeout = 0;
  int64_t MaxTokens = 0;
  bool Terminate = false;

  static constexpr std::string_view kRecordName = "AwaitToolArguments";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
    v("task_id", s.TaskID);
    v("timeout", s.Timeout);
    v("max_tokens", s.MaxTokens, base::record::OmitEmpty);
    v("terminate", s.Terminate);
  }
};

class AwaitTool final : public agents::Tool, public agents::ParallelSafeTool {
 public:
  std::function<std::string(const prompt::AwaitTimeoutRespParams&)> TimeoutRenderer;  // empty: AwaitTimeoutResp
  std::shared_ptr<SubagentRuntime> Runtime;  // null: sub-agent ids are refused
  // ResolveTaskID maps a task id that is not a decimal integer to a process id.
  std::function<base::Result<int64_t>(const base::Context&, const std::string&)> ResolveTaskID;
  // Await replaces the host wait.
  std::function<base::Result<common::AwaitResult>(const base::Context&, const common::AwaitExecParams&)> Await;
  std::shared_ptr<Context> CtxMgr;
  // Shell waits on the session's background processes (await_process); null (and no Await): no
  // process is waited on.
  std::shared_ptr<common::ShellExecutor> Shell;
  common::SharedState* State = nullptr;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
  agents::ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context&, const agents::ToolArguments&) override {
    return {true, ""};
  }

 private:
  std::string callSubagent(const base::Context& ctx, const agents::ToolArguments& args, const std::string& taskID);
  int64_t recordAwaitTimeout(int64_t taskID);
  void clearAwaitTimeout(int64_t taskID);

  std::mutex awaitMu_;
  std::map<int64_t, int64_t> awaitTimeoutCount_;
};

}  // namespace adk::extagent::toolpack::await
