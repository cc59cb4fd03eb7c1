// Run events on their way to the stored history: their stored and wire forms, the run's event
// group, and the barrier that makes a store write and its publication one step.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/history/records.h"
#include "quillo/core/processor/run_events.h"

namespace quillo::core::processor {

namespace {

using json = nlohmann::json;

base::Result<json> decodeObject(const std::string& body) {
  if (body.empty()) return json::object();
  auto j = base::json::Parse(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(base::New("payload must be a JSON object"));
  return j;
}

bool carriesID(std::string_view type) {
  return type == "run.start" || type == "run.end" || type == "force.stop";
}

bool hiddenEvent(const RunUIEvent& ev) { return history::IsSystemInjectRecord(ev.Type, ev.Body); }

// stampEventCreateTime gives an event without a create time the time t (user inputs carry none).
void stampEventCreateTime(RunUIEvent& ev, int64_t t) {
  if (t >= 1 && ev.CreateTime == 0 && ev.Type != "user.input") ev.CreateTime = t;
}

}  // namespace

base::Result<std::string> RunUIEvent::MarshalJSON() const { return Body.empty() ? std::string("{}") : Body; }

base::Result<RunUIEvent> RunUIEventFrom(const rer_over::ollmagent::agui::v3::Event& ev, int64_t createTime) {
  if (const auto* own = dynamic_cast<const RunUIEvent*>(&ev)) return *own;
  auto body = ev.MarshalJSON();
  if (!body) return std::unexpected(body.error());
  return RunUIEvent(ev.EventType(), *body, createTime);
}

base::Result<RunUIEvent> normalizeRunEvent(const std::string& runID, const RunUIEvent& ev) {
  if (runID.empty()) return std::unexpected(base::New("normalize run event: empty run ID"));
  if (ev.Empty()) return std::unexpected(base::New("normalize run event: nil event"));
  auto j = decodeObject(ev.Body);
  if (!j) return std::unexpected(base::Errorf("normalize run event %s: %w", ev.Type, j.error()));
  (*j)["run_id"] = runID;
  (*j)["group_id"] = runID;
  if (carriesID(ev.Type)) (*j)["id"] = runID;
  return RunUIEvent(ev.Type, base::json::Marshal(*j), ev.CreateTime);
}

base::Result<RunUIEvent> wireRunEventForClient(const std::string& runID, const RunUIEvent& ev) {
  if (ev.Type != "user.input") return ev;
  auto j = decodeObject(ev.Body);
  if (!j) return std::unexpected(base::Errorf("encode user input event: %w", j.error()));
  if (j->contains("AgentInput")) {
    json input = (*j)["AgentInput"];
    j->erase("AgentInput");
    if (!input.is_null()) (*j)["agent_input"] = std::move(input);
  }
  (*j)["group_id"] = runID;
  return RunUIEvent(ev.Type, base::json::Marshal(*j), ev.CreateTime);
}

// ---- run lifecycle

base::Error RunPipeline::beginRunGroup(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& runID) {
  auto s = store();
  if (!s) return {};
  return s->BeginGroup(ctx, sessionID, runID);
}

base::Error RunPipeline::abortRunGroup(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& runID) {
  auto s = store();
  if (!s) return base::New("session persistence is unavailable");
  return s->AbortGroup(ctx, sessionID, runID);
}

base::Result<RunUIEvent> RunPipeline::saveRunEvent(const std::string& sessionID, const std::string& runID,
                                                   const RunUIEvent& ev) {
  auto s = store();
  if (!s) return std::unexpected(base::New("session persistence is unavailable"));
  auto stored = normalizeRunEvent(runID, ev);
  if (!stored) return stored;
  if (auto err = s->AppendGroupEvent(base::Context::Background(), sessionID, runID, *stored))
    return std::unexpected(err);
  return stored;
}

base::Result<RunUIEvent> RunPipeline::commitRunGroup(const std::string& sessionID, const std::string& runID,
                                                     const RunUIEvent& ev) {
  auto s = store();
  if (!s) return std::unexpected(base::New("session persistence is unavailable"));
  auto stored = normalizeRunEvent(runID, ev);
  if (!stored) return stored;
  if (auto err = s->CommitGroup(base::Context::Background(), sessionID, runID, *stored))
    return std::unexpected(err);
  return stored;
}

namespace {

store::EventRecord recordOf(const std::string& groupID, const RunUIEvent& ev) {
  store::EventRecord rec;
  rec.EventType = ev.Type;
  rec.GroupID = groupID;
  rec.Data = ev.Body.empty() ? "{}" : ev.Body;
  rec.CreatedAt = ev.CreateTime;
  return rec;
}

class conversationRunEvents : public RunEventStore {
 public:
  explicit conversationRunEvents(std::shared_ptr<store::ConversationStore> s) : s_(std::move(s)) {}
  base::Error BeginGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override {
    return s_->BeginGroup(ctx, sessionID, groupID);
  }
  base::Error AppendGroupEvent(const base::Context& ctx, const std::string& sessionID,
                               const std::string& groupID, const RunUIEvent& stored) override {
    return s_->AppendEvent(ctx, sessionID, groupID, recordOf(groupID, stored));
  }
  base::Error CommitGroup(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                          const RunUIEvent& final) override {
    return s_->CommitGroup(ctx, sessionID, groupID, recordOf(groupID, final));
  }
  base::Error AbortGroup(const base::Context& ctx, const std::string& sessionID,
                         const std::string& groupID) override {
    return s_->AbortGroup(ctx, sessionID, groupID);
  }

