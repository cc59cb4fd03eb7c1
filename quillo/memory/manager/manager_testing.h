// What the job manager's tests share: a scripted pipeline runner, settings that a test changes, a
// recorder that keeps its samples, a job store that can refuse single operations, and a fixture
// with a real memory database on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "quillo/memory/manager/manager.h"
#include "quillo/memory/source/source.h"
#include "quillo/memory/store.h"
#include "quillo/memory/store_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::memory::manager::testing {

using memory::testing::At;
using memory::testing::Ctx;
using memory::testing::kT0;

// Settings with memory generation on and everything else at its default.
inline Settings On() {
  Settings s;
  s.GenerateMemories = true;
  return s;
}

class FakeSettings : public SettingsProvider {
 public:
  base::Result<Settings> MemorySettings(const base::Context& ctx) override {
    ++calls;
    if (Hold) Hold();
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    std::lock_guard g(mu);
    if (err) return std::unexpected(err);
    return settings;
  }
  void Set(Settings s) {
    std::lock_guard g(mu);
    settings = s;
  }
  std::mutex mu;
  Settings settings = On();
  base::Error err;
  std::function<void()> Hold;  // runs at every read, before the answer
  std::atomic<int> calls{0};
};

// Recorded is what a RecordingRecorder kept: "counter name labels..." lines.
class RecordingRecorder : public core::telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) override {
    add(base::Sprintf("counter %s %v", name, static_cast<int64_t>(value)), labels);
  }
  void ObserveHistogram(std::string_view name, double, const std::vector<std::string>& labels) override {
    add(base::Sprintf("histogram %s", name), labels);
  }
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  void add(std::string line, const std::vector<std::string>& labels) {
    for (const auto& l : labels) line += " " + l;
    std::lock_guard g(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// ScriptedRunner answers from its tables; Sample and Consolidate are the scripted phases.
class ScriptedRunner : public PipelineRunner {
 public:
  base::Result<std::vector<memory::SourceSession>> ListCandidates(const base::Context&,
                                                          const CandidateFilter& f) override {
    std::lock_guard g(mu);
    lastFilter = f;
    return candidates;
  }
  base::Result<std::string> MaxMessageID(const base::Context&, const std::string& id) override {
    std::lock_guard g(mu);
    if (watermarkErr) return std::unexpected(watermarkErr);
    auto it = watermarks.find(id);
    return it == watermarks.end() ? std::string() : it->second;
  }
  base::Result<std::optional<memory::SourceSession>> SourceSession(const base::Context&,
                                                           const std::string& id) override {
    std::lock_guard g(mu);
    for (const auto& c : candidates) {
      if (c.SessionID == id) return c;
    }
    for (const auto& c : others) {
      if (c.SessionID == id) return c;
    }
    return std::nullopt;
  }
  base::Result<std::optional<phase1::Phase1Output>> SampleStage1(const base::Context& ctx,
                                                                 const memory::SourceSession& s,
                                                                 const std::string& watermark) override {
    ++samples;
    if (Sample) return Sample(ctx, s, watermark);
    return phase1::Phase1Output{.RolloutSummary = "summary of " + s.SessionID, .RolloutSlug = "slug"};
  }
  base::Result<bool> MemoryEnabled(const base::Context&) override { return enabled; }
  base::Error ConfirmConsolidationBaseline(const base::Context&, const Phase2Result&) override {
    ++confirms;
    return {};
  }
  Phase2Result RunConsolidateAndPublish(const base::Context& ctx, const Phase2Options& opts,
                                        const CommitFunc& commit) override {
    ++consolidations;
    if (Consolidate) return Consolidate(ctx, opts, commit);
    return Phase2Result{.Error = base::New("memory consolidation: unavailable")};
  }
  void SetWatermark(const std::string& id, const std::string& wm) {
    std::lock_guard g(mu);
    watermarks[id] = wm;
  }

  std::mutex mu;
  std::vector<memory::SourceSession> candidates;
  std::vector<memory::SourceSession> others;  // found by lookup only
  std::map<std::string, std::string> watermarks;
  CandidateFilter lastFilter;
  base::Error watermarkErr;
  bool enabled = true;
  std::atomic<int> samples{0}, confirms{0}, consolidations{0};
  std::function<base::Result<std::optional<phase1::Phase1Output>>(
      const base::Context&, const memory::SourceSession&, const std::string&)>
      Sample;
  std::function<Phase2Result(const base::Context&, const Phase2Options&, const CommitFunc&)> Consolidate;
};

// Session is a candidate of type "tandem_client".
inline memory::SourceSession Session(std::string id) {
  return memory::SourceSession{.SessionID = std::move(id), .SessionType = "tandem_client"};
}

// ProbedJobs is the memory database, taken over from an opened one; a test may refuse single
// operations.
class ProbedJobs : public memory::Store {
 public:
  explicit ProbedJobs(std::unique_ptr<memory::Store> opened) : Store(std::move(*opened)) {}
  base::Error HeartbeatJob(const base::Context& ctx, const JobClaim& claim, base::Duration lease) override {
    ++heartbeats;
    if (heartbeatErr) return heartbeatErr;
    return Store::HeartbeatJob(ctx, claim, lease);
  }
  base::Error FailJob(const base::Context& ctx, const JobClaim& claim, const base::Error& failure,
                      base::Duration d) override {
    if (failErr) return failErr;
    return Store::FailJob(ctx, claim, failure, d);
  }
  base::Error CreateRunForStage1Claims(const base::Context& ctx, std::string_view runID,
                                       std::string_view trigger,
                                       const std::vector<Stage1Claim>& claims) override {
    if (createRunErr) return createRunErr;
    return Store::CreateRunForStage1Claims(ctx, runID, trigger, claims);
  }
  base::Result<ClaimResult> TryClaimGlobalJobWithCooldown(const base::Context& ctx, std::string_view kind,
                                                          std::string_view workerID, base::Duration lease,
                                                          base::Duration cooldown) override {
    if (globalOutcome) return ClaimResult{.Outcome = *globalOutcome, .Claim = {}};
    return Store::TryClaimGlobalJobWithCooldown(ctx, kind, workerID, lease, cooldown);
  }
  base::Result<JobStatus> CompletePhase2(
      const base::Context& ctx, const JobClaim& claim, const std::vector<Stage1Output>& outputs,
      const std::vector<std::optional<PublishRevision>>& revisions) override {
    if (completeFailures > 0) {
      --completeFailures;
      return std::unexpected(base::New("database is locked"));
    }
    return Store::CompletePhase2(ctx, claim, outputs, revisions);
  }
  base::Error Close() override {
    ++closes;
    return Store::Close();
  }
  base::Error heartbeatErr, failErr, createRunErr;
  std::optional<JobClaimOutcome> globalOutcome;
  std::atomic<int> completeFailures{0};
  std::atomic<int> closes{0}, heartbeats{0};
};

// LogLines are the lines of a captured log whose message is msg.
inline std::vector<std::string> LogLines(const std::string& log, std::string_view msg) {
  std::vector<std::string> out;
  const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.find(key) != std::string::npos) out.push_back(std::move(line));
    pos = end + 1;
  }
  return out;
}
inline bool Has(const std::string& line, std::string_view part) {
  return line.find(part) != std::string::npos;
}

