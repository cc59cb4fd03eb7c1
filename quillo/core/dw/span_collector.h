// SpanCollector turns the model kit's ended spans of a run into the run's data-warehouse records:
// model generations with their model, token usage, first-token time and called tools, and tool
// calls with a short summary of their arguments (file names reduced to extensions, addresses and
// credentials redacted). A span is recorded into the accumulator of the context it was started in;
// spans that end outside a run (no accumulator there) are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "quillo/core/dw/dw.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace quillo::core::dw {

// Policy says which spans are reported.
struct Policy {
  bool ReportDirectLLM = false;  // model generations of runs in report mode "direct"
  bool ReportProxyLLM = false;   // model generations of every other run
  bool ReportTool = false;       // tool calls
  bool Allow(std::string_view mode, std::string_view kind) const;
};

class SpanCollector final : public rer_over::ollmagent::tracing::Collector {
 public:
  explicit SpanCollector(Policy policy) : policy_(policy) {}
  // Collect appends the span's record to its run's accumulator when the policy admits it; it
  // never fails.
  base::Error Collect(const base::Context& ctx, const rer_over::ollmagent::tracing::SpanData& span) override;
  base::Error Shutdown(const base::Context&) override { return {}; }

 private:
  const Policy policy_;
};

namespace internal {
base::Result<SpanDTO> spanDTO(const rer_over::ollmagent::tracing::SpanData& span);
int64_t intAttr(const rer_over::ollmagent::tracing::Attributes& m, const std::string& key);
double floatAttr(const rer_over::ollmagent::tracing::Attributes& m, const std::string& key);
int64_t durationMillis(base::Time start, base::Time end);
std::string sanitizeFailure(std::string_view text);
std::string summarizeToolExtra(std::string_view name, std::string_view argsJSON);
struct ToolInvocations {
  std::vector<std::string> Names;
  std::vector<std::vector<std::string>> Extras;
};
ToolInvocations boundToolInvocations(const std::vector<std::string>& names, const std::vector<std::string>& args,
                                     const std::vector<std::string>& skillsDirs);
std::vector<std::string> extractLocalToolExtras(std::string_view tool, std::string_view argsJSON,
                                                const std::vector<std::string>& skillsDirs);
std::string extractSkillFromPath(std::string_view path);
bool isUnderSkillsDir(std::string_view path, std::string_view dir);
bool isUnderAnySkillsDir(std::string_view path, const std::vector<std::string>& dirs);
}  // namespace internal

}  // namespace quillo::core::dw
