// DefaultCallback: the stream callback of the main agent and of its streaming sub-agents. It turns
// the agent loop's stream into agent-UI components on the run channel: one "c_reasoning" and one
// "c_text" per model turn, one "c_tool_call" per call, live previews of five tools while their
// arguments still stream ("c_execute_code", "c_write_file", "c_wiki_memory", "c_create_plan",
// "c_widget", parked in the shared state's queues for the tool that runs the call to close), and
// one "c_present_files" at the end of the run for the files the final answer links to. The
// "c_text" of an answer cut short or filtered ends with its "finish_reason".
//
//   auto cb = std::make_shared<callback::DefaultCallback>(callback::Options{
//       .ContextManage = ctxMgr.get(), .State = state.get(), .PlanWorkDir = workDir});
//   fcAgent->WithCallback(cb);   // it also takes retries and turn batches
//
// One callback per agent and run; it never fails the run: what it cannot act on it logs or drops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rer-over/ollmagent/agents/callback.h"

namespace adk::runtime::desktop {
class ContextManager;
}  // namespace adk::runtime::desktop
namespace adk::extagent::common {
class SharedState;
}  // namespace adk::extagent::common

namespace adk::quillo_harness::agents::quilloperch::callback {

struct Options {
  // ContextManage gives every new component its id (ID: a fresh message id of the session).
  // Required; it must outlive the callback.
  runtime::desktop::ContextManager* ContextManage = nullptr;
  // State is the agent's shared state: parent id, OS type, mode, the preview queues and the
  // output-limit marks. It must outlive the callback; null stands for an absent state.
  extagent::common::SharedState* State = nullptr;
  // PlanWorkDir is the workspace that plan previews name their path under; empty for sub-agents.
  std::string PlanWorkDir;
};

class DefaultCallback final : public rer_over::ollmagent::agents::Callback,
                              public rer_over::ollmagent::agents::FinishReasonCallback,
                              public rer_over::ollmagent::agents::ToolCallBatchCallback,
                              public rer_over::ollmagent::agents::RetryCallback {
 public:
  using Channel = rer_over::ollmagent::agents::Channel;
  using ToolCall = rer_over::ollmagent::llm::ToolCall;

  explicit DefaultCallback(Options opts);
  ~DefaultCallback() override;
  DefaultCallback(const DefaultCallback&) = delete;
  DefaultCallback& operator=(const DefaultCallback&) = delete;

  void OnContentComplete(Channel& ch, const std::string& content) override;
  void OnContentProgress(Channel& ch, const std::string& delta) override;
  void OnContentStart(Channel& ch) override;
  void OnFinish(Channel& ch) override;
  void OnReasoningComplete(Channel& ch, const std::string& reasoning, const std::string& encrypted) override;
  void OnReasoningProgress(Channel& ch, const std::string& delta) override;
  void OnReasoningStart(Channel& ch) override;
  void OnToolCallDelta(Channel& ch, const ToolCall& fragment) override;
  void OnToolCallEnd(Channel& ch, const rer_over::ollmagent::agents::ToolResult& result) override;
  void OnToolCallStart(Channel& ch, const ToolCall& call) override;
  void OnToolCallsGenerated(Channel& ch, const std::vector<ToolCall>& calls) override;
  void OnRetry(Channel& ch, const base::Error& err) override;
  // OnFinishReason marks the open "c_text" of a cut or filtered answer with the reason.
  void OnFinishReason(Channel& ch, rer_over::ollmagent::llm::FinishReason reason) override;
  rer_over::ollmagent::agents::FinishReasonCallback* FinishReasons() override { return this; }
  rer_over::ollmagent::agents::ToolCallBatchCallback* ToolCallBatches() override { return this; }
  rer_over::ollmagent::agents::RetryCallback* Retries() override { return this; }

 private:
  struct impl;
  std::unique_ptr<impl> d_;
};

}  // namespace adk::quillo_harness::agents::quilloperch::callback
