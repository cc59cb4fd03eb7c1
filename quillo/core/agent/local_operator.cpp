// The operator's record, its operations and futures, the dispatch by kind, the per-operation log
// line and metrics, the session time-out, closing and the cleanup handles.
#include "quillo/core/agent/local_operator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"

namespace quillo::core::agent {


const std::string_view SessionTimeoutText =
    "当前任务已超出最大执行时间（60 分钟），无法继续执行代码。请根据已有结果进行总结收尾，不要再执行新代码。告知用"
    "户：当前任务执行时间较长已超时，可以尝试简化任务或输入「继续」来重新执行。";

// timerLink lets the session timer and the workers' permission requests reach the operator until
// the operator goes away: they hold it shared, the destructor takes it exclusively.
struct LocalOperator::timerLink {
  std::shared_mutex mu;
  LocalOperator* op = nullptr;
};

namespace {

constexpr base::Duration defaultSessionTimeout = std::chrono::minutes(55);

class pythonCleanupHandle final : public store::binding::CleanupHandle {
 public:
  pythonCleanupHandle(std::string key, std::shared_ptr<PythonExecutor> w) : key_(std::move(key)), w_(std::move(w)) {}
  base::Error Close() override { return w_->Close(); }
  std::string Describe() const override { return "python worker " + key_; }
  std::string Key() const override { return key_; }

 private:
  std::string key_;
  std::shared_ptr<PythonExecutor> w_;
};

class previewCleanupHandle final : public store::binding::CleanupHandle {
 public:
  previewCleanupHandle(std::string key, std::shared_ptr<PreviewWorker> w) : key_(std::move(key)), w_(std::move(w)) {}
  base::Error Close() override {
    if (!w_) return {};
    if (auto err = w_->Close()) return base::Errorf("preview cleanup: %w", err);
    return {};
  }
  std::string Describe() const override { return "preview worker " + key_; }
  std::string Key() const override { return key_; }

 private:
  std::string key_;
  std::shared_ptr<PreviewWorker> w_;
};

// answerFailure is what an answer says of its failure: a connector's isError and content, or err.
struct answerFailure {
  bool IsError = false;
  std::string Content;
  internal::LenientInt ContentSent;  // only whether content is there
  std::string Err;
  static constexpr std::string_view kRecordName = "answerFailure";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("isError", s.IsError);
    v("content", s.Content);
    v("content", s.ContentSent, base::record::ReadOnly);
    v("err", s.Err);
  }
};

// businessFailure is the failure text an answer reports, trimmed: a map's, or the sandboxed shell
// runner's record's (its failure is the model's to see, and a failure all the same).
std::string businessFailure(const OpValue& v) {
  if (const auto* rec = adk::extagent::common::RecordIn<adk::extagent::common::SandboxBashResult>(v)) {
    return std::string(base::TrimSpace(rec->Err));
  }
  const Json* doc = v.Doc();
  if (!doc || !doc->is_object()) return "";
  // Only the members the failure is read from are decoded (keys match as the codec matches them),
  // and the content only when the answer says it is an error: a file's content is not copied.
  auto members = [&](bool withContent) {
    Json out = Json::object();
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (base::EqualFold(it.key(), "isError") || base::EqualFold(it.key(), "err") ||
          (withContent && base::EqualFold(it.key(), "content"))) {
        out[it.key()] = it.value();
      }
    }
    return out;
  };
  std::vector<base::Error> mismatches;
  auto answer = std::optional<answerFailure>(internal::DocRecord<answerFailure>(members(false)));
  if (answer->IsError) answer = internal::DocRecord<answerFailure>(members(true), &mismatches);
  auto mismatched = [&](std::string_view key) {
    return std::any_of(mismatches.begin(), mismatches.end(), [&](const base::Error& e) {
      const auto* m = base::As<base::record::TypeMismatch>(e);
      return m && m->Path() == key;
    });
  };
  if (answer->IsError && answer->ContentSent.Present && !mismatched("content"))
    return std::string(base::TrimSpace(answer->Content));
  return std::string(base::TrimSpace(answer->Err));
}

}  // namespace