 protected:
  std::shared_ptr<store::ConversationStore> s_;
};

class reportingRunEvents : public conversationRunEvents, public SyncExecutionReporter {
 public:
  reportingRunEvents(std::shared_ptr<store::ConversationStore> s, store::SyncExecutionReporter* r)
      : conversationRunEvents(std::move(s)), r_(r) {}
  base::Result<bool> ReportExecutionFinishedSync(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& runID,
                                                 const RunTerminalOutcome& o) override {
    return r_->ReportExecutionFinishedSync(ctx, sessionID, runID, o);
  }

 private:
  store::SyncExecutionReporter* r_;  // the same object as s_, kept alive by it
};

}  // namespace

std::shared_ptr<RunEventStore> RunEventStoreFor(std::shared_ptr<store::ConversationStore> s) {
  if (!s) return nullptr;
  if (auto* r = dynamic_cast<store::SyncExecutionReporter*>(s.get()))
    return std::make_shared<reportingRunEvents>(std::move(s), r);
  return std::make_shared<conversationRunEvents>(std::move(s));
}

// ---- barrier

RunPipeline::persisted RunPipeline::persistRunEventBarriered(const std::string& sessionID,
                                                             const std::string& runID, RunUIEvent ev,
                                                             bool commit, bool publish) {
  stampEventCreateTime(ev, nowMillis());
  return subs_.withLocalBarrier([&] {
    persisted out;
    auto stored = commit ? commitRunGroup(sessionID, runID, ev) : saveRunEvent(sessionID, runID, ev);
    if (stored) {
      out.stored = *stored;
    } else {
      out.err = stored.error();
    }
    if (publish) {
      auto wire = wireRunEventForClient(runID, stored ? *stored : ev);
      if (wire) {
        publishSubscriptionEventLocked(sessionID, runID, *wire);
      } else {
        out.err = base::Join(out.err, wire.error());
      }
    }
    return out;
  });
}

void RunPipeline::publishSubscriptionEventLocked(const std::string& sessionID, const std::string& runID,
                                                 const RunUIEvent& ev) {
  if (ev.Empty()) return;
  auto data = ev.MarshalJSON();
  if (!data) return;
  subs_.publishLocalLocked(sessionID, runID, ev.Type, *data, ev.CreateTime);
}

base::Error RunPipeline::persistAndNotify(const std::string& sessionID, const std::string& runID,
                                          const RunUIEvent& ev) {
  const bool hidden = hiddenEvent(ev);
  auto res = persistRunEventBarriered(sessionID, runID, ev, false, true);
  const auto ctx = base::Context::Background();
  if (res.err) {
    logOperationFailure(ctx, "run.event", "persist_event", "", sessionID, runID, res.err);
    if (hidden) {
      sendRunEventErrorWithHint(sessionID, runID, res.err, false);
      return res.err;
    }
    auto wire = wireRunEventForClient(runID, ev);
    if (!wire) {
      auto joined = base::Join(res.err, wire.error());
      sendRunEventErrorWithHint(sessionID, runID, joined, false);
      return joined;
    }
    if (auto sendErr = sendRunEventNotification(sessionID, runID, *wire)) {
      auto joined = base::Join(res.err, sendErr);
      sendRunEventErrorWithHint(sessionID, runID, joined, false);
      logOperationFailure(ctx, "run.event", "send_after_persist_failure", "", sessionID, runID, sendErr);
      return joined;
    }
    sendRunEventErrorWithHint(sessionID, runID, res.err, false);
    return res.err;
  }
  if (hidden) return {};
  auto wire = wireRunEventForClient(runID, *res.stored);
  if (!wire) {
    logOperationFailure(ctx, "run.event", "normalize_notification", "", sessionID, runID, wire.error());
    sendRunEventErrorWithHint(sessionID, runID, wire.error(), false);
    return wire.error();
  }
  if (auto err = sendRunEventNotification(sessionID, runID, *wire)) {
    logOperationFailure(ctx, "run.event", "send_notification", "", sessionID, runID, err);
    sendRunEventErrorWithHint(sessionID, runID, err, false);
    return err;
  }
  return {};
}

std::pair<std::vector<std::optional<RunUIEvent>>, base::Error> RunPipeline::stageTerminalGroup(
    const std::string& sessionID, const std::string& runID, const std::vector<RunUIEvent>& events) {
  std::vector<std::optional<RunUIEvent>> staged(events.size());
  std::vector<base::Error> errs;
  for (size_t i = 0; i < events.size(); ++i) {
    const bool last = i + 1 == events.size();
    auto res = persistRunEventBarriered(sessionID, runID, events[i], last, false);
    if (res.err) {
      errs.push_back(res.err);
      if (!last) staged[i] = events[i];
    } else {
      staged[i] = res.stored;
    }
  }
  return {std::move(staged), base::Join(std::move(errs))};
}

}  // namespace quillo::core::processor
