// Python operations of the local operator, the environment every Python run gets, and the
// permission requests of running cells.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "adk/sandbox/runmeta/runmeta.h"
#include "adk/sandbox/shell/environment.h"
#include "base/fmt.h"
#include "adk/extagent/skilldirective/skilldirective.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::agent {

namespace {

using pyEnv = std::map<std::string, std::string>;

Json pythonFailure(const std::string& text) {
  return Json{{"err", text}, {"output", ""}, {"images", Json::array()}};
}

// withoutCredentialValues replaces, in a text that may be shown or logged, every value of a
// credential variable of env (the user's cloud credential among them).
std::string withoutCredentialValues(std::string text, const pyEnv& env) {
  for (const auto& [k, v] : env) {
    if (v.size() < 4 || !adk::sandbox::shell::IsCredentialVariable(k)) continue;
    text = base::ReplaceAll(text, v, "[REDACTED]");
  }
  return text;
}

// scrubbed is err with its text cleaned of credential values; it stays err for classification.
base::Error scrubbed(const base::Error& err, const pyEnv& env) {
  std::string text = withoutCredentialValues(err.Text(), env);
  if (text == err.Text()) return err;
  return base::Wrap(std::move(text), {err});
}

// pyResultParts are the members of a Python run's result the operator rewrites.
struct pyResultParts {
  std::optional<std::string> Err;
  Json Images;
  static constexpr std::string_view kRecordName = "pyResultParts";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("images", s.Images);
  }
};

void scrubResult(Json& result, const pyEnv& env) {
  if (!result.is_object()) return;
  std::vector<base::Error> mismatches;
  auto parts = internal::DocRecord<pyResultParts>(result, &mismatches);
  if (parts.Err && mismatches.empty()) result["err"] = withoutCredentialValues(*parts.Err, env);
}

// pyPayload is a Python run's payload.
struct pyPayload {
  std::string Code, Brief;
  std::optional<bool> BrowserPluginEnabled;
  static constexpr std::string_view kRecordName = "pyPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("brief", s.Brief);
    v("browser_plugin_enabled", s.BrowserPluginEnabled);
  }
};

// pyPermission is what a Python run asks permission for.
struct pyPermission {
  std::string Type, Path, Brief, Command;
  std::vector<std::string> Paths;
  static constexpr std::string_view kRecordName = "pyPermission";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("path", s.Path);
    v("brief", s.Brief);
    v("command", s.Command);
    v("paths", s.Paths);
  }
};

void ensureImages(Json& result) {
  if (!result.is_object()) result = Json::object();
  if (internal::DocRecord<pyResultParts>(result).Images.is_null()) result["images"] = Json::array();
}

bool workerRunning(const PythonWorkerSnapshot& s) { return s.State == "idle" || s.State == "busy"; }

}  // namespace

namespace internal {

// PythonAnswer is a Python request's answer: the operator's own refusal or failure, or the
// document the worker (or the session's policy) answered. The operation's map is either as it
// stands; the typed call's record holds a failure as it is and reads only a document.
struct PythonAnswer {
  std::optional<std::string> Failure;
  Json Doc;

  Json Map() && { return Failure ? pythonFailure(*Failure) : std::move(Doc); }
  adk::extagent::common::JupyterResult Record() && {
    if (Failure) return {{.Err = std::move(*Failure)}};
    return AnswerRecord<adk::extagent::common::JupyterResult>(OpValue(std::move(Doc)));
  }
};

}  // namespace internal

std::map<std::string, std::string> LocalOperator::PythonEnvironment() const { return pythonEnv_; }

namespace {

struct pythonRunSetup {
  pyEnv env;
  bool mode = false;
  std::string brief;
};

// perRunEnvironment adds what every Python run gets, in the order later entries win.
void addPerRunEnvironment(pyEnv& env, const std::function<std::string()>& sid,
                          const std::function<std::pair<std::string, std::string>()>& runtime,
                          const std::string& cliPath, const std::function<std::string()>& appID,
                          const std::string& brief, bool mode) {
  env["TMP_QU_UUID"] = sid ? sid() : "";
  auto [user, region] = runtime ? runtime() : std::pair<std::string, std::string>{};
  env["USER_ID"] = user;
  env["CC_REGION"] = region;
  env["CDP_ENDPOINT"] = "";
  env["CDP_TARGET_ID"] = "";
  env["ENABLE_AUDIT"] = "1";
  if (!brief.empty()) env["BROWSER_BRIEF"] = brief;
  env["BROWSER_PLUGIN_MODE"] = mode ? "extension" : "cdp";
  if (!cliPath.empty()) env["PAPYRA_CLI_PATH"] = cliPath;
  env["PAPYRA_CLI_APP_ID"] = appID ? appID() : "";
}

void addBrowserEnvironment(pyEnv& env, BrowserManager& b) {
  env["NATIVE_HOST_PORT"] = std::to_string(b.NativeHostPort());
  env["BROWSER_RUN_ID"] = std::to_string(b.RunSequence());
  if (int64_t port = b.InAppPort(); port > 0) env["BROWSER_IN_APP_PORT"] = std::to_string(port);
}

// applyBillingEnv names the run the Python work is billed to, when the context says.
void applyBillingEnv(const base::Context& ctx, pyEnv& env) { adk::sandbox::runmeta::ApplyBillingEnv(ctx, &env); }

}  // namespace