void LocalOperator::future::resolveMap(Json m, base::Error metricErr) {
  resolve(OpValue(std::move(m)), {}, std::move(metricErr));
}

namespace internal {

std::string BusinessFailure(const OpValue& v) { return businessFailure(v); }

adk::extagent::common::RelayedAnswer Relayed(Json answer) {
  adk::extagent::common::RelayedAnswer out;
  out.Answer = OpValue(std::move(answer));
  out.Err = BusinessFailure(out.Answer);
  return out;
}

const Json* ObjectDoc(const OpValue& v) {
  const Json* d = v.Doc();
  return d && d->is_object() ? d : nullptr;
}

bool IsObject(const Json& doc) { return doc.is_object(); }

std::string AnswerJSON(const OpValue& v) { return base::json::Marshal(v.Doc() ? *v.Doc() : v.ToJSON()); }

std::string AnswerShown(const OpValue& v) {
  const Json doc = v.Doc() ? Json() : v.ToJSON();
  const Json& d = v.Doc() ? *v.Doc() : doc;
  return d.is_string() ? d.get<std::string>() : base::json::Marshal(d);
}

base::Error LenientInt::UnmarshalJSON(std::string_view raw) {
  raw = base::TrimSpace(raw);
  const std::string_view kind = base::json::KindName(raw);
  Present = kind != "null";
  if (kind == "number") {
    if (auto n = base::ParseInt(raw, 64)) {
      Value = *n;
      Type = "int";
      return {};
    }
    Type = "float64";
    if (auto d = base::ParseFloat(raw); d && *d == *d && *d < 9.2e18 && *d > -9.2e18) Value = static_cast<int64_t>(*d);
    return {};
  }
  Type = kind == "string" ? "string" : kind == "bool" ? "bool" : kind == "object" ? "map[string]interface {}"
         : kind == "array" ? "[]interface {}" : "<nil>";
  return {};
}

std::string LenientInt::MarshalJSON() const { return Value ? std::to_string(*Value) : "null"; }

base::Error FloatOnly::UnmarshalJSON(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (base::json::KindName(raw) != "number" || raw.find_first_of(".eE") == std::string_view::npos) return {};
  if (auto d = base::ParseFloat(raw)) Value = *d;
  return {};
}

namespace {

void appendPayload(std::string& out, const Json& doc) {
  if (doc.is_number_float()) {
    const size_t start = out.size();
    base::json::AppendMarshal(out, doc);
    if (out.find_first_of(".eE", start) == std::string::npos && out.compare(start, 4, "null") != 0) out += ".0";
  } else if (doc.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : doc) {
      if (!first) out.push_back(',');
      first = false;
      appendPayload(out, e);
    }
    out.push_back(']');
  } else if (doc.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      base::json::AppendString(out, it.key());
      out.push_back(':');
      appendPayload(out, it.value());
    }
    out.push_back('}');
  } else {
    base::json::AppendMarshal(out, doc);
  }
}

}  // namespace

std::string PayloadText(const Json& doc) {
  std::string out;
  appendPayload(out, doc);
  return out;
}

std::string FloatOnly::MarshalJSON() const {
  return Value ? base::json::Marshal(nlohmann::json(*Value)) : "null";
}

}  // namespace internal

std::pair<std::string, std::string> ClassifyLocalOperationError(const base::Error& err) {
  if (!err) return {"0", ""};
  std::string code = "other";
  if (base::Is(err, base::Canceled)) {
    code = "canceled";
  } else if (base::Is(err, base::DeadlineExceeded)) {
    code = "timeout";
  } else if (base::Is(err, runs::ErrPythonAdmissionDeferred)) {
    code = "resource";
  } else if (base::Is(err, ErrManagedPythonUnavailable)) {
    code = "dependency";
  } else if (base::Is(err, ErrPythonTerminationUnconfirmed) || base::Is(err, ErrManagedProcessTerminationUnconfirmed)) {
    code = "execution";
  } else if (base::Is(err, base::ErrPermission)) {
    code = "permission";
  } else if (base::Is(err, base::ErrNotExist)) {
    code = "not_found";
  } else if (base::Is(err, base::ErrUnexpectedEOF) || err.Text() == "short write") {
    code = "io";
  } else if (base::As<base::NetError>(err)) {
    code = "dependency";
  }
  return {code, err.Text()};
}

