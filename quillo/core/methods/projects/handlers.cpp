#include "quillo/core/methods/projects/handlers.h"

#include <unistd.h>

#include <regex>

#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pty/watcher.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/signal.h"
#include "base/strings.h"
#include "quillo/core/sessions/builtin_skills.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/method_table.h"
#include "rer-over/pkg/logs/logs.h"

extern char** environ;

namespace quillo::core::methods::projects {

namespace {

namespace errs = quillo::internal::errors;
namespace logs = rer_over::pkg::logs;
using protocol::ProjectVersionErrorDetail;
using protocol::ProjectVersionPreviewRequest;
using protocol::ProjectVersionResult;

constexpr std::string_view previewErrorType = "project_version";
constexpr std::string_view codeOperationCancelled = "VERSION_OPERATION_CANCELLED";
constexpr std::string_view codeOperationFailed = "VERSION_OPERATION_FAILED";
constexpr std::string_view codeRuntimeUnavailable = "VERSION_RUNTIME_UNAVAILABLE";
constexpr std::string_view codeInvalidResponse = "INVALID_VERSION_RESPONSE";

// The preview codes and the catalog entry each is answered with.
const std::map<std::string, std::string, std::less<>>& previewCodes() {
  static const std::map<std::string, std::string, std::less<>> codes = {
      {"PROJECT_BUSY", "ResourceConflict"},
      {"INVALID_SNAPSHOT", "InvalidArgument"},
      {"INVALID_COMMIT_ID", "InvalidArgument"},
      {"INVALID_PREVIEW_PATH", "InvalidArgument"},
      {"PREVIEW_BUILD_FAILED", "InternalError"},
      {"PROJECT_APP_MISMATCH", "InvalidArgument"},
      {"PREVIEW_CACHE_INVALID", "ResourceConflict"},
      {"LOCAL_COMMIT_NOT_FOUND", "NotFount"},
      {"SNAPSHOT_EXPORT_FAILED", "InternalError"},
      {"VERSION_ENTRY_NOT_FOUND", "NotFount"},
      {"INVALID_VERSION_RESPONSE", "InternalError"},
      {"PREVIEW_SOURCE_NOT_FOUND", "NotFount"},
      {"VERSION_OPERATION_FAILED", "InternalError"},
      {"VERSION_IDENTITY_MISMATCH", "InvalidArgument"},
      {"VERSION_IDENTITY_UNVERIFIED", "InvalidArgument"},
      {"VERSION_OPERATION_CANCELLED", "ContextCanceled"},
      {"VERSION_RUNTIME_UNAVAILABLE", "InternalError"},
      {"PROJECT_BINDING_WRITE_FAILED", "InternalError"},
      {"PROJECT_REPOSITORY_NOT_FOUND", "NotFount"},
      {"PROJECT_BINDING_LOOKUP_UNAVAILABLE", "InternalError"},
  };
  return codes;
}

const std::regex& idPattern() {
  static const std::regex re("^[1-9][0-9]*$");
  return re;
}
const std::regex& commitPattern() {
  static const std::regex re("^[0-9a-fA-F]{7,64}$");
  return re;
}
bool isID(const std::string& s) { return std::regex_match(s, idPattern()); }
bool isCommit(const std::string& s) { return std::regex_match(s, commitPattern()); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// projectVersionFailure is the tool's failure report on its standard error.
struct projectVersionFailure {
  ProjectVersionErrorDetail Error;
  static constexpr std::string_view kRecordName = "projectVersionFailure";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("error", s.Error);
  }
};

void sendCode(dispatch::Responder& rsp, std::string_view code) {
  sendProjectVersionError(rsp, ProjectVersionErrorDetail{.Code = std::string(code)});
}

// identityError says what of the request's identity is refused; none when it is whole.
base::Error identityError(const ProjectVersionPreviewRequest& req) {
  const auto& id = req.ProjectVersionIdentity;
  if (id.ProjectPath.empty() || id.ProjectPath[0] != '/') return base::New("project_path must be an absolute path");
  if (!id.AppID.empty() && !isID(id.AppID)) return base::New("app_id must be a decimal id");
  if (!id.CommitID.empty()) {
    if (!isCommit(id.CommitID)) return base::New("commit_id must be 7 to 64 hexadecimal digits");
    if (!isID(id.AppID)) return base::New("app_id must be a decimal id when a commit_id is given");
    if (!isID(id.VersionID)) return base::New("version_id must be a decimal id when a commit_id is given");
  }
  return {};
}

// toolArguments are the tool's arguments, the tool first; none when a protected commit id is
// malformed.
std::optional<std::vector<std::string>> toolArguments(const std::string& tool, const std::string& root,
                                                      const ProjectVersionPreviewRequest& req) {
  const auto& id = req.ProjectVersionIdentity;
  std::vector<std::string> args{tool};
  if (!id.CommitID.empty()) {
    args.insert(args.end(), {"version-preview", root, "--app-id", id.AppID, "--version-id", id.VersionID,
                             "--commit-id", id.CommitID});
    if (id.VersionNo != 0) args.insert(args.end(), {"--version-no", std::to_string(id.VersionNo)});
    if (!id.Entry.empty()) args.insert(args.end(), {"--entry", id.Entry});
    if (!req.ProtectedCommitIDs.empty()) {
      args.push_back("--protected-commit-ids");
      for (const auto& c : req.ProtectedCommitIDs) {
        if (!isCommit(c)) return std::nullopt;
        args.push_back(c);
      }
    }
    return args;
  }
  args.insert(args.end(), {"current-preview", root});
  if (!id.AppID.empty()) args.insert(args.end(), {"--app-id", id.AppID});
  if (!req.FilePath.empty()) args.insert(args.end(), {"--file-path", req.FilePath});
  if (!id.Entry.empty()) args.insert(args.end(), {"--entry", id.Entry});
  return args;
}

// acceptedAnswer: the tool's answer names what was asked for and a page to open.
bool acceptedAnswer(const ProjectVersionPreviewRequest& req, const ProjectVersionResult& got) {
  const auto& id = req.ProjectVersionIdentity;
  if (got.AppID != id.AppID || got.FilePath.empty()) return false;
  if (!id.CommitID.empty()) {
    if (got.VersionID != id.VersionID) return false;
    if (!lower(got.CommitID).starts_with(lower(id.CommitID))) return false;
  }
  return true;
}

struct toolRun {
  base::Error err;  // the run's outcome: a start failure, the input's write failure, the exit
  projectVersionOutput out, errOut;
};

// runTool runs the tool's command: the start byte on its input, its two streams captured, its
// process group killed when ctx ends and on every way out.
void runTool(const base::Context& ctx, const Services& svc, adk::sandbox::pty::SpawnRequest req, toolRun& run) {
  req.OpenStdin = true;
  auto spawned = adk::sandbox::pty::Spawn(req);
  if (!spawned) {
    run.err = spawned.error();
    return;
  }
  auto& proc = **spawned;
  base::Subscription killOnEnd = ctx.Done().OnFire([&proc] { (void)proc.Kill(); });
  // Both streams are read on the process loop, each into its own output.
  std::vector<base::Reader*> streams;
  std::vector<projectVersionOutput*> into;
  if (proc.Stdout) {
    streams.push_back(proc.Stdout.get());
    into.push_back(&run.out);
  }
  if (proc.Stderr) {
    streams.push_back(proc.Stderr.get());
    into.push_back(&run.errOut);
  }
  base::Signal pumped;
  adk::sandbox::pty::StreamPump pump(
      streams, [&into](size_t i, std::string_view data) { into[i]->Write(data); },
      [pumped] { pumped.Fire(); });
  if (base::Error err = proc.Stdin->Write(std::string_view("\x01", 1))) {
    (void)proc.Kill();
    (void)proc.Wait(base::WithoutCancel(ctx));
    run.err = err;
  } else {
    (void)proc.CloseStdin();
    // Cancellation kills the child, which ends this wait.
    run.err = proc.Wait(base::WithoutCancel(ctx));
  }
  killOnEnd.Cancel();
  // A descendant that left the group may hold the streams: what came by then is the output.
  const auto waitOutput = std::chrono::duration_cast<std::chrono::nanoseconds>(svc.OutputWait);
  (void)pumped.WaitUntil(std::chrono::steady_clock::now() + waitOutput);
  pump.Stop();
  // What the tool left behind in its group ends with it.
  (void)proc.Kill();
  (void)proc.CloseStreams();
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::map<std::string, std::string> environmentMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> m;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    m.emplace(e.substr(0, eq), e.substr(eq + 1));  // the first entry of a name counts
  }
  return m;
}

bool isDir(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && st->IsDir();
}
bool isRegular(const std::string& path) {
  auto st = base::fs::Stat(path);
  return st && st->IsRegular();
}

bool missing(const std::string& path) {
  auto st = base::fs::Stat(path);
  return !st && base::Is(st.error(), base::ErrNotExist);
}

}  // namespace

