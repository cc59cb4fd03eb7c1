// The `project_insight` tool: the project-insight sub-agent reads and rewrites one project's
// insight document through the host's insight store. It answers with text only and shows no
// component. After three failures in a row of one action (store errors only) it stops calling the
// store for that action for the rest of its life; the other action keeps working.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "adk/extagent/hostops/exec_context.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::project {

namespace agents = rer_over::ollmagent::agents;

// MaxConsecutiveFailures of one action stop its store calls.
inline constexpr int64_t MaxConsecutiveFailures = 3;

class ProjectInsightTool final : public agents::Tool {
 public:
  std::shared_ptr<common::ProjectInsightStore> Store;
  // ProjectID is trimmed of white space at each call.
  std::string ProjectID;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;

 private:
  // retryExceeded: whether the action's failures reached the limit, and its last error.
  std::pair<bool, base::Error> retryExceeded(bool read);
  void recordFailure(bool read, base::Error err);
  void resetFailures(bool read);

  std::mutex mu_;
  int64_t readFailures_ = 0;
  base::Error readLastErr_;
  int64_t updateFailures_ = 0;
  base::Error updateLastErr_;
};

}  // namespace adk::extagent::toolpack::project