// pythonRun is what one Python request reads of the session, taken under the lock at once.
struct LocalOperator::pythonRun {
  pyEnv env;
  bool browserMode = false;
  std::function<std::string()> sidProvider, appID;
  std::function<std::pair<std::string, std::string>()> runtime;
  std::string cliPath, sid;
  std::function<base::Error(const base::Context&)> admit;
  std::shared_ptr<PythonExecutor> py;
  std::shared_ptr<BrowserManager> browser;
  std::shared_ptr<PythonExecutionPolicy> policy;
};

LocalOperator::pythonRun LocalOperator::pythonRunState() {
  bool browserMode;
  {
    std::lock_guard l(mu_);
    browserMode = browserPluginEnabled_;
  }
  std::function<std::string()> appID;
  if (appIDHolder_) appID = [h = appIDHolder_] { return h->Get(); };
  return pythonRun{.env = pythonEnv_,
                   .browserMode = browserMode,
                   .sidProvider = veloSIDProvider_,
                   .appID = std::move(appID),
                   .runtime = pythonRuntimeContextProvider_,
                   .cliPath = papyraCliPath_,
                   .sid = sessionID_,
                   .admit = pythonAdmissionController_,
                   .py = pythonExec_,
                   .browser = browser_,
                   .policy = pythonExecutionPolicy_};
}

template <>
void LocalOperator::serve(op<adk::extagent::common::JupyterExecOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) return f.resolveMap(pythonFailure(*reason));
  pythonRun run = pythonRunState();
  if (!run.py) return f.resolveMap(pythonFailure("python executor not configured"));
  auto m = internal::MapPayload<pyPayload>(payload);
  if (!m) {
    return f.resolveMap(pythonFailure(
        base::Sprintf("jupyter payload must be map[string]any, got %s", internal::TypeOf(payload))));
  }
  if (m->Code.empty()) return f.resolveMap(pythonFailure("code is required"));
  base::Error metricErr;
  Json out = jupyter(ctx, std::move(run), m->Code, m->Brief, m->BrowserPluginEnabled, metricErr).Map();
  f.resolveMap(std::move(out), metricErr);
}

template <>
base::Result<adk::extagent::common::JupyterResult> LocalOperator::typed<adk::extagent::common::JupyterExecOp>(
    const base::Context& ctx, const adk::extagent::common::PythonExecParams& p) {
  return runTask<adk::extagent::common::JupyterResult>(
      ctx, adk::extagent::common::JupyterExecOp::Kind,
      [this, p](const base::Context& ctx, base::Error& metricErr) {
        internal::PythonAnswer out;
        if (auto reason = executionBlockedReason()) {
          out.Failure = *reason;
        } else if (pythonRun run = pythonRunState(); !run.py) {
          out.Failure = "python executor not configured";
        } else if (p.Code.empty()) {
          out.Failure = "code is required";
        } else {
          out = jupyter(ctx, std::move(run), p.Code, p.Brief, std::nullopt, metricErr);
        }
        return std::move(out).Record();
      });
}

internal::PythonAnswer LocalOperator::jupyter(const base::Context& ctx, pythonRun run, const std::string& code,
                                              const std::string& brief, std::optional<bool> browserMode,
                                              base::Error& metricErr) {
  pyEnv& env = run.env;
  bool mode = run.browserMode;
  if (browserMode) mode = *browserMode;
  addPerRunEnvironment(env, run.sidProvider, run.runtime, run.cliPath, run.appID, brief, mode);
  const std::shared_ptr<PythonExecutionPolicy>& policy = run.policy;
  const std::shared_ptr<BrowserManager>& browser = run.browser;
  const std::string& sid = run.sid;
  const std::function<base::Error(const base::Context&)>& admit = run.admit;
  const std::shared_ptr<PythonExecutor>& py = run.py;
  if (policy) {
    if (auto blocked = policy->BeforeExecute(sid)) {
      ensureImages(*blocked);
      return {.Doc = std::move(*blocked)};
    }
  }
  if (admit) {
    if (base::Error err = admit(ctx)) {
      err = scrubbed(err, env);
      metricErr = err;
      if (policy && workerRunning(py->Snapshot().FullAccess)) {
        Json out = pythonFailure("内存不足");
        policy->AfterExecute(sid, out);
        return {.Doc = std::move(out)};
      }
      return {.Failure = err.Text()};
    }
  }
  if (browser) {
    addBrowserEnvironment(env, *browser);
    browser->SetRequestContext(sid, mode, brief);
  }
  applyBillingEnv(ctx, env);
  auto r = py->ExecuteFullAccess(ctx, code, env);
  if (!r) {
    metricErr = scrubbed(r.error(), env);
    return {.Failure = metricErr.Text()};
  }
  Json result = std::move(*r);
  adk::extagent::skilldirective::EmitPythonResult(ctx, result);
  ensureImages(result);
  scrubResult(result, env);
  if (sessionTimedOut()) {
    result["err"] = std::string(SessionTimeoutText);
  } else if (policy) {
    policy->AfterExecute(sid, result);
  }
  return {.Doc = std::move(result)};
}