// The start-up program drops the working folder (the project, which the agent writes) from the
// module path before its first import, so that nothing of the project runs outside the sandbox;
// the tool's own folder takes its place, as when the tool is started by its path.
const std::string_view projectVersionStartup =
    "import sys; sys.path.pop(0) if sys.path[:1]==[''] else None; import os,runpy; "
    "ready=sys.stdin.buffer.read(1); sys.argv=sys.argv[1:]; "
    "sys.path.insert(0,os.path.dirname(os.path.abspath(sys.argv[0]))) if ready else None; "
    "sys.exit(1) if not ready else runpy.run_path(sys.argv[0],run_name='__main__')";

void projectVersionOutput::Write(std::string_view data) {
  const size_t room = MaxBytes - buf_.size();
  buf_.append(data.substr(0, std::min(room, data.size())));
}

void sendProjectVersionError(dispatch::Responder& rsp, ProjectVersionErrorDetail detail) {
  auto it = previewCodes().find(detail.Code);
  if (detail.Code.empty() || it == previewCodes().end()) {
    detail = ProjectVersionErrorDetail{.Code = std::string(codeOperationFailed)};
    it = previewCodes().find(detail.Code);
  }
  detail.Type = std::string(previewErrorType);
  if (!isCommit(detail.CommitID)) detail.CommitID.clear();
  if (!isID(detail.VersionID)) detail.VersionID.clear();
  errs::BusinessErrorData data = errs::NewBusinessErrorData(it->second);
  data.Detail = base::record::Marshal(detail).value_or("");
  rsp.FailSpec(errs::RPCErrorSpec{.Code = errs::CodeInvalidRequest, .Name = "", .Data = std::move(data)});
}