// ---- operations

class LocalOperator::operation final : public adk::extagent::common::Operation {
 public:
  operation(LocalOperator* op, OperationType kind, base::Context ctx)
      : op_(op), kind_(std::move(kind)), ctx_(std::move(ctx)) {}
  base::Error Content(const OpValue&) override { return {}; }
  base::Error Start(const OpValue& payload) override {
    startPayload_ = payload;
    started_ = true;
    return {};
  }
  base::Result<std::shared_ptr<adk::extagent::common::Future>> End(const OpValue& payload) override {
    const OpValue& used = started_ && !startPayload_.IsNone() ? startPayload_ : payload;
    auto f = std::make_shared<future>();
    op_->end(ctx_, kind_, used, f);
    return std::shared_ptr<adk::extagent::common::Future>(f);
  }

 private:
  LocalOperator* op_;
  OperationType kind_;
  base::Context ctx_;
  OpValue startPayload_;
  bool started_ = false;
};

namespace {

// pythonEnvironmentOf is the base environment of the session's Python runs: none until a
// workspace or a further folder is named.
std::map<std::string, std::string> pythonEnvironmentOf(const LocalOperatorOptions& o) {
  std::map<std::string, std::string> env;
  if (o.WorkspaceDir.empty() && o.PythonEnvRoots.empty()) return env;
  env["SESSION_ID"] = o.SessionID;
  env["WORKSPACE_DIR"] = o.WorkspaceDir;
  std::vector<std::string> rw;
  if (!o.WorkspaceDir.empty()) rw.push_back(o.WorkspaceDir);
  for (const auto& d : o.PythonEnvRoots) {
    if (!d.empty()) rw.push_back(d);
  }
  env["SANDBOX_ALLOW_RW_DIR"] = base::Join(rw, ":");
  if (!o.PythonEnvRoots.empty()) env["SKILL_PATH"] = o.PythonEnvRoots.front();
  if (o.Browser) env["NATIVE_HOST_PORT"] = std::to_string(o.Browser->NativeHostPort());
  return env;
}

}  // namespace

