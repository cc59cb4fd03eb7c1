// One personal-presentation task: the collector that keeps what the agent submitted per module
// (validated, catalog pages merged, no-op rewrites turned into "unchanged", persisted after each
// acceptance) and the tool "submit_my_quillo" through which the agent submits.
//
//   auto collector = std::make_shared<myquillo::TaskCollector>();
//   collector->Modules = {"snapshot", "attention"};
//   collector->Evidence = {{.Path = "core/核心记忆"}};
//   auto tool = std::make_shared<myquillo::LocalSubmissionTool>(collector);   // the run's host tool
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/quillo-harness/agents/quilloperch/myquillo/output.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {

namespace agents = rer_over::ollmagent::agents;

// ModuleOutputKey is the key of the output object that carries a module's result ("" for a name
// that is not a module).
std::string_view ModuleOutputKey(std::string_view module);

// ModuleArtifact is a module's last published result.
struct ModuleArtifact {
  std::string Version;
  std::string P2Revision;
  int64_t UpdatedAt = 0;
  myquillo::Output Output;
  static constexpr std::string_view kRecordName = "ModuleArtifact";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("version", s.Version);
    v("p2_revision", s.P2Revision);
    v("updated_at", s.UpdatedAt);
    v("output", s.Output);
  }
};

// SubmitResult is an accepted submission's answer to the model.
struct SubmitResult {
  bool Accepted = true;
  std::string ArtifactPath = "accepted.json";
  std::string Module;
  std::vector<std::string> ProcessedModules;  // ascending
  static constexpr std::string_view kRecordName = "SubmitResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {  // keys in ascending order
    v("accepted", s.Accepted);
    v("artifact_path", s.ArtifactPath);
    v("module", s.Module);
    v("processed_modules", s.ProcessedModules);
  }
};

using AcceptedMap = std::map<std::string, Submission>;

// TaskCollector collects the submissions of one task. Its fields are set before the run; Submit
// runs one submission at a time and replaces Accepted whole, so a reader holding the old map sees
// a consistent one.
class TaskCollector {
 public:
  int64_t Now = 0;  // the task's now, Unix seconds
  std::string CurrentP2Revision;
  std::map<std::string, std::string> LastCheckedP2;  // per module
  std::vector<std::string> Modules;
  std::vector<Memory> Evidence;
  std::optional<std::vector<Memory>> DiaryEvidence;  // none: the diary cites Evidence
  std::map<std::string, ModuleArtifact> Previous;
  // Persist stores the accepted map (may be absent); its failure leaves Accepted as it was.
  std::function<base::Error(const AcceptedMap&)> Persist;

  base::Result<SubmitResult> Submit(const Submission& s);
  AcceptedMap Accepted() const;
  void SetAccepted(AcceptedMap m);

 private:
  mutable std::mutex mu_;  // serialises Submit, Persist included
  AcceptedMap accepted_;
};

// MergeCatalog gives the four catalog pages (about, work, methods, people): the updated pages over
// the base's pages of valid identity, and an empty page with its default title for a category
// neither has.
std::vector<Page> MergeCatalog(const std::vector<Page>& base, const std::vector<Page>& updated);

// LocalSubmissionTool is "submit_my_quillo" over a task's collector. A call fails only when its
// context has ended or its arguments cannot be encoded; every refusal is an answer to the model,
// {"accepted":false,"error":"..."}.
class LocalSubmissionTool final : public agents::Tool {
 public:
  explicit LocalSubmissionTool(std::shared_ptr<TaskCollector> c) : Collector(std::move(c)) {}
  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;

  std::shared_ptr<TaskCollector> Collector;
};

}  // namespace adk::quillo_harness::agents::quilloperch::myquillo