std::optional<ProjectVersionResult> legacyProjectVersionPreview(const std::string& root, const std::string& appID,
                                                                const std::string& filePath,
                                                                const std::string& entry) {
  if (!appID.empty() && !legacyProjectAppMatches(root, appID)) return std::nullopt;
  std::string candidate;
  if (filePath.empty()) {
    const std::string page = entry.empty() ? "index.html" : entry;
    candidate = base::fs::Join({root, "dist", page});
    if (!base::fs::Stat(candidate)) candidate = base::fs::Join({root, page});
  } else if (filePath[0] == '/') {
    candidate = filePath;
  } else {
    candidate = base::fs::Join({root, filePath});
  }
  auto real = adk::sandbox::resolve::ResolveExisting(candidate);
  if (!real || !projectPathWithin(root, *real)) return std::nullopt;
  auto st = base::fs::Stat(*real);
  if (!st || !st->IsRegular()) return std::nullopt;
  const std::string ext = lower(base::fs::Ext(*real));
  if (ext != ".html" && ext != ".htm") return std::nullopt;
  return ProjectVersionResult{.Mode = "legacy_current", .AppID = appID, .ProjectPath = root, .FilePath = *real};
}

std::vector<std::string> projectVersionEnvironment(std::vector<std::string> env, const std::string& credential,
                                                   const std::string& region) {
  std::erase_if(env, [](const std::string& e) {
    const std::string_view name = envName(e);
    for (std::string_view dropped : {"TMP_QU_UUID", "CC_REGION", "SESSION_ID", "PYTHONUTF8", "PYTHONIOENCODING"}) {
      if (equalFoldASCII(name, dropped)) return true;
    }
    return false;
  });
  env.push_back("TMP_QU_UUID=" + credential);
  env.push_back("CC_REGION=" + region);
  env.push_back("PYTHONUTF8=1");
  env.push_back("PYTHONIOENCODING=utf-8");
  return env;
}

std::vector<std::string> projectVersionNodeEnvironment(std::vector<std::string> env, const std::string& node) {
  if (node.empty() || node[0] != '/') return env;
  std::string prefix = node;
  const std::string bin = base::fs::Join({node, "bin"});
  if (auto st = base::fs::Stat(bin); st && st->IsDir()) prefix = bin + ":" + node;
  for (auto& e : env) {
    const std::string_view name = envName(e);
    if (name.size() == e.size() || !equalFoldASCII(name, "PATH")) continue;
    e = std::string(name) + "=" + prefix + ":" + e.substr(name.size() + 1);
    return env;
  }
  env.push_back("PATH=" + prefix);
  return env;
}

