// What the syncer's tests share: a chunk client that records its calls and answers from a script,
// a source over a real local store that fails chosen steps, a recorder of counters, and a harness
// that owns them with a syncer whose timers the test fires by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "quillo/core/store/rollout/rollout_testing.h"
#include "quillo/core/store/rolloutsync/syncer.h"
#include "rer-over/qvoclients/errors/errors.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace quillo::core::store::rolloutsync::synctest {

// BackendError is a coded answer of the backend with the given business status.
inline base::Error BackendError(const std::string& status) {
  return rer_over::qvoclients::errors::NewError(
      rer_over::qvoclients::errors::Error(base::New(status), "200", status, status));
}

// Events is a log of lines that tests wait on.
class Events {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // WaitCount waits until n lines are in; false when the bound passes first.
  bool WaitCount(size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::kWaitBound, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// FakeChunkClient records "upload s g", "drop s g" and "dropfile s g"; each call takes the next
// scripted answer of its kind (none left: success). With block set, an upload waits for its
// context to end and returns its error.
class FakeChunkClient : public ChunkClient {
 public:
  Events calls;
  std::function<void()> onUpload;  // runs inside each upload, before its answer

  void ScriptUpload(std::vector<base::Error> errs) { script(uploads_, std::move(errs)); }
  void ScriptDrop(std::vector<base::Error> errs) { script(drops_, std::move(errs)); }
  void ScriptFileDrop(std::vector<base::Error> errs) { script(fileDrops_, std::move(errs)); }
  void BlockUploads(bool block) {
    std::lock_guard lk(mu_);
    block_ = block;
  }
  std::vector<std::vector<MessageItem>> Uploaded() const {
    std::lock_guard lk(mu_);
    return uploaded_;
  }

  base::Error DropFileMessagesByGroupID(const base::Context&, const std::string& s,
                                        const std::string& g) override {
    calls.Add("dropfile " + s + " " + g);
    return next(fileDrops_);
  }
  base::Error DropMessagesByGroupID(const base::Context&, const std::string& s,
                                    const std::string& g) override {
    calls.Add("drop " + s + " " + g);
    return next(drops_);
  }
  base::Result<bool> UploadGroupToChunk(const base::Context& ctx, const std::string& s, const std::string& g,
                                        const std::vector<MessageItem>& messages) override {
    bool block = false;
    {
      std::lock_guard lk(mu_);
      block = block_;
    }
    calls.Add("upload " + s + " " + g);
    if (block) {
      ctx.Done().Wait();
      return std::unexpected(ctx.Err());
    }
    if (onUpload) onUpload();
    base::Error err = next(uploads_);
    if (err) return std::unexpected(err);
    std::lock_guard lk(mu_);
    uploaded_.push_back(messages);
    return false;
  }

 private:
  void script(std::deque<base::Error>& q, std::vector<base::Error> errs) {
    std::lock_guard lk(mu_);
    q.assign(errs.begin(), errs.end());
  }
  base::Error next(std::deque<base::Error>& q) {
    std::lock_guard lk(mu_);
    if (q.empty()) return {};
    base::Error err = q.front();
    q.pop_front();
    return err;
  }

  mutable std::mutex mu_;
  bool block_ = false;
  std::deque<base::Error> uploads_, drops_, fileDrops_;
  std::vector<std::vector<MessageItem>> uploaded_;
};

// FaultySource passes every call to the real store; a step named in failing ("StoreSyncState",
// "LoadSyncState", "GroupIDs", "TombstonedGroups", "GetByGroup", "SessionIDs") fails with EIO.
class FaultySource : public rollout::SyncSource, public rollout::GroupIDReleaser {
 public:
  explicit FaultySource(rollout::LocalRolloutStore* store) : store_(store) {}
  rollout::GroupIDReleaser* Releaser() override { return this; }

  void Fail(const std::string& step, bool on) {
    std::lock_guard lk(mu_);
    if (on)
      failing_.push_back(step);
    else
      std::erase(failing_, step);
  }

  base::Result<std::vector<rollout::ItemPtr>> GetByGroup(const base::Context& ctx, const std::string& s,
                                                         int64_t g) override {
    if (auto err = fault("GetByGroup")) return std::unexpected(err);
    return store_->GetByGroup(ctx, s, g);
  }
  base::Result<std::vector<int64_t>> GroupIDs(const base::Context& ctx, const std::string& s) override {
    if (auto err = fault("GroupIDs")) return std::unexpected(err);
    return store_->GroupIDs(ctx, s);
  }
  base::Result<std::string> LoadSyncState(const base::Context& ctx, const std::string& s) override {
    if (auto err = fault("LoadSyncState")) return std::unexpected(err);
    return store_->LoadSyncState(ctx, s);
  }
  base::Result<std::vector<std::string>> SessionIDs(const base::Context& ctx) override {
    if (auto err = fault("SessionIDs")) return std::unexpected(err);
    return store_->SessionIDs(ctx);
  }
  base::Error StoreSyncState(const base::Context& ctx, const std::string& s,
                             std::string_view state) override {
    if (auto err = fault("StoreSyncState")) return err;
    {
      std::lock_guard lk(mu_);
      stored_.push_back(s + " " + std::string(state));
    }
    return store_->StoreSyncState(ctx, s, state);
  }
  // Stored is "<session> <slot>" of every sync slot stored so far, in order.
  std::vector<std::string> Stored() {
    std::lock_guard lk(mu_);
    return stored_;
  }
  base::Result<rollout::TombstoneSet> TombstonedGroups(const base::Context& ctx,
                                                       const std::string& s) override {
    if (auto err = fault("TombstonedGroups")) return std::unexpected(err);
    return store_->TombstonedGroups(ctx, s);
  }
  void ReleaseGroupIDs(const std::string& s) override { store_->Releaser()->ReleaseGroupIDs(s); }

 private:
  base::Error fault(const std::string& step) {
    std::lock_guard lk(mu_);
    if (std::find(failing_.begin(), failing_.end(), step) == failing_.end()) return {};
    return base::Wrap(step + ": input/output error", {base::Errno(EIO)});
  }

  rollout::LocalRolloutStore* store_;
  std::mutex mu_;
  std::vector<std::string> failing_;
  std::vector<std::string> stored_;
};

// CountingRecorder keeps "name operation reason" for every counter added.
class CountingRecorder : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double, const std::vector<std::string>& labels) override {
    std::string line(name);
    for (const auto& l : labels) line += " " + l;
    std::lock_guard lk(mu_);
    counters_.push_back(line);
  }
  void ObserveHistogram(std::string_view, double, const std::vector<std::string>&) override {}
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
  std::vector<std::string> Counters() const {
    std::lock_guard lk(mu_);
    return counters_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> counters_;
};

// Harness: a local store over a temporary directory, the faulty source over it, the fake client
// and a syncer whose timers are kept for the test to fire. Jitter draws jitterR (0 by default).
// With OverTheStore the syncer reads the local store itself, with nothing between them.
struct OverTheStore {};
class Harness {
 public:
  testsupport::TempDir dir{"rolloutsync-"};
  std::unique_ptr<rollout::LocalRolloutStore> store = rollout::testing::OpenStore(dir.path());
  FaultySource source{store.get()};
  std::shared_ptr<FakeChunkClient> client = std::make_shared<FakeChunkClient>();
  CountingRecorder recorder;
  base::FakeClock clock;
  double jitterR = 0;
  std::unique_ptr<Syncer> syncer;

