// How a run ended: the classification rules and the terminal resolution of the forwarder.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/core/runpipeline/forwarder_state.h"
#include "quillo/core/runpipeline/text_rules.h"
#include "quillo/core/store/store.h"
#include "adk/sandbox/errs/errs.h"
#include "base/utf8.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runpipeline {

namespace {

using json = nlohmann::json;
namespace dlog = rer_over::pkg::diagnosticlog;
namespace logs = rer_over::pkg::logs;

// cutUTF8 keeps at most limit bytes without splitting a character.
std::string cutUTF8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

json detailJSON(const TerminalErrorDetail& d) {
  json j = json::object();
  if (!d.Kind.empty()) j["kind"] = d.Kind;
  if (!d.Type.empty()) j["type"] = d.Type;
  if (!d.Code.empty()) j["code"] = d.Code;
  if (!d.Message.empty()) j["message"] = d.Message;
  if (!d.Chain.empty()) j["chain"] = d.Chain;
  if (!d.Stack.empty()) j["stack"] = d.Stack;
  return j;
}

// eventID is what the terminal resolution reads of a run event: its id (empty when the body has
// none, or none that is text).
struct eventID {
  std::string ID;
  static constexpr std::string_view kRecordName = "eventID";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
  }
};

std::string eventIDOf(const std::string& body) {
  eventID head;
  (void)base::record::Unmarshal(body, head);  // lenient: a member of another kind reads as empty
  return head.ID;
}

}  // namespace

std::string mapCancellationSource(std::string_view source) {
  if (source == "user") return "user_cancelled";
  if (source == "logout") return "logout";
  if (source == "shutdown") return "shutdown";
  return "";
}

bool cancellationDerivedErrorOnly(const base::Error& err) {
  if (!err) return true;
  auto members = err.Unwrap();
  // A joined error: every member must be cancellation-derived.
  if (members.size() > 1) {
    for (const auto& m : members)
      if (!cancellationDerivedErrorOnly(m)) return false;
    return true;
  }
  return base::Is(err, base::Canceled);
}

std::string truncateTerminal(std::string_view text, size_t limit) { return cutUTF8(text, limit); }

std::string safeTerminalError(const base::Error& err) {
  if (const auto* me = dynamic_cast<const rer_over::ollmagent::llm::Error*>(err.Value()))
    return dlog::SafeText(std::string(base::TrimSpace(me->Message)));
  return dlog::SafeError(err);
}

std::vector<std::string> terminalErrorChain(const base::Error& err) {
  constexpr size_t maxEntries = 16, entryLimit = 1024;
  std::vector<std::string> chain;
  chain.reserve(4);
  std::vector<const base::ErrorValue*> seen;
  // visit walks depth first; the error values are compared by identity.
  std::function<void(const base::Error&)> visit = [&](const base::Error& e) {
    if (!e || chain.size() >= maxEntries) return;
    if (std::find(seen.begin(), seen.end(), e.Value()) != seen.end()) return;
    seen.push_back(e.Value());
    chain.push_back(truncateTerminal(safeTerminalError(e), entryLimit));
    for (const auto& cause : e.Unwrap()) visit(cause);
  };
  visit(err);
  return chain;
}

TerminalErrorDetail buildTerminalErrorDetail(const base::Error& err, const std::string& stack) {
  TerminalErrorDetail d;
  if (!err) return d;
  d.Kind = cutUTF8(dlog::ErrorKind(err), 64);
  d.Type = cutUTF8(err.TypeName(), 256);
  d.Message = cutUTF8(dlog::SafeError(err), 2048);
  d.Stack = cutUTF8(dlog::SafeText(stack), 8192);
  if (const auto* me = base::As<rer_over::ollmagent::llm::Error>(err))
    d.Code = cutUTF8(dlog::truncate(me->Code, 128), 256);
  d.Chain = terminalErrorChain(err);
  while (!d.Chain.empty() && base::json::Marshal(detailJSON(d)).size() > 16384) d.Chain.pop_back();
  return d;
}

