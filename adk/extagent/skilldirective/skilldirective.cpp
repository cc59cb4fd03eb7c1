#include "adk/extagent/skilldirective/skilldirective.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::skilldirective {

namespace {

namespace logs = rer_over::pkg::logs;
namespace metrics = rer_over::pkg::metrics::api;

struct canvasEditStartPayload {
  std::string FileID;
  std::string LinkID;
  std::string DocType;
  static constexpr std::string_view kRecordName = "CanvasEditStartPayload";
  static constexpr std::string_view kRecordPackage = "skilldirective";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_id", s.FileID, base::record::OmitEmpty);
    v("link_id", s.LinkID);
    v("doc_type", s.DocType);
  }
};

struct canvasEditEndPayload {
  std::string FileID;
  std::string LinkID;
  std::string DocType;
  std::string Reason;
  static constexpr std::string_view kRecordName = "CanvasEditEndPayload";
  static constexpr std::string_view kRecordPackage = "skilldirective";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file_id", s.FileID, base::record::OmitEmpty);
    v("link_id", s.LinkID);
    v("doc_type", s.DocType);
    v("reason", s.Reason);
  }
};

struct metricPayload {
  std::string Kind;
  std::string Skill;
  int64_t TS = 0;
  std::string Stage;
  static constexpr std::string_view kRecordName = "metricPayload";
  static constexpr std::string_view kRecordPackage = "skilldirective";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.Kind);
    v("skill", s.Skill);
    v("ts", s.TS);
    v("stage", s.Stage);
  }
};

// pyDirective is one directive a Python cell printed.
struct pyDirective {
  std::string Type;
  std::string Payload;  // raw
  static constexpr std::string_view kRecordName = "Directive";
  static constexpr std::string_view kRecordPackage = "skilldirective";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("payload", s.Payload, base::record::Raw);
  }
};

// The skills that report their stages, with the stages in order.
const std::map<std::string, std::vector<std::string>, std::less<>>& metricSkills() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> skills = {
      {"template_ppt", {"plan", "edit", "gen", "assemble"}}};
  return skills;
}

std::shared_ptr<const metrics::LatencyRawMetric> runDurationMetric() {
  static const auto m = metrics::RegisterLatencyRaw("quillo_agents_skill_run_duration_seconds", {"skill", "result"},
                                                    {30, 60, 120, 180, 300, 450, 600, 900, 1200, 1800, 3600});
  return m;
}

std::shared_ptr<const metrics::LatencyRawMetric> stageDurationMetric() {
  static const auto m = metrics::RegisterLatencyRaw("quillo_agents_skill_stage_duration_seconds", {"skill", "stage"},
                                                    {5, 10, 30, 60, 120, 300, 600, 1200});
  return m;
}

double msToSeconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

void drop(const std::string& type, std::string_view reason) {
  logs::WithFields({"component", "skilldirective", "operation", "directive.drop", "type", type, "reason",
                    std::string(reason)})
      ->Debug("skill directive dropped");
}

}  // namespace

// The histograms exist from the start of the process, as the metrics backend expects.
[[maybe_unused]] static const bool registeredSkillDirectiveMetrics = (runDurationMetric(), stageDurationMetric(), true);

std::string String(RunTerminal t) {
  switch (t) {
    case RunTerminal::completed: return "completed";
    case RunTerminal::interrupted: return "interrupted";
    case RunTerminal::failed: return "failed";
    case RunTerminal::pending: return "pending";
  }
  return base::Sprintf("RunTerminal(%d)", static_cast<int>(t));
}