LocalOperator::LocalOperator(LocalOperatorOptions opts)
    : clock_(opts.Clock ? *opts.Clock : base::RealClock()),
      log_(opts.Log ? *opts.Log : applog::StandardPlainLogger()),
      bash_(std::move(opts.Bash)),
      fileOps_(std::move(opts.Files)),
      processMgr_(std::move(opts.Processes)),
      renderer_(std::move(opts.Renderer)),
      macConnectors_(std::move(opts.MacConnectors)),
      pythonExec_(std::move(opts.Python)),
      previewWorker_(std::move(opts.Preview)),
      telemetry_(opts.Telemetry ? std::move(opts.Telemetry) : std::make_shared<telemetry::NoopRecorder>()),
      pythonExecutionPolicy_(std::move(opts.PythonPolicy)),
      skills_(std::move(opts.Skills)),
      browser_(opts.Browser),
      appIDHolder_(std::move(opts.AppID)),
      sessionID_(opts.SessionID),
      workspaceDir_(opts.WorkspaceDir),
      skillListContextTimeout_(opts.SkillListTimeout),
      skillListContextProvider_(std::move(opts.SkillList)),
      bashAuthTimeout_(opts.BashAuthTimeout),
      bashAuthProvider_(std::move(opts.BashAuth)),
      timerTaskTimeout_(opts.TimerTaskTimeout),
      timerTaskProvider_(std::move(opts.TimerTask)),
      connectorManageProvider_(std::move(opts.ConnectorManage)),
      connectorResolveProvider_(std::move(opts.ConnectorResolve)),
      connectorRouter_(std::move(opts.Connectors)),
      road_(std::move(opts.Road)),
      veloSIDProvider_(std::move(opts.VeloSidProvider)),
      pythonRuntimeContextProvider_(std::move(opts.PythonRuntimeContext)),
      papyraCliPath_(std::move(opts.PapyraCliPath)),
      pythonAdmissionController_(std::move(opts.AdmitPython)),
      pythonEnv_(pythonEnvironmentOf(opts)),
      timerLink_(std::make_shared<timerLink>()),
      tasks_(opts.Lifetime) {
  timerLink_->op = this;
  const std::shared_ptr<BrowserManager>& m = browser_;
  if (bash_ && m) {
    bash_->Configure([&](BashExecutorConfig& c) {
      c.BrowserInAppPort = m->InAppPort();
      c.NativeHostPortProvider = [m] { return m->NativeHostPort(); };
      c.BrowserRunIDProvider = [m] { return m->RunSequence(); };
    });
  }
  if (pythonExec_) {
    // A running cell's permission request reaches the operator while it exists; after, a refusal.
    std::weak_ptr<timerLink> link = timerLink_;
    pythonExec_->SetCallbacks(
        nullptr,
        [link](const base::Context& ctx, const std::string&, const Json& data) -> base::Result<bool> {
          auto l = link.lock();
          if (!l) return false;
          std::shared_lock g(l->mu);
          if (!l->op) return false;
          return l->op->requestPythonPermission(ctx, data);
        });
  }
  if (!pythonEnv_.empty()) {
    if (bash_) {
      bash_->Configure([&](BashExecutorConfig& c) {
        c.SessionID = sessionID_;
        if (!workspaceDir_.empty()) c.Workdir = workspaceDir_;
      });
    }
    if (browser_) browser_->SetRequestContext(sessionID_, false, "");
  }
}

LocalOperator::~LocalOperator() {
  {
    std::unique_lock l(timerLink_->mu);
    timerLink_->op = nullptr;
  }
  {
    std::lock_guard l(mu_);
    if (sessionTimeoutTimer_) sessionTimeoutTimer_->Stop();
  }
  tasks_.Wait();
}

base::Result<std::unique_ptr<adk::extagent::common::Operation>> LocalOperator::NewOperation(const base::Context& ctx,
                                                                                            const OperationType& kind) {
  std::lock_guard l(mu_);
  if (closed_) return std::unexpected(base::New("operator is closed"));
  if (!adk::extagent::common::VisitKind(adk::extagent::common::HostOperations{}, kind, [](auto) {}))
    return std::unexpected(base::Errorf("operation %s not supported in local mode", kind));
  return std::make_unique<operation>(this, kind, ctx);
}

void LocalOperator::end(const base::Context& ctx, const OperationType& kind, const OpValue& payload,
                        const std::shared_ptr<future>& f) {
  touchSessionTimeout();
  // The tool gets the context's error as soon as the context ends, whatever the handler does.
  auto sub = std::make_shared<base::Subscription>(
      base::AfterFunc(ctx, [f, ctx] { f->resolve(OpValue(), ctx.Err()); }));
  tasks_.Go([this, ctx, kind, payload, f, sub]() mutable {
    execute(ctx, kind, payload, *f);
    sub.reset();
  });
}

void LocalOperator::execute(const base::Context& ctx, const OperationType& kind, const OpValue& payload, future& f) {
  const base::Time start = clock_.Now();
  const bool served = adk::extagent::common::VisitKind(adk::extagent::common::HostOperations{}, kind,
                                                       [&](auto which) { serve(which, ctx, payload, f); });
  if (!served) f.resolve(OpValue(), base::Errorf("operation %s not supported in local mode", kind));
  // A handler always resolves; this only keeps a faulty one from hanging its tool.
  f.resolve(OpValue(), base::Errorf("operation %s produced no result", kind));
  recordToolCall(ctx, kind, start, f);
}