// ManagerTest has a real memory database on a fake clock and a manager over it.
class ManagerTest : public ::testing::Test {
 protected:
  // SetUp makes a fresh account each time, so a table of cases may set up again per case.
  void SetUp() override {
    ++generation_;
    raw_.reset();
    runner_.candidates.clear();
    runner_.others.clear();
    runner_.watermarks.clear();
    runner_.Sample = nullptr;
    runner_.Consolidate = nullptr;
    runner_.watermarkErr = {};
    settings_.Hold = nullptr;
    auto s = OpenAccountStoreContext(Ctx(), AccountRoot(), {.Clock = &clock_});
    ASSERT_OK(s);
    auto jobs = std::make_unique<ProbedJobs>(std::move(*s));
    db_ = jobs.get();
    jobs_ = jobs.get();
    recorder_ = std::make_shared<RecordingRecorder>();
    mgr_ = std::make_unique<MemoryJobManager>(
        std::move(jobs), &settings_, &runner_,
        Options{.Clock = &clock_, .NewID = [this] { return "id-" + std::to_string(++ids_); }});
    mgr_->SetTelemetryRecorder(recorder_);
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->Close();  // the tests that care check it themselves
    mgr_.reset();
  }
  std::string AccountRoot() const { return dir_.Join("accounts/u" + std::to_string(generation_)); }
  // Raw queries the database on a connection of its own.
  std::string Rows(std::string_view sql, sqlite::Args args = {}) {
    if (!raw_) raw_ = std::make_unique<memory::testing::SecondConnection>(AccountRoot() + "/memory.db");
    return raw_->Rows(sql, args);
  }
  void Exec(std::string_view sql, sqlite::Args args = {}) {
    (void)Rows("SELECT 1");  // opens the connection
    raw_->Exec(sql, args);
  }
  void Advance(base::Duration d) { clock_.Advance(d); }

  testsupport::TempDir dir_{"memory-manager-"};
  base::FakeClock clock_{At(kT0)};
  std::atomic<int> ids_{0};
  int generation_ = 0;
  FakeSettings settings_;
  ScriptedRunner runner_;
  memory::Store* db_ = nullptr;
  ProbedJobs* jobs_ = nullptr;
  std::shared_ptr<RecordingRecorder> recorder_;
  std::unique_ptr<MemoryJobManager> mgr_;
  std::unique_ptr<memory::testing::SecondConnection> raw_;
};

}  // namespace quillo::memory::manager::testing