template <>
void LocalOperator::serve(op<adk::extagent::common::PythonExecSandboxOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  if (auto reason = executionBlockedReason()) return f.resolveMap(pythonFailure(*reason));
  auto m = internal::MapPayload<pyPayload>(payload);
  if (!m) {
    return f.resolveMap(pythonFailure(
        base::Sprintf("python payload must be map[string]any, got %s", internal::TypeOf(payload))));
  }
  f.resolveMap(pythonSandbox(ctx, m->Code, m->Brief, m->BrowserPluginEnabled).Map());
}

template <>
base::Result<adk::extagent::common::JupyterResult> LocalOperator::typed<adk::extagent::common::PythonExecSandboxOp>(
    const base::Context& ctx, const adk::extagent::common::PythonExecParams& p) {
  return runTask<adk::extagent::common::JupyterResult>(
      ctx, adk::extagent::common::PythonExecSandboxOp::Kind,
      [this, p](const base::Context& ctx, base::Error&) {
        if (auto reason = executionBlockedReason()) return internal::PythonAnswer{.Failure = *reason}.Record();
        return pythonSandbox(ctx, p.Code, p.Brief, std::nullopt).Record();
      });
}

internal::PythonAnswer LocalOperator::pythonSandbox(const base::Context& ctx, const std::string& code,
                                                    const std::string& brief, std::optional<bool> browserMode) {
  if (code.empty()) return {.Failure = "code is required"};
  pythonRun run = pythonRunState();
  if (!run.py) return {.Failure = "python executor not configured"};
  pyEnv& env = run.env;
  bool mode = run.browserMode;
  if (browserMode) mode = *browserMode;
  addPerRunEnvironment(env, run.sidProvider, run.runtime, run.cliPath, run.appID, brief, mode);
  const std::shared_ptr<BrowserManager>& browser = run.browser;
  const std::string& sid = run.sid;
  const std::function<base::Error(const base::Context&)>& admit = run.admit;
  const std::shared_ptr<PythonExecutor>& py = run.py;
  if (browser) {
    addBrowserEnvironment(env, *browser);
    browser->SetRequestContext(sid, mode, brief);
  }
  if (admit) {
    if (base::Error err = admit(ctx)) return {.Failure = withoutCredentialValues(err.Text(), env)};
  }
  auto r = py->ExecuteManaged(ctx, code, env);
  if (!r) return {.Failure = withoutCredentialValues(r.error().Text(), env)};
  Json result = std::move(*r);
  adk::extagent::skilldirective::EmitPythonResult(ctx, result);
  ensureImages(result);
  scrubResult(result, env);
  return {.Doc = std::move(result)};
}

namespace {

std::string pythonPermissionType(const std::string& t) {
  const std::string lower = base::ToLower(t);
  if (base::Contains(lower, "delete")) return "permission_delete";
  if (base::Contains(lower, "write")) return "permission_write";
  return "permission_execute";
}

}  // namespace

base::Result<bool> LocalOperator::requestPythonPermission(const base::Context& ctx, const Json& data) {
  const BashAuthProvider& provider = bashAuthProvider_;
  const base::Duration limit = bashAuthTimeout_;
  const std::string& sid = sessionID_;
  if (!provider) return false;
  protocol::BashAuthRequest req;
  std::vector<base::Error> mismatches;
  const pyPermission d = internal::DocRecord<pyPermission>(data, &mismatches);
  req.OriginalType = d.Type;
  for (size_t i = 0; i < d.Paths.size(); ++i) {
    // Only the entries that are texts name paths.
    const std::string at = base::Sprintf("paths[%d]", i);
    const bool text = std::none_of(mismatches.begin(), mismatches.end(), [&](const base::Error& e) {
      const auto* m = base::As<base::record::TypeMismatch>(e);
      return m && m->Path() == at;
    });
    if (text) req.Paths.push_back(d.Paths[i]);
  }
  const std::string& path = d.Path;
  if (!path.empty() && std::find(req.Paths.begin(), req.Paths.end(), path) == req.Paths.end())
    req.Paths.push_back(path);
  req.Type = pythonPermissionType(req.OriginalType);
  req.Brief = d.Brief;
  req.Command = d.Command;
  if (req.Command.empty()) req.Command = path;
  if (data.is_object()) req.Data = base::json::Marshal(data);
  base::Context callCtx = ctx;
  base::CancelFunc cancel = [] {};
  if (limit > base::Duration::zero()) std::tie(callCtx, cancel) = base::WithTimeout(ctx, limit);
  auto granted = provider(callCtx, sid, req);
  cancel();
  return granted;
}

}  // namespace quillo::core::agent