void LocalOperator::recordToolCall(const base::Context& ctx, const OperationType& kind, base::Time start, future& f) {
  f.wait();
  recordOutcome(ctx, kind, start, f.err(), f.metricErr(),
                f.err() || f.metricErr() ? std::string() : businessFailure(f.value()));
}

void LocalOperator::recordOutcome(const base::Context& ctx, std::string_view kindName, base::Time start,
                                  const base::Error& err, const base::Error& metricErr, std::string businessText) {
  const std::string kind(kindName);
  const base::Duration elapsed = clock_.Now() - start;
  std::string code = "0", detail;
  bool ok = true;
  if (err) {
    std::tie(code, detail) = ClassifyLocalOperationError(err);
    ok = false;
  } else if (metricErr) {
    std::tie(code, detail) = ClassifyLocalOperationError(metricErr);
    ok = false;
  } else if (!businessText.empty()) {
    code = "biz_error";
    detail = std::move(businessText);
    ok = false;
  }
  const int64_t count = toolCallCount_.fetch_add(1) + 1;
  const std::string errorKind = ok ? "none" : (code == "biz_error" ? "business" : code);
  const std::shared_ptr<telemetry::Recorder>& rec = telemetry_;
  const std::string& sessionID = sessionID_;
  const std::vector<std::string> labels{kind, ok ? "success" : "failure", errorKind};
  rec->AddCounter(telemetry::MetricLocalOperationsTotal, 1, labels);
  rec->ObserveHistogram(telemetry::MetricLocalOperationDurationSeconds,
                        std::chrono::duration<double>(elapsed).count(), labels);
  std::string requestID;
  if (auto md = adk::sandbox::runmeta::FromContext(ctx)) requestID = md->RequestID;
  SetLastRequestID(requestID);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  printf(base::Sprintf(
      "[tool-call] tool=%s duration_ms=%d ok=%v code=%s detail=%q request_id=%s session_id=%s tool_calls=%d", kind, ms,
      ok, code, quillo::internal::diagnosticlog::SafeText(detail), requestID, sessionID, count));
}

void LocalOperator::printf(const std::string& line) { log_.Print(line); }

void LocalOperator::SetLastRequestID(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard l(requestIDMu_);
  lastRequestID_ = id;
}

std::string LocalOperator::LastRequestID() const {
  std::lock_guard l(requestIDMu_);
  return lastRequestID_;
}

// ---- what the client changes while the session runs

void LocalOperator::SetAppID(const std::string& id) {
  if (appIDHolder_) appIDHolder_->Set(id);
}

void LocalOperator::SetGroupID(const std::string& id) {
  if (bash_) bash_->Configure([&](BashExecutorConfig& c) { c.GroupID = id; });
  if (browser_ && !base::TrimSpace(id).empty()) browser_->SetGroupID(id);
}

void LocalOperator::SetBrowserPluginEnabled(bool enabled) {
  {
    std::lock_guard l(mu_);
    browserPluginEnabled_ = enabled;
  }
  if (browser_) browser_->SetRequestContext(sessionID_, enabled, "");
}

bool LocalOperator::CloseRun(const base::Context& ctx) { return browser_ ? browser_->CloseRun(ctx) : false; }

// ---- Python worker supervision

namespace {
PythonWorkerSnapshot unavailableSnapshot() { return PythonWorkerSnapshot{.State = "unavailable"}; }
}  // namespace

PythonWorkerSnapshot LocalOperator::PythonWorkerSnapshotOf(PythonChannel ch) {
  const std::shared_ptr<PythonExecutor>& py = pythonExec_;
  if (!py) return unavailableSnapshot();
  return py->Snapshot().For(ch);
}