namespace internal {

std::string runResult(RunTerminal rt) {
  switch (rt) {
    case RunTerminal::interrupted: return "interrupted";
    case RunTerminal::failed: return "failed";
    case RunTerminal::pending: return "pending";
    default: return "unfinished";
  }
}

std::string canvasEditReason(RunTerminal rt) {
  switch (rt) {
    case RunTerminal::interrupted: return "interrupt";
    case RunTerminal::failed: return "error";
    case RunTerminal::pending: return "pending";
    default: return "run_end";
  }
}

base::Result<Validated> validateCanvasEdit(std::string_view raw) {
  auto p = base::record::Decode<canvasEditStartPayload>(raw);
  if (!p) return std::unexpected(p.error());
  std::string key = p->FileID.empty() ? p->LinkID : p->FileID;
  if (key.empty() || p->DocType.empty()) {
    return std::unexpected(base::New("canvas edit requires file_id or link_id, and doc_type"));
  }
  auto encoded = base::record::Marshal(*p);
  if (!encoded) return std::unexpected(encoded.error());
  return Validated{.Payload = std::move(*encoded), .Key = std::move(key)};
}

std::string finalizeCanvasEdit(std::string_view payload, RunTerminal rt) {
  canvasEditStartPayload p;
  (void)base::record::Unmarshal(payload, p);  // what could be read is kept
  canvasEditEndPayload end{.FileID = p.FileID, .LinkID = p.LinkID, .DocType = p.DocType, .Reason = canvasEditReason(rt)};
  return base::record::Marshal(end).value_or("{}");
}

}  // namespace internal

const ComponentSpec* Registry::Lookup(std::string_view type) const {
  auto it = specs_.find(type);
  return it == specs_.end() ? nullptr : &it->second;
}

std::shared_ptr<const Registry> NewRegistry(std::vector<ComponentSpec> specs) {
  auto r = std::shared_ptr<Registry>(new Registry());
  for (auto& s : specs) {
    if (s.Type.empty() || !s.Validate || !s.Finalize) {
      logs::WithFields({"component", "skilldirective"})->Error(base::Sprintf("skilldirective: incomplete spec for %q", s.Type));
      std::abort();
    }
    const std::string type = s.Type;
    if (!r->specs_.emplace(type, std::move(s)).second) {
      logs::WithFields({"component", "skilldirective"})->Error(base::Sprintf("skilldirective: duplicate spec for %q", type));
      std::abort();
    }
  }
  return r;
}

std::shared_ptr<const Registry> DefaultRegistry() {
  return NewRegistry({ComponentSpec{.Type = std::string(CanvasEditType),
                                    .Validate = internal::validateCanvasEdit,
                                    .Finalize = internal::finalizeCanvasEdit}});
}

Bridge::Bridge(std::shared_ptr<const Registry> registry, BridgeOptions opts)
    : registry_(std::move(registry)), opts_(std::move(opts)) {}

std::shared_ptr<Bridge> NewBridge(std::shared_ptr<const Registry> registry, BridgeOptions opts) {
  if (!opts.Clock) opts.Clock = &base::RealClock();
  if (!opts.RunDuration) opts.RunDuration = runDurationMetric();
  if (!opts.StageDuration) opts.StageDuration = stageDurationMetric();
  return std::make_shared<Bridge>(std::move(registry), std::move(opts));
}

void Bridge::Emit(const Directive& d) {
  agui::ComponentStart start;
  std::pair<std::string, std::string> key;
  const ComponentSpec* spec = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return drop(d.Type, "run_closed");
    if (d.Type == "metric") return emitMetric(d);
    spec = registry_ ? registry_->Lookup(d.Type) : nullptr;
    if (!spec) return drop(d.Type, "unregistered_type");
    auto v = spec->Validate(d.Payload);
    if (!v) return drop(d.Type, "invalid_payload");
    key = {d.Type, v->Key};
    // Taken before the send, so that a second directive with the key sent meanwhile is dropped.
    if (!seen_.insert(key).second) return;
    start.Type = d.Type;
    start.ID = opts_.NewID ? opts_.NewID() : std::string();
    start.ParentID = opts_.ParentID;
    start.GroupID = opts_.GroupID;
    start.Payload = agui::RawJSON{std::move(v->Payload)};
  }
  // Sent unlocked: the send reaches the client, and its sink may call back into the bridge.
  const bool sent = opts_.Send && opts_.Send(start);
  std::lock_guard lock(mu_);
  if (!sent) {
    seen_.erase(key);
    return drop(d.Type, "send_failed");
  }
  open_.push_back(openComponent{.start = std::move(start), .spec = spec});
}