  explicit Harness(OverTheStore, Options opts = {}) : Harness(std::move(opts), true) {}
  explicit Harness(Options opts = {}, bool overTheStore = false) {
    opts.Now = [this] { return clock.Now(); };
    opts.AfterFunc = [this](base::Duration d, std::function<void()> fn) {
      std::lock_guard lk(timersMu_);
      timers_.push_back({d, std::move(fn)});
      timersCv_.notify_all();
    };
    opts.JitterRand = [this] { return jitterR; };
    rollout::SyncSource* src = overTheStore ? static_cast<rollout::SyncSource*>(store.get()) : &source;
    syncer = NewSyncer(src, client, std::move(opts));
    syncer->SetTelemetryRecorder(&recorder);
  }
  ~Harness() { (void)syncer->Close(); }  // Close never fails

  base::Context Ctx() const { return base::Context::Background(); }

  // Commit appends one item per id to the session's group.
  void Commit(const std::string& s, int64_t group, std::vector<int64_t> ids) {
    std::vector<rollout::RolloutItem> items;
    for (int64_t id : ids) items.push_back(rollout::testing::Item(id, s, group));
    ASSERT_OK(store->Append(Ctx(), items));
  }

  std::string SyncSlot(const std::string& s) {
    auto got = store->LoadSyncState(Ctx(), s);
    EXPECT_OK(got);
    return got.value_or("");
  }

  // WaitTimers waits until n timers were armed and returns their delays in order.
  std::vector<base::Duration> WaitTimers(size_t n) {
    std::unique_lock lk(timersMu_);
    EXPECT_TRUE(timersCv_.wait_for(lk, testsupport::kWaitBound, [&] { return timers_.size() >= n; }))
        << "timers armed: " << timers_.size() << ", want " << n;
    std::vector<base::Duration> out;
    for (const auto& t : timers_) out.push_back(t.delay);
    return out;
  }
  size_t TimerCount() {
    std::lock_guard lk(timersMu_);
    return timers_.size();
  }
  // Fire runs the i-th armed timer's callback on the test's thread.
  void Fire(size_t i) {
    std::function<void()> fn;
    {
      std::lock_guard lk(timersMu_);
      ASSERT_LT(i, timers_.size());
      fn = timers_[i].fn;
    }
    fn();
  }

 private:
  struct armed {
    base::Duration delay;
    std::function<void()> fn;
  };
  std::mutex timersMu_;
  std::condition_variable timersCv_;
  std::vector<armed> timers_;
};

}  // namespace quillo::core::store::rolloutsync::synctest