std::string classifyRunError(const base::Error& err, std::string_view reportMode) {
  if (base::Is(err, rer_over::ollmagent::agents::ErrMaxGenerationExceed)) return "max_generation";
  if (const auto* coded = base::As<adk::sandbox::errs::Error>(err);
      coded && coded->Code == adk::sandbox::errs::Code::MaxGenerationExceeded)
    return "max_generation";
  if (const auto* me = base::As<rer_over::ollmagent::llm::Error>(err)) {
    if (me->Code == "OutputInvalid") return "output_invalid";
    if (reportMode == "direct" && (me->Code == "NetworkError" || me->Code == "NetworkTimeout" ||
                                   me->Code == "NetworkError.External" || me->Code == "NetworkTimeout.External"))
      return "network_error";
    return "llm_error";
  }
  return "runtime_error";
}

RunTerminalOutcome classifyRunTerminalOutcome(const base::Error& err, bool hasTerminalEvent,
                                              bool awaitingInteraction, bool forceStopped,
                                              const std::string& errorStack, std::string_view cancelReason,
                                              std::string_view reportMode) {
  if (!cancelReason.empty() && cancellationDerivedErrorOnly(err))
    return {"failed", std::string(cancelReason), std::nullopt};
  if (err) return {"failed", classifyRunError(err, reportMode), buildTerminalErrorDetail(err, errorStack)};
  if (!forceStopped && hasTerminalEvent) {
    if (awaitingInteraction) return {"pending", "", std::nullopt};
    return {"completed", "completed", std::nullopt};
  }
  base::Error why = forceStopped ? base::New("run force-stopped without a recorded cancellation source")
                                 : base::New("run ended without a terminal event");
  return {"failed", "runtime_error", buildTerminalErrorDetail(why, errorStack)};
}

RunTerminal runTerminalOf(const RunTerminalOutcome& outcome) {
  if (outcome.Status == "pending") return RunTerminal::pending;
  if (outcome.Status == "completed") return RunTerminal::completed;
  if (outcome.TerminalReason == "user_cancelled") return RunTerminal::interrupted;
  return RunTerminal::failed;
}

bool shouldDiscardRunContext(const base::Error& err) {
  if (!err) return false;
  const std::string result = internal::errors::BusinessErrorDataFor(err).Result;
  for (std::string_view r :
       {"AuditFailed", "RepeatOutput", "OutputInvalid", "DailyQuotaExhausted", "PrivilegeExhaustedError"})
    if (result == r) return true;
  return false;
}

std::vector<RunUIEvent> synthesizeInterruptedComponentEnds(const std::string& runID,
                                                           const std::vector<openComponent>& open) {
  std::vector<RunUIEvent> out;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (isInteractionType(it->typ)) continue;
    json body = {{"type", it->typ}, {"id", it->id}, {"parent_id", it->parentID}, {"group_id", runID}};
    if (rer_over::ollmagent::agui::v3::ComponentKindOf(it->typ) == rer_over::ollmagent::agui::v3::ComponentKind::ToolCall)
      body["full_content"] = "This tool call is interrupted before it's finished.";
    out.emplace_back("component.end", base::json::Marshal(body));
  }
  return out;
}

namespace {

// answerComponent is what the answer accumulator reads of a component event.
struct answerComponent {
  std::string ID, Type, Delta, FullContent;
  static constexpr std::string_view kRecordName = "answerComponent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("delta", s.Delta);
    v("full_content", s.FullContent);
  }
};

}  // namespace

void AnswerAccumulator::Observe(const RunUIEvent& ev) {
  if (ev.Type != "component.start" && ev.Type != "component.content" && ev.Type != "component.end") return;
  // A body that is no object has no answer; a member of another kind reads as empty.
  const std::string_view body = ev.Body.empty() ? std::string_view("{}") : std::string_view(ev.Body);
  if (base::json::KindName(body) != "object" || base::json::Valid(body)) return;
  answerComponent j;
  (void)base::record::Unmarshal(body, j);  // lenient
  const std::string& id = j.ID;
  auto find = [&] {
    return std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == id; });
  };
  if (ev.Type == "component.start") {
    if (rer_over::ollmagent::agui::v3::ComponentKindOf(j.Type) != rer_over::ollmagent::agui::v3::ComponentKind::Text) return;
    if (auto it = find(); it != open_.end())
      it->second.clear();
    else
      open_.emplace_back(id, "");
    return;
  }
  auto it = find();
  if (it == open_.end()) return;
  if (ev.Type == "component.content") {
    it->second += j.Delta;
    return;
  }
  std::string text = it->second;
  if (!j.FullContent.empty()) text = j.FullContent;
  open_.erase(it);
  text = std::string(base::TrimSpace(text));
  if (!text.empty()) answers_.push_back(std::move(text));
}