PythonPingResult LocalOperator::TryPingPythonWorker(const base::Context& ctx, PythonChannel ch) {
  const std::shared_ptr<PythonExecutor>& py = pythonExec_;
  if (!py) return {.Skipped = true, .Reason = "unavailable", .Snapshot = unavailableSnapshot()};
  return py->Ping(ctx, ch);
}

PythonIdleReapResult LocalOperator::ReapIdlePythonWorker(base::Time now, base::Duration idleLimit,
                                                         PythonChannel ch) {
  const std::shared_ptr<PythonExecutor>& py = pythonExec_;
  if (!py) return {.Skipped = true, .Reason = "unavailable", .Snapshot = unavailableSnapshot()};
  return py->ReapIdle(now, idleLimit, ch);
}

void LocalOperator::SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver observer) {
  const std::shared_ptr<PythonExecutor>& py = pythonExec_;
  if (py) py->SetLifecycleObserver(std::move(observer));
}

void LocalOperator::SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer) {
  const std::shared_ptr<PythonExecutor>& py = pythonExec_;
  if (runs::PythonRuntimeDiagnosticReceiver* r = py ? py->Diagnostics() : nullptr) {
    r->SetPythonWorkerRuntimeDiagnosticObserver(std::move(observer));
  }
}

LocalOperatorOptions WithOperatorSetup(LocalOperatorOptions opts, const runs::OperatorSetup& setup) {
  if (setup.Telemetry) opts.Telemetry = setup.Telemetry;
  if (setup.VeloSidProvider) opts.VeloSidProvider = setup.VeloSidProvider;
  if (!setup.PapyraCliPath.empty()) opts.PapyraCliPath = setup.PapyraCliPath;
  if (setup.PythonRuntimeContext) opts.PythonRuntimeContext = setup.PythonRuntimeContext;
  opts.WorkspaceDir = setup.PythonEnvWorkdir;
  opts.PythonEnvRoots = setup.PythonEnvRoots;
  if (setup.AdmitPython) opts.AdmitPython = setup.AdmitPython;
  if (setup.SkillList) {
    opts.SkillList = setup.SkillList;
    opts.SkillListTimeout = setup.SkillListTimeout;
  }
  const runs::ClientProviders none;
  const runs::ClientProviders& clients = setup.Clients ? *setup.Clients : none;
  if (clients.BashAuth) {
    opts.BashAuth = clients.BashAuth;
    opts.BashAuthTimeout = setup.ApprovalTimeout;
  }
  if (clients.TimerTask) {
    opts.TimerTask = clients.TimerTask;
    opts.TimerTaskTimeout = setup.TimerTaskTimeout;
  }
  opts.ConnectorManage = clients.ConnectorManage;
  opts.ConnectorResolve = clients.ConnectorResolve;
  // The session the setup names is the one its providers and environment are for.
  if (!setup.SessionID.empty()) opts.SessionID = setup.SessionID;
  return opts;
}

// ---- session time-out

void LocalOperator::SetSessionTimeout(base::Duration d) { SetSessionTimeoutSince(d, clock_.Now()); }

void LocalOperator::SetSessionTimeoutSince(base::Duration d, base::Time since) {
  std::lock_guard l(mu_);
  if (sessionTimeoutTimer_) sessionTimeoutTimer_->Stop();
  sessionTimeout_ = d > base::Duration::zero() ? d : defaultSessionTimeout;
  sessionTimedOut_ = false;
  const uint64_t gen = ++timerGeneration_;
  const base::Duration left = since + sessionTimeout_ - clock_.Now();
  if (left <= base::Duration::zero()) {
    // Nothing of the operator ran before it was made: there is nothing to interrupt.
    sessionTimedOut_ = true;
    sessionTimeoutTimer_.reset();
    return;
  }
  std::weak_ptr<timerLink> link = timerLink_;
  sessionTimeoutTimer_ = clock_.AfterFunc(left, [link, gen] {
    auto l = link.lock();
    if (!l) return;
    std::shared_lock g(l->mu);
    if (l->op) l->op->onSessionTimeout(gen);
  });
}

