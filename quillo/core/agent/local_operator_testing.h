// Fakes of the operator's collaborators and a fixture that runs operations and reads their log
// lines and metrics. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/json.h"
#include "quillo/core/agent/local_operator.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/core/telemetry/recorder.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::agent::testing {

using json = nlohmann::json;

// lineSink keeps the lines the operator's log writes.
class lineSink : public rer_over::pkg::logs::Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(bytes);
    cv_.notify_all();
    return {};
  }
  // WaitLines waits until n lines were written and returns them without the date prefix.
  std::vector<std::string> WaitLines(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, testsupport::kWaitBound, [&] { return lines_.size() >= n; });
    std::vector<std::string> out;
    for (auto s : lines_) {
      if (s.size() > 20) s = s.substr(20);  // "2006/01/02 15:04:05 "
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }
  // WaitFor waits for a line holding needle and returns it (without the date), or empty text.
  std::string WaitFor(std::string_view needle) {
    std::unique_lock l(mu_);
    std::string found;
    cv_.wait_for(l, testsupport::kWaitBound, [&] {
      for (const auto& s : lines_) {
        if (s.find(needle) != std::string::npos) {
          found = s.size() > 20 ? s.substr(20) : s;
          if (!found.empty() && found.back() == '\n') found.pop_back();
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string All() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s;
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct metric {
  std::string kind, name;
  double value;
  std::vector<std::string> labels;
};

class fakeRecorder : public telemetry::Recorder {
 public:
  void AddCounter(std::string_view name, double v, const std::vector<std::string>& labels) override {
    add("counter", name, v, labels);
  }
  void ObserveHistogram(std::string_view name, double v, const std::vector<std::string>& labels) override {
    add("histogram", name, v, labels);
  }
  void SetGauge(std::string_view name, double v, const std::vector<std::string>& labels) override {
    add("gauge", name, v, labels);
  }
  std::vector<metric> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  void add(std::string kind, std::string_view name, double v, const std::vector<std::string>& labels) {
    std::lock_guard l(mu_);
    got_.push_back({std::move(kind), std::string(name), v, labels});
  }
  std::mutex mu_;
  std::vector<metric> got_;
};

class fakeBash : public BashExecutor {
 public:
  std::function<base::Result<std::optional<BashResult>>(const base::Context&, const std::string&,
                                                        const BashCommandOptions&)>
      OnExec;
  std::function<adk::extagent::common::SandboxBashResult(const SandboxBashParams&)> OnSandbox;
  std::vector<BashCommandOptions> Calls;
  std::vector<bool> SandboxModes;
  BashExecutorConfig Cfg;

  base::Result<std::optional<BashResult>> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                         const BashCommandOptions& opts) override {
    {
      std::lock_guard l(mu_);
      Calls.push_back(opts);
    }
    if (OnExec) return OnExec(ctx, command, opts);
    return std::optional<BashResult>(BashResult{.ExitCode = 0, .Output = "ran " + command});
  }
  adk::extagent::common::SandboxBashResult ExecuteSandboxed(const base::Context&, const SandboxBashParams& params,
                                                            bool mode) override {
    std::lock_guard l(mu_);
    SandboxModes.push_back(mode);
    if (OnSandbox) return OnSandbox(params);
    adk::extagent::common::SandboxBashResult r;
    r.Err = "sandbox refused";
    r.ExitCode = 1;
    return r;
  }
  std::vector<std::string> Environment(const base::Context&) override { return {"PATH=/bin"}; }
  void Configure(const std::function<void(BashExecutorConfig&)>& change) override {
    std::lock_guard l(mu_);
    change(Cfg);
  }
  BashExecutorConfig Config() override {
    std::lock_guard l(mu_);
    return Cfg;
  }

 private:
  std::mutex mu_;
};

class fakeProcesses : public ProcessManager {
 public:
  struct call {
    std::string sessionID, taskID;
    base::Duration limit;
    AwaitBudget budget;
  };
  std::vector<call> Calls;
  std::optional<AwaitResult> Answer = AwaitResult{.TaskID = "7", .Status = "completed", .Output = "done"};
  base::Error Fail;  // when set, the wait fails with it
  base::Result<std::optional<AwaitResult>> AwaitContextForSessionWithBudget(const base::Context&,
                                                                            const std::string& sessionID,
                                                                            const std::string& taskID,
                                                                            base::Duration limit,
                                                                            AwaitBudget budget) override {
    Calls.push_back({sessionID, taskID, limit, budget});
    if (Fail) return std::unexpected(Fail);
    return Answer;
  }
};

class fakePython : public PythonExecutor {
 public:
  base::Error CloseErr;
  int Closes = 0;
  std::atomic<int> Interrupts{0};
  std::function<base::Result<json>(const std::string&, const std::map<std::string, std::string>&)> OnRun;
  std::map<std::string, std::string> LastEnv;
  RuntimeSnapshot Snap{.FullAccess = {.State = "idle"}, .Managed = {.State = "busy", .PID = 42}};
  PythonPermissionHandler Permission;

  base::Error Close() override {
    ++Closes;
    return CloseErr;
  }
  base::Result<json> ExecuteFullAccess(const base::Context&, const std::string& code,
                                       const std::map<std::string, std::string>& env) override {
    return run(code, env);
  }
  base::Result<json> ExecuteManaged(const base::Context&, const std::string& code,
                                    const std::map<std::string, std::string>& env) override {
    return run(code, env);
  }
  void Interrupt() override { ++Interrupts; }
  PythonPingResult Ping(const base::Context&, PythonChannel) override { return {.Responded = true}; }
  PythonIdleReapResult ReapIdle(base::Time, base::Duration, PythonChannel) override { return {.Reaped = true}; }
  void SetCallbacks(PythonStreamHandler, PythonPermissionHandler permission) override { Permission = permission; }
  void SetLifecycleObserver(runs::PythonLifecycleObserver) override {}
  RuntimeSnapshot Snapshot() override { return Snap; }
  // The workers report diagnostics only when ReportsDiagnostics; Observer is the one installed.
  bool ReportsDiagnostics = false;
  struct diagnostics final : runs::PythonRuntimeDiagnosticReceiver {
    runs::RuntimeDiagnosticObserverFunc Observer;
    void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc o) override {
      Observer = std::move(o);
    }
  } Diag;
  runs::PythonRuntimeDiagnosticReceiver* Diagnostics() override { return ReportsDiagnostics ? &Diag : nullptr; }

 private:
  base::Result<json> run(const std::string& code, const std::map<std::string, std::string>& env) {
    LastEnv = env;
    if (OnRun) return OnRun(code, env);
    return json{{"output", "ok"}, {"err", ""}};
  }
};

class fakePreview : public PreviewWorker {
 public:
  base::Error CloseErr;
  base::Result<json> Run(const base::Context&, const std::string&, const std::map<std::string, std::string>&) override {
    return json::object();
  }
  base::Error Close() override { return CloseErr; }
};

// operatorFixture builds an operator over fakes, on a fake clock, logging into a sink.
class operatorFixture : public ::testing::Test {
 protected:
  operatorFixture() {
    log.SetOutput(sink);
    options = LocalOperatorOptions{.Bash = bash,
                                   .Processes = processes,
                                   .Python = python,
                                   .Telemetry = recorder,
                                   .SessionID = "S",
                                   .Clock = &clock,
                                   .Log = &log};
    op = std::make_unique<LocalOperator>(options);
  }

  // Rebuild makes the operator again with its options changed (the old one ends first).
  void Rebuild(const std::function<void(LocalOperatorOptions&)>& change) {
    change(options);
    op.reset();
    op = std::make_unique<LocalOperator>(options);
  }

  // Run runs one operation to its answer; the start payload is given when not none.
  base::Result<OpValue> Run(const std::string& kind, OpValue payload, base::Context ctx = base::Context::Background()) {
    auto o = op->NewOperation(ctx, kind);
    if (!o) return std::unexpected(o.error());
    EXPECT_OK((*o)->Start(payload));
    auto fut = (*o)->End(OpValue());
    if (!fut) return std::unexpected(fut.error());
    return (*fut)->Result();
  }
  // Map runs one operation and returns its answer as JSON.
  json Map(const std::string& kind, OpValue payload, base::Context ctx = base::Context::Background()) {
    auto r = Run(kind, std::move(payload), ctx);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? r->ToJSON() : json();
  }
  // LogLine waits for the n-th log line (from 1).
  std::string LogLine(size_t n) {
    auto lines = sink->WaitLines(n);
    return lines.size() >= n ? lines[n - 1] : std::string();
  }

  base::FakeClock clock;
  applog::PlainLogger log;
  std::shared_ptr<lineSink> sink = std::make_shared<lineSink>();
  std::shared_ptr<fakeRecorder> recorder = std::make_shared<fakeRecorder>();
  std::shared_ptr<fakeBash> bash = std::make_shared<fakeBash>();
  std::shared_ptr<fakeProcesses> processes = std::make_shared<fakeProcesses>();
  std::shared_ptr<fakePython> python = std::make_shared<fakePython>();
  LocalOperatorOptions options;
  std::unique_ptr<LocalOperator> op;
};

inline base::Context WithRun(const std::string& sessionID, const std::string& runID, const std::string& requestID) {
  return adk::sandbox::runmeta::WithMetadata(base::Context::Background(), {sessionID, runID, requestID});
}

}  // namespace quillo::core::agent::testing