void Bridge::emitMetric(const Directive& d) {
  auto p = base::record::Decode<metricPayload>(d.Payload);
  if (!p) return drop(d.Type, "invalid_payload");
  auto skill = metricSkills().find(p->Skill);
  if (skill == metricSkills().end()) return drop(d.Type, "unregistered_skill");
  if (p->Kind == "end") {
    if (auto t = timers_.find(p->Skill); t != timers_.end()) end(p->Skill, t->second, p->TS);
    return;
  }
  if (p->Kind != "stage") return drop(d.Type, "invalid_payload");
  const auto& stages = skill->second;
  auto pos = std::find(stages.begin(), stages.end(), p->Stage);
  if (pos == stages.end()) return drop(d.Type, "unregistered_stage");
  enter(p->Skill, timers_[p->Skill], p->Stage, static_cast<int>(pos - stages.begin()) + 1, p->TS);
}

void Bridge::enter(const std::string& skill, skillTimer& t, const std::string& stage, int seq, int64_t ts) {
  if (t.ended || seq <= t.seq) return;
  if (!t.stage.empty()) {
    opts_.StageDuration->Collect(msToSeconds(ts - t.stageTS), {skill, t.stage});
  } else {
    t.startTS = ts;
    t.startedAt = opts_.Clock->Now();
    t.resumed = seq > 1;
  }
  t.stage = stage;
  t.seq = seq;
  t.stageTS = ts;
}

void Bridge::end(const std::string& skill, skillTimer& t, int64_t ts) {
  if (t.ended) return;
  t.ended = true;
  opts_.StageDuration->Collect(msToSeconds(ts - t.stageTS), {skill, t.stage});
  opts_.RunDuration->Collect(msToSeconds(ts - t.startTS), {skill, t.resumed ? "resumed" : "success"});
}

void Bridge::settle(const std::string& skill, skillTimer& t, const std::string& label) {
  if (t.ended) return;
  t.ended = true;
  const auto since = std::chrono::duration<double>(opts_.Clock->Now() - t.startedAt).count();
  opts_.RunDuration->Collect(since, {skill, label});
}

void Bridge::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void Bridge::SettleRun(RunTerminal rt) {
  std::lock_guard lock(mu_);
  const std::string label = internal::runResult(rt);
  for (auto& [skill, t] : timers_) settle(skill, t, label);
}

std::vector<agui::ComponentEnd> Bridge::FinalizeOpen(RunTerminal rt) {
  std::vector<openComponent> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(open_);
  }
  std::vector<agui::ComponentEnd> out;
  out.reserve(taken.size());
  for (const auto& o : taken) out.push_back(EndFor(o.start, *o.spec, rt));
  return out;
}

agui::ComponentEnd EndFor(const agui::ComponentStart& start, const ComponentSpec& spec, RunTerminal rt) {
  std::string payload;
  if (const auto* raw = std::get_if<agui::RawJSON>(&start.Payload)) {
    payload = raw->Bytes;
  } else if (const auto* text = std::get_if<std::string>(&start.Payload)) {
    payload = base::json::Quote(*text);
  }
  agui::ComponentEnd end;
  end.Type = start.Type;
  end.ID = start.ID;
  end.ParentID = start.ParentID;
  end.GroupID = start.GroupID;
  end.FullContent = agui::RawJSON{spec.Finalize(payload, rt)};
  return end;
}

void EmitPythonResult(const base::Context& ctx, nlohmann::json& result) {
  nlohmann::json* entry = base::json::FindMember(result, "directives");
  if (!entry) return;
  nlohmann::json value = std::move(*entry);
  result.erase(std::string("directives"));
  auto sink = adk::sandbox::shell::SinkFromContext(ctx);
  if (!sink) return;
  std::vector<pyDirective> list;
  if (base::record::UnmarshalValue(base::json::Marshal(value), list)) return;
  for (pyDirective& d : list) {
    if (!d.Type.empty()) sink->Emit(Directive{.Type = std::move(d.Type), .Payload = std::move(d.Payload)});
  }
}

}  // namespace adk::extagent::skilldirective