std::string AnswerAccumulator::Text() const {
  std::string out;
  for (const auto& a : answers_) {
    if (!out.empty()) out += "\n";
    out += a;
  }
  // At most 32,000 characters (code points), line breaks included; a byte that is not valid
  // UTF-8 counts as one.
  size_t count = 0, i = 0;
  while (i < out.size() && count < 32000) {
    i += std::max<size_t>(1, base::utf8::DecodeRune(std::string_view(out).substr(i)).size);
    ++count;
  }
  return out.substr(0, i);
}

void logRunTerminalOutcome(const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                           const RunTerminalOutcome& o) {
  const bool info =
      o.TerminalReason == "logout" || o.TerminalReason == "shutdown" || o.TerminalReason == "user_cancelled";
  if (!info && o.Status != "failed") return;
  logs::KVs kvs{"component",
                std::string("run"),
                "operation",
                std::string("run.finalize"),
                "stage",
                std::string("classify_terminal"),
                "session_id",
                dlog::truncate(sessionID, 128),
                "run_id",
                dlog::truncate(runID, 128),
                "execution_status",
                o.Status,
                "terminal_reason",
                o.TerminalReason};
  if (o.ErrorDetail) {
    std::string chain;
    for (const auto& c : o.ErrorDetail->Chain) chain += (chain.empty() ? "" : " | ") + c;
    for (auto kv : {std::pair<const char*, std::string>{"error_kind", o.ErrorDetail->Kind},
                    {"error_type", o.ErrorDetail->Type},
                    {"terminal_error_code", o.ErrorDetail->Code},
                    {"err", o.ErrorDetail->Message},
                    {"error_chain", chain},
                    {"error_stack", o.ErrorDetail->Stack}}) {
      kvs.push_back(std::string(kv.first));
      kvs.push_back(kv.second);
    }
  }
  auto l = logs::WithContext(ctx)->WithFields(kvs);
  if (info) {
    l->Info(std::string("run terminal outcome classified"));
  } else {
    l->Warn(std::string("run terminal outcome classified"));
  }
}

// ---- the forwarder's terminal steps

void runForwarder::finalizeSteers(bool pending, int64_t after) {
  if (steersFinalized_) return;
  steersFinalized_ = true;
  const auto& control = pl_.Runs();
  if (!control) return;
  auto left = control->finalizeSteerInputs(sessionID_, runID_, pending);
  if (!left.empty())
    forwardErr_ =
        base::Join(forwardErr_, pl_.persistFailedSteers(out_, sessionID_, runID_, left, completed_, after));
}

bool runForwarder::runInputCompact() const { return runInput_ && runInput_->Input.Compact; }

void runForwarder::logRecommendationDecision(std::string_view reason) {
  logs::WithContext(ctx_)
      ->WithFields({"session_id", dlog::truncate(sessionID_, 128), "run_id", dlog::truncate(runID_, 128),
                    "reason", std::string(reason)})
      ->Info(std::string("recommendation decision"));
}

void runForwarder::settleSkillComponents(RunTerminal rt) {
  if (skillSlot_) {
    if (auto bridge = skillSlot_->Load()) bridge->SettleRun(rt);
  }
  const auto* skills = pl_.SkillDirectives();
  if (!skills) return;
  const std::vector<openComponent> open = open_;
  for (const auto& c : open) {
    const auto* spec = skills->Lookup(c.typ);
    if (!spec) continue;
    rer_over::ollmagent::agui::v3::ComponentStart start;
    start.Type = c.typ;
    start.ID = c.id;
    start.ParentID = c.parentID;
    start.GroupID = runID_;
    if (!c.payload.empty()) start.Payload = rer_over::ollmagent::agui::v3::RawJSON{c.payload};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            pl_.Clock().Now().time_since_epoch()).count();
    auto end = sessions::RunUIEventFrom(adk::extagent::skilldirective::EndFor(start, *spec, rt), now);
    base::Error err = end ? pl_.persistAndNotify(out_, sessionID_, runID_, *end) : end.error();
    if (err) {
      logOperationFailure(out_, "run.event", "synthesize_skill_component_end", "", sessionID_,
                          runID_, err);
      forwardErr_ = base::Join(forwardErr_, err);
    }
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->id == c.id) {
        open_.erase(std::next(it).base());
        break;
      }
    }
  }
}