void handleProjectVersion(const base::Context& ctx, const Services& svc, const dispatch::Request& req,
                          dispatch::Responder rsp) {
  // A preview the lifecycle refused comes with its context already ended.
  if (ctx.Err()) return sendCode(rsp, codeOperationCancelled);
  ProjectVersionPreviewRequest params;
  base::Error refused = req.Params.empty() ? base::New("project_path is required") : base::Error();
  if (!refused) refused = protocol::UnmarshalValue(req.Params, params);
  if (!refused) refused = identityError(params);
  if (refused) {
    rsp.FailInvalidParams(refused);
    return;
  }
  const auto& id = params.ProjectVersionIdentity;
  dispatch::Lease lease;
  if (svc.Admit) {
    dispatch::PersistenceAdmission a = svc.Admit(rsp);
    if (!a.Admitted) return;  // the account's refusal has been answered
    lease = dispatch::Lease(std::move(a));
  }

  auto root = adk::sandbox::resolve::ResolveExisting(id.ProjectPath);
  if (!root || !isDir(*root)) {
    rsp.FailSpec(errs::NewInvalidParamsErrorSpec(base::New("project_path is not an existing folder"), "project_path",
                                                 "PermissionDenied"));
    return;
  }

  if (!id.AppID.empty()) {
    if (base::Error err = ensureProjectAppBinding(ctx, {.Apps = svc.Apps, .Files = svc.Files}, *root, id.AppID)) {
      if (const auto* be = base::As<projectBindingError>(err)) return sendCode(rsp, be->code());
      rsp.FailSpec(errs::RPCErrorSpecFor(err));
      return;
    }
  }

  if (id.CommitID.empty()) {
    if (!params.FilePath.empty()) {
      const std::string joined =
          params.FilePath[0] == '/' ? params.FilePath : base::fs::Join({*root, params.FilePath});
      if (!projectPathWithin(*root, joined)) return sendCode(rsp, CodeInvalidPreviewPath);
    }
    if (auto page = legacyProjectVersionPreview(*root, id.AppID, params.FilePath, id.Entry);
        page && missing(base::fs::Join({base::fs::Dir(page->FilePath), "package.json"}))) {
      rsp.Send(*page);
      return;
    }
  }

  const std::string builtin =
      svc.BuiltinSkillsDir ? svc.BuiltinSkillsDir() : sessions::resolveSessionBuiltinSkillsDir("");
  const std::string tool =
      builtin.empty() ? "" : base::fs::Join({builtin, "web-builder", "scripts", "web_builder_cli.py"});
  if (svc.Settings.Python.empty() || tool.empty() || !isRegular(tool)) {
    return sendCode(rsp, codeRuntimeUnavailable);
  }
  auto toolArgs = toolArguments(tool, *root, params);
  if (!toolArgs) {
    rsp.FailInvalidParams(base::New("protected_commit_ids must be 7 to 64 hexadecimal digits each"));
    return;
  }

  std::vector<std::string> env = projectVersionEnvironment(svc.Environ ? svc.Environ() : processEnviron(),
                                                           svc.SessionCredential ? svc.SessionCredential() : "",
                                                           svc.Settings.Region);
  env = projectVersionNodeEnvironment(std::move(env), svc.Settings.Node);
  std::vector<std::string> args{"-u", "-c", std::string(projectVersionStartup)};
  args.insert(args.end(), toolArgs->begin(), toolArgs->end());

  auto [runCtx, cancel] = base::WithTimeout(ctx, svc.RunLimit);
  toolRun run;
  runTool(runCtx, svc,
          adk::sandbox::pty::SpawnRequest{
              .Program = svc.Settings.Python,
              .Args = std::move(args),
              .Cwd = *root,
              // It runs outside every sandbox in the project's folder, which sandboxed commands
              // may write: nothing there may start by itself.
              .Env = adk::sandbox::manager::OutsideSandboxEnvironment(environmentMap(env))},
          run);
  const bool ended = static_cast<bool>(runCtx.Err());
  cancel();
  if (run.err) {
    if (ended) return sendCode(rsp, codeOperationCancelled);
    logs::WithContext(ctx)
        ->WithFields({"component", "project_version", "err", run.err.Text()})
        ->Warn("project version tool failed");
    auto report = base::record::Decode<projectVersionFailure>(run.errOut.Bytes());
    if (!report) return sendCode(rsp, codeOperationFailed);
    return sendProjectVersionError(rsp, report->Error);
  }
  auto answer = base::record::Decode<ProjectVersionResult>(run.out.Bytes());
  if (!answer || !acceptedAnswer(params, *answer)) return sendCode(rsp, codeInvalidResponse);
  rsp.Send(*answer);
}

base::Error Register(dispatch::Table& table, Services svc) {
  return table.Handle(protocol::MethodProjectVersionPreview, dispatch::Scope::Unscoped, dispatch::Access::LoggedIn,
                      [svc = std::move(svc)](const base::Context& ctx, const dispatch::Request& req,
                                             dispatch::Responder rsp) {
                        handleProjectVersion(ctx, svc, req, std::move(rsp));
                      });
}

}  // namespace quillo::core::methods::projects