void LocalOperator::touchSessionTimeout() {
  std::lock_guard l(mu_);
  if (!sessionTimeoutTimer_ || sessionTimedOut_ || closed_) return;
  sessionTimeoutTimer_->Stop();
  const uint64_t gen = ++timerGeneration_;
  std::weak_ptr<timerLink> link = timerLink_;
  base::KeptScope kept;  // the timer waits as long as the session may sit idle
  sessionTimeoutTimer_ = clock_.AfterFunc(sessionTimeout_, [link, gen] {
    auto l = link.lock();
    if (!l) return;
    std::shared_lock g(l->mu);
    if (l->op) l->op->onSessionTimeout(gen);
  });
}

void LocalOperator::onSessionTimeout(uint64_t generation) {
  std::shared_ptr<PythonExecutor> py;
  {
    std::lock_guard l(mu_);
    if (closed_ || sessionTimedOut_ || generation != timerGeneration_) return;
    sessionTimedOut_ = true;
    py = pythonExec_;
  }
  if (py) py->Interrupt();
}

bool LocalOperator::sessionTimedOut() {
  std::lock_guard l(mu_);
  return sessionTimedOut_;
}

std::optional<std::string> LocalOperator::executionBlockedReason() {
  if (sessionTimedOut()) return std::string(SessionTimeoutText);
  if (!pythonExecutionPolicy_ || sessionID_.empty()) return std::nullopt;
  if (auto blocked = pythonExecutionPolicy_->BeforeSessionOperation(sessionID_)) {
    std::string text = internal::DocRecord<answerFailure>(*blocked).Err;
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// ---- closing

base::Error LocalOperator::Close() {
  closeOnce_.Do([this] {
    const std::shared_ptr<PythonExecutor>& py = pythonExec_;
    const std::shared_ptr<PreviewWorker>& preview = previewWorker_;
    const std::shared_ptr<BrowserManager>& browser = browser_;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      if (sessionTimeoutTimer_) sessionTimeoutTimer_->Stop();
    }
    std::vector<base::Error> errs;
    if (py) {
      if (auto err = py->Close()) {
        errs.push_back(base::Errorf("local operator python cleanup: %w", err));
        std::lock_guard l(mu_);
        unconfirmedPython_ = py;
      }
    }
    if (preview) {
      if (auto err = preview->Close()) {
        errs.push_back(base::Errorf("local operator preview cleanup: %w", err));
        std::lock_guard l(mu_);
        unconfirmedPreview_ = preview;
      }
    }
    // Closing must finish and has no caller's context: the browser sessions are ended whoever
    // closes, each end request bounded by the browser client's own limit.
    if (browser) browser->Close(base::Detached());
    if (bash_) {
      if (auto err = bash_->Close()) errs.push_back(base::Errorf("local operator shell cleanup: %w", err));
    }
    if (fileOps_) {
      if (auto err = fileOps_->Close()) errs.push_back(base::Errorf("local operator files cleanup: %w", err));
    }
    closeErr_ = base::Join(std::move(errs));
  });
  return closeErr_;
}

std::unique_ptr<store::binding::CleanupHandle> PythonCleanupHandle(std::string key, std::shared_ptr<PythonExecutor> w) {
  return std::make_unique<pythonCleanupHandle>(std::move(key), std::move(w));
}

std::vector<std::unique_ptr<store::binding::CleanupHandle>> LocalOperator::TerminationHandles(const std::string& scope) {
  std::vector<std::unique_ptr<store::binding::CleanupHandle>> out;
  std::lock_guard l(mu_);
  if (unconfirmedPython_) out.push_back(std::make_unique<pythonCleanupHandle>("python:" + scope, std::move(unconfirmedPython_)));
  if (unconfirmedPreview_) {
    out.push_back(std::make_unique<previewCleanupHandle>("preview:" + scope, std::move(unconfirmedPreview_)));
  }
  unconfirmedPython_.reset();
  unconfirmedPreview_.reset();
  return out;
}

}  // namespace quillo::core::agent