void runForwarder::resolveTerminal() {
  const base::Context& bg = out_;
  auto failureStop = [&] {
    json body = {{"id", runID_}, {"group_id", runID_}, {"reason", "internal_failure"}};
    return RunUIEvent("force.stop", base::json::Marshal(body));
  };
  // 1. missing terminal
  if (terminal_.empty()) {
    if (!runErr_ && !ctx_.Err()) {
      runErr_ = base::New("run event stream closed without a terminal event");
      forwardErr_ = base::Join(forwardErr_, runErr_);
    }
    if (ctx_.Err() || !shouldDiscardRunContext(runErr_)) {
      terminal_.push_back(failureStop());
      forceStopped_ = true;
    }
  }
  // 2. cancel reason from the context
  if (cancelReason_.empty()) cancelReason_ = mapCancellationSource(runCancelSourceFromContext(ctx_));
  // 3. skill settlement
  settleSkillComponents(runTerminalOf(classifyRunTerminalOutcome(base::Join(runErr_, ctx_.Err()), true,
                                                                 awaitingInteraction_, forceStopped_ || ctx_.Err(),
                                                                 "", cancelReason_, "")));
  auto cancelOnly = [&] {
    return !cancelReason_.empty() && runErr_ && cancellationDerivedErrorOnly(runErr_);
  };
  const bool discard = shouldDiscardRunContext(runErr_);
  // 5. discarded context
  if (runErr_ && !ctx_.Err() && cancelReason_.empty() && discard) {
    for (auto& ev : terminal_) delivery_.push_back(ev);
    terminal_.clear();
  }
  // 6. run end present
  if (!terminal_.empty()) {
    bool has = false;
    for (const auto& ev : terminal_)
      if (ev.Type == "run.end" && eventIDOf(ev.Body) == runID_) has = true;
    if (!has) terminal_.insert(terminal_.begin(), idOnlyRunEnd(runID_));
  }
  // 7. failure stop for errors
  if (runErr_ && !cancelOnly() && !forceStopped_ && !discard) {
    terminal_.push_back(failureStop());
    forceStopped_ = true;
  }
  const bool hadTerminal = !terminal_.empty();
  // 8. interrupted components
  if (hadTerminal && !open_.empty()) {
    for (const auto& end : synthesizeInterruptedComponentEnds(runID_, open_)) {
      if (auto err = pl_.persistAndNotify(out_, sessionID_, runID_, end)) {
        logOperationFailure(bg, "run.event", "synthesize_component_end", "", sessionID_, runID_, err);
        forwardErr_ = base::Join(forwardErr_, err);
      }
    }
  }
  // 9. recommendation decision
  base::Error recommendErr;
  {
    auto both = base::Join(runErr_, forwardErr_);
    auto pre = classifyRunTerminalOutcome(both, hadTerminal, awaitingInteraction_, forceStopped_, "",
                                          cancelReason_, "");
    const bool compact = runInputCompact();
    auto client = pl_.recommendationClient();
    if (pre.Status == "completed" && !ctx_.Err() && !compact && client) {
      std::string answer = answers_.Text();
      if (!answer.empty()) {
        recommendErr = pl_.appendRecommendations(ctx_, sessionID_, runID_, answer, runInput_);
      } else {
        logRecommendationDecision("no_answer");
      }
    } else if (cancellationDerivedErrorOnly(both)) {
      if (ctx_.Err() || !cancelReason_.empty()) {
        logRecommendationDecision("canceled");
      } else if (forceStopped_) {
        logRecommendationDecision("force_stopped");
      } else if (awaitingInteraction_) {
        logRecommendationDecision("pending_interaction");
      } else if (compact) {
        logRecommendationDecision("manual_compact");
      } else {
        logRecommendationDecision(client ? "failed" : "service_unavailable");
      }
    } else {
      logRecommendationDecision("failed");
    }
  }
  // 10. terminal group
  if (hadTerminal) {
    if (!runErr_ && forwardErr_ && cancelReason_.empty()) runErr_ = forwardErr_;
    const bool nowCancelOnly = cancelOnly();
    outcome_ = classifyRunTerminalOutcome(runErr_, true, awaitingInteraction_, forceStopped_, errorStack_,
                                          cancelReason_, ReportModeFromContext(ctx_));
    pending_ = outcome_.Status == "pending" && !forwardErr_;
    completed_ = outcome_.Status == "completed" && !forwardErr_;
    // The terminal events take their times before the steers the run could not use are stored
    // (ahead of the group's commit): a session reads its events in the order of their times, and
    // those steers' failures follow the run's end and its stop, even within one millisecond.
    int64_t terminalTime = 0;
    const int64_t now = base::UnixMilli(pl_.Clock().Now());
    for (auto& ev : terminal_) {
      if (ev.CreateTime == 0 && ev.Type != "user.input") ev.CreateTime = now;
      terminalTime = std::max(terminalTime, ev.CreateTime);
    }
    finalizeSteers(pending_, terminalTime);
    logRunTerminalOutcome(ctx_, sessionID_, runID_, outcome_);
    if (runErr_ && !cancellationDerivedErrorOnly(runErr_)) {
      const std::string code = internal::errors::BusinessErrorDataFor(runErr_).Result;
      for (auto& ev : terminal_) {
        if (ev.Type != "force.stop") continue;
        json j = base::json::Parse(ev.Body.empty() ? "{}" : ev.Body).value_or(json());
        if (!j.is_object()) continue;
        j["error_code"] = code;
        ev.Body = base::json::Marshal(j);
      }
    }
    auto [staged, stageErr] = pl_.Recorder().StageTerminalGroup(out_, sessionID_, runID_, terminal_);
    forwardErr_ = base::Join(forwardErr_, stageErr);
    delivery_ = std::move(staged);
    // A group no longer open (its session deleted meanwhile, its group aborted) has no history to
    // keep: that is the run's interruption, not a refused write.
    if (stageErr && !base::Is(stageErr, store::ErrGroupNotActive)) {
      // What the store refused of the run's end is not in its history: the client is told so
      // after the run.end, in the storage fault's own words, and the run's subscribers see it fail.
      historyErr_ = internal::errors::HistoryNotWritten(stageErr);
      logOperationFailure(bg, "run.event", "stage_terminal_group", "", sessionID_, runID_, historyErr_);
    }
    // A memory-import session is handed to the memory pipeline once its run completed.
    if (auto session = pl_.Sessions().Get(sessionID_)) {
      pl_.Memory().FinishImport(ctx_, session->get(), sessionID_, pl_.store(), !runErr_ && !forwardErr_,
                                outcome_.Status, runInput_);
    }
    if (nowCancelOnly) {
      subscriptionEndReason_ = "interrupted";
      pl_.reportTerminalAsync(out_, sessionID_, runID_, outcome_);
    } else if (runErr_) {
      if (outcome_.Status == "failed")
        noChargeHint_ = pl_.reportTerminalForErrorHint(ctx_, sessionID_, runID_, outcome_);
      hintErr_ = runErr_;
    } else {
      subscriptionEndReason_ = historyErr_ ? "failed" : forceStopped_ ? "interrupted" : "completed";
      pl_.reportTerminalAsync(out_, sessionID_, runID_, outcome_);
    }
  }
  forwardErr_ = base::Join(forwardErr_, recommendErr);
  // 12. error without a terminal group
  if (runErr_ && !cancelOnly() && !hadTerminal) {
    auto o = classifyRunTerminalOutcome(runErr_, false, awaitingInteraction_, false, errorStack_, "",
                                        ReportModeFromContext(ctx_));
    logRunTerminalOutcome(ctx_, sessionID_, runID_, o);
    if (o.Status == "failed") noChargeHint_ = pl_.reportTerminalForErrorHint(ctx_, sessionID_, runID_, o);
    hintErr_ = runErr_;
  }
}

}  // namespace quillo::core::runpipeline
