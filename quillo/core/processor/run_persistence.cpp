// Run events on their way to the stored history: their stored and wire forms, the run's event
// group, and the hub's barrier step around a store write and its publication.
#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/history/records.h"
#include "quillo/core/processor/run_events.h"
#include "quillo/core/sessions/registry.h"

namespace quillo::core::processor {

namespace {

bool hiddenEvent(const RunUIEvent& ev) { return history::IsSystemInjectRecord(ev.Type, ev.Body); }

// stampEventCreateTime gives an event without a create time the time t (user inputs carry none).
void stampEventCreateTime(RunUIEvent& ev, int64_t t) {
  if (t >= 1 && ev.CreateTime == 0 && ev.Type != "user.input") ev.CreateTime = t;
}

}  // namespace

// ---- run lifecycle: the run's event group, written through the session's persistence cursor

base::Error RunPipeline::beginRunGroup(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& runID) {
  auto s = store();
  return p_.RuntimeSessionRegistry()->BeginRunGroup(ctx, s.get(), sessionID, runID);
}

base::Error RunPipeline::abortRunGroup(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& runID) {
  auto s = store();
  return p_.RuntimeSessionRegistry()->AbortRunGroup(ctx, s.get(), sessionID, runID);
}

base::Result<RunUIEvent> RunPipeline::saveRunEvent(const std::string& sessionID, const std::string& runID,
                                                   const RunUIEvent& ev) {
  auto s = store();
  return p_.RuntimeSessionRegistry()->SaveRunEvent(s.get(), sessionID, runID, ev);
}

base::Result<RunUIEvent> RunPipeline::commitRunGroup(const std::string& sessionID, const std::string& runID,
                                                     const RunUIEvent& ev) {
  auto s = store();
  return p_.RuntimeSessionRegistry()->CommitRunGroup(s.get(), sessionID, runID, ev);
}

// ---- barrier

RunPipeline::persisted RunPipeline::persistRunEventBarriered(const std::string& sessionID,
                                                             const std::string& runID, RunUIEvent ev,
                                                             bool commit, bool publish) {
  stampEventCreateTime(ev, nowMillis());
  // The write is one step of the hub's barrier: a subscriber's snapshot of the run waits for it,
  // and the hub's lock is not held while the store writes.
  auto write = subs_.BeginLocalWrite(sessionID, runID);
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
      if (!wire->Empty()) {
        if (auto data = wire->MarshalJSON()) write.Publish(wire->Type, *data, wire->CreateTime);
      }
    } else {
      out.err = base::Join(out.err, wire.error());
    }
  }
  return out;
}

void RunPipeline::publishSubscriptionEvent(const std::string& sessionID, const std::string& runID,
                                           const RunUIEvent& ev) {
  if (ev.Empty()) return;
  auto data = ev.MarshalJSON();
  if (!data) return;
  subs_.publishLocal(sessionID, runID, ev.Type, *data, ev.CreateTime);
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
