// Skill directives turned into effects of the current run: a directive of a registered component
// type opens one agent-UI component (once per identity within a run) that is ended when the run
// ends; a "metric" directive reports a skill's progress through its stages; anything else is
// dropped. One Bridge serves one agent run as the run's directive sink.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "adk/sandbox/shell/directive.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace adk::extagent::skilldirective {

namespace agui = rer_over::ollmagent::agui::v3;
using adk::sandbox::shell::Directive;

// RunTerminal is how a run ended, as the directives see it.
enum class RunTerminal : int { completed = 0, interrupted = 1, failed = 2, pending = 3 };
std::string String(RunTerminal t);

// Validated is what a spec's Validate makes of a directive's payload: the component payload (JSON)
// and the identity key that keeps one component per thing shown.
struct Validated {
  std::string Payload;
  std::string Key;
};

// ComponentSpec is a component type skills may open, how its payload is checked and how its end
// payload follows from the start payload and the run's end.
struct ComponentSpec {
  agui::ComponentType Type;
  std::function<base::Result<Validated>(std::string_view rawPayload)> Validate;
  std::function<std::string(std::string_view payloadJSON, RunTerminal rt)> Finalize;
};

// Registry holds the component types skills may open; read-only once built.
class Registry {
 public:
  const ComponentSpec* Lookup(std::string_view type) const;

 private:
  friend std::shared_ptr<const Registry> NewRegistry(std::vector<ComponentSpec> specs);
  std::map<std::string, ComponentSpec, std::less<>> specs_;
};

// NewRegistry aborts on an incomplete or repeated spec: a programming error.
std::shared_ptr<const Registry> NewRegistry(std::vector<ComponentSpec> specs);
// DefaultRegistry holds the one component type of the shipped skills, c_canvas_edit.
std::shared_ptr<const Registry> DefaultRegistry();

// CanvasEditType is the component that shows a skill editing one of the user's documents.
inline constexpr std::string_view CanvasEditType = "c_canvas_edit";

// BridgeOptions are given by the run engine. Clock, RunDuration and StageDuration default to the
// real clock and the process's histograms.
struct BridgeOptions {
  std::string ParentID;
  std::string GroupID;
  std::function<std::string()> NewID;
  std::function<bool(const agui::ComponentStart&)> Send;
  const base::Clock* Clock = nullptr;
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyRawMetric> RunDuration;
  std::shared_ptr<const rer_over::pkg::metrics::api::LatencyRawMetric> StageDuration;
};

// Bridge is the directive sink of one agent run. Every operation takes the bridge's lock, so the
// spec's Validate and the options' NewID must not call back into it; Send is called without it.
class Bridge final : public adk::sandbox::shell::Sink {
 public:
  Bridge(std::shared_ptr<const Registry> registry, BridgeOptions opts);

  void Emit(const Directive& d) override;
  // Close drops every later directive.
  void Close();
  // FinalizeOpen ends every open component for rt, in start order, and forgets them.
  std::vector<agui::ComponentEnd> FinalizeOpen(RunTerminal rt);
  // SettleRun closes every unfinished skill timer with the run's end.
  void SettleRun(RunTerminal rt);

 private:
  struct skillTimer {
    int64_t startTS = 0;
    base::Time startedAt;
    std::string stage;
    int seq = 0;
    int64_t stageTS = 0;
    bool ended = false;
    bool resumed = false;
  };
  struct openComponent {
    agui::ComponentStart start;
    const ComponentSpec* spec;
  };
  void emitMetric(const Directive& d);
  void enter(const std::string& skill, skillTimer& t, const std::string& stage, int seq, int64_t ts);
  void end(const std::string& skill, skillTimer& t, int64_t ts);
  void settle(const std::string& skill, skillTimer& t, const std::string& label);

  const std::shared_ptr<const Registry> registry_;
  const BridgeOptions opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::pair<std::string, std::string>> seen_;
  std::vector<openComponent> open_;
  std::map<std::string, skillTimer> timers_;
};

std::shared_ptr<Bridge> NewBridge(std::shared_ptr<const Registry> registry, BridgeOptions opts);

// EndFor is the end of a component started from a directive, for the run's end.
agui::ComponentEnd EndFor(const agui::ComponentStart& start, const ComponentSpec& spec, RunTerminal rt);

// EmitPythonResult takes the "directives" a Python cell printed out of its result (the model never
// sees them) and hands them to the context's sink.
void EmitPythonResult(const base::Context& ctx, nlohmann::json& result);

namespace internal {
base::Result<Validated> validateCanvasEdit(std::string_view raw);
std::string finalizeCanvasEdit(std::string_view payload, RunTerminal rt);
std::string runResult(RunTerminal rt);
std::string canvasEditReason(RunTerminal rt);
}  // namespace internal

}  // namespace adk::extagent::skilldirective
