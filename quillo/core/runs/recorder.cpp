#include "quillo/core/runs/recorder.h"

#include <algorithm>

#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {

const base::Error errNoPersistence = base::New("session persistence is unavailable");

// stampEventCreateTime gives an event without a create time the time t (user inputs carry none).
void stampEventCreateTime(sessions::RunUIEvent& ev, int64_t t) {
  if (t >= 1 && ev.CreateTime == 0 && ev.Type != "user.input") ev.CreateTime = t;
}

}  // namespace

RunRecorder::RunRecorder(std::shared_ptr<sessions::RuntimeSessionRegistry> registry, StoreOwner storeOwner,
                         const base::Clock* clock, const base::Context& lifetime)
    : registry_(std::move(registry)),
      storeOwner_(std::move(storeOwner)),
      clock_(clock ? *clock : base::RealClock()),
      hub_(lifetime) {
  hub_.SetUserInputWireForm(sessions::wireUserInputEvent);
}

std::shared_ptr<store::ConversationStore> RunRecorder::ConversationStore() const {
  return storeOwner_ ? storeOwner_() : nullptr;
}

base::Error RunRecorder::BeginRunGroup(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& groupID) {
  if (!registry_) return errNoPersistence;
  auto st = ConversationStore();
  if (!st) return {};
  return registry_->BeginRunGroup(ctx, st.get(), sessionID, groupID);
}

base::Error RunRecorder::AbortRunGroup(const base::Context& ctx, const std::string& sessionID,
                                       const std::string& groupID) {
  if (!registry_) return errNoPersistence;
  auto st = ConversationStore();
  if (!st) return {};
  return registry_->AbortRunGroup(ctx, st.get(), sessionID, groupID);
}

base::Result<sessions::RunUIEvent> RunRecorder::SaveRunEvent(const base::Context& ctx, const std::string& sessionID,
                                                             const std::string& groupID,
                                                             const sessions::RunUIEvent& ev) {
  if (!registry_) return std::unexpected(errNoPersistence);
  auto st = ConversationStore();
  return registry_->SaveRunEvent(ctx, st.get(), sessionID, groupID, ev);
}

base::Result<sessions::RunUIEvent> RunRecorder::SaveRunEventAt(const base::Context& ctx,
                                                               const std::string& sessionID,
                                                               const std::string& groupID,
                                                               const sessions::RunUIEvent& ev,
                                                               int64_t createTimeMillis) {
  if (!registry_) return std::unexpected(errNoPersistence);
  auto st = ConversationStore();
  return registry_->SaveRunEventAt(ctx, st.get(), sessionID, groupID, ev, base::FromUnixMilli(createTimeMillis));
}

base::Result<sessions::RunUIEvent> RunRecorder::CommitRunGroup(const base::Context& ctx,
                                                               const std::string& sessionID,
                                                               const std::string& groupID,
                                                               const sessions::RunUIEvent& terminal) {
  if (!registry_) return std::unexpected(errNoPersistence);
  auto st = ConversationStore();
  return registry_->CommitRunGroup(ctx, st.get(), sessionID, groupID, terminal);
}

RunRecorder::StoredEvent RunRecorder::StoreRunEvent(const base::Context& ctx, const std::string& sessionID,
                                                    const std::string& runID, sessions::RunUIEvent ev, bool commit,
                                                    bool publish) {
  stampEventCreateTime(ev, base::UnixMilli(clock_.Now()));
  // A subscriber's snapshot of the run waits for the write.
  auto write = hub_.BeginLocalWrite(sessionID, runID);
  StoredEvent out;
  auto stored = commit ? CommitRunGroup(ctx, sessionID, runID, ev) : SaveRunEvent(ctx, sessionID, runID, ev);
  if (stored) {
    out.Stored = *stored;
  } else {
    out.Err = stored.error();
  }
  if (publish) {
    auto wire = sessions::wireRunEventForClient(runID, stored ? *stored : ev);
    if (!wire) {
      out.Err = base::Join(out.Err, wire.error());
    } else if (!wire->Empty()) {
      if (auto data = wire->MarshalJSON()) write.Publish(wire->Type, *data, wire->CreateTime);
    }
  }
  return out;
}

std::pair<std::vector<std::optional<sessions::RunUIEvent>>, base::Error> RunRecorder::StageTerminalGroup(
    const base::Context& ctx, const std::string& sessionID, const std::string& runID,
    const std::vector<sessions::RunUIEvent>& events) {
  std::vector<std::optional<sessions::RunUIEvent>> staged(events.size());
  std::vector<base::Error> errs;
  // A group is read back in the order of its events' times (then of their ids), as the history's
  // merge with the cloud reads it: no event of the terminal group takes an earlier time than the one
  // staged before it, so that it reads as it was staged (the run.end put in front of the engine's
  // force.stop, which carries the earlier time at which it was made).
  int64_t floor = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const bool last = i + 1 == events.size();
    sessions::RunUIEvent ev = events[i];
    stampEventCreateTime(ev, base::UnixMilli(clock_.Now()));
    if (ev.CreateTime != 0) {
      ev.CreateTime = std::max(ev.CreateTime, floor);
      floor = ev.CreateTime;
    }
    auto res = StoreRunEvent(ctx, sessionID, runID, ev, last, false);
    if (res.Err) {
      if (last) {
        // The group is not committed: the run is not in the history, which its caller must say.
        rer_over::pkg::logs::WithFields({"session_id", sessionID, "run_id", runID})
            ->WithError(res.Err)
            ->Warn("run terminal group not committed");
        errs.push_back(base::Errorf("commit run group %s: %w", runID, res.Err));
      } else {
        errs.push_back(res.Err);
        staged[i] = events[i];
      }
    } else {
      staged[i] = res.Stored;
    }
  }
  return {std::move(staged), base::Join(std::move(errs))};
}

base::Error RunRecorder::PersistRunGroup(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& groupID, const sessions::RunUIEvent* terminal,
                                         std::vector<sessions::RunUIEvent> events) {
  auto st = ConversationStore();
  if (!st) return {};
  if (!registry_) return errNoPersistence;
  if (!terminal || terminal->Empty()) return base::New("run group terminal event is required");
  if (auto err = registry_->BeginRunGroup(ctx, st.get(), sessionID, groupID))
    return base::Errorf("begin run group: %w", err);
  auto abort = [&](base::Error err) {
    if (auto aerr = registry_->AbortRunGroup(base::WithoutCancel(ctx), st.get(), sessionID, groupID))
      rer_over::pkg::logs::Errorf("[run] abort run group after persistence failure failed: %v", aerr);
    return err;
  };
  const int64_t now = base::UnixMilli(clock_.Now());
  for (auto& ev : events) {
    // Every event of the group gets the one time; the user's input, which carries none, through
    // the record's time.
    base::Result<sessions::RunUIEvent> saved;
    if (ev.CreateTime == 0) {
      if (ev.Type != "user.input") ev.CreateTime = now;
      saved = registry_->SaveRunEventAt(ctx, st.get(), sessionID, groupID, ev, base::FromUnixMilli(now));
    } else {
      saved = registry_->SaveRunEvent(ctx, st.get(), sessionID, groupID, ev);
    }
    if (!saved) return abort(base::Errorf("persist run event: %w", saved.error()));
  }
  sessions::RunUIEvent last = *terminal;
  if (last.CreateTime == 0) last.CreateTime = now;
  if (auto committed = registry_->CommitRunGroup(ctx, st.get(), sessionID, groupID, last); !committed)
    return abort(base::Errorf("commit run group: %w", committed.error()));
  return {};
}

}  // namespace quillo::core::runs
