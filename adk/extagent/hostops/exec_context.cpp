// The execution-context adapter that turns typed tool calls into host operations.
#include "adk/extagent/hostops/exec_context.h"

#include "adk/extagent/hostops/host_operations.h"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "base/fmt.h"
#include "base/json.h"
#include "base/time.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::common {

using json = nlohmann::json;

namespace {

namespace logs = rer_over::pkg::logs;

// encodedSizeHint is about the size of a document's encoding, its texts taken as they stand: a
// large answer (a file's content) is encoded into one allocation instead of doubling into it.
size_t encodedSizeHint(const json& v) {
  size_t n = 2;
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + encodedSizeHint(it.value());
      return n;
    case json::value_t::array:
      for (const auto& e : v) n += 1 + encodedSizeHint(e);
      return n;
    default:
      return 24;
  }
}

// parseResult turns a host answer into T the way the peers' JSON decoder does: missing and null
// members leave fields empty, unknown members are ignored, and the first member of the wrong kind
// is the error. A record answer is read through its JSON form.
template <class T>
base::Result<T> parseResult(const logs::LoggerPtr& log, const OpValue& raw) {
  if (raw.IsNone()) {
    log->Warn("parseResult raw is nil");
    return T{};
  }
  std::string text;
  if (const json* doc = raw.Doc()) {
    const size_t hint = encodedSizeHint(*doc);
    text.reserve(hint + hint / 16);  // room for the escapes of an ordinary text
    base::json::AppendMarshal(text, *doc);
  } else {
    text = base::json::Marshal(raw.ToJSON());
  }
  auto out = base::record::Decode<T>(text);
  if (!out) log->WithError(out.error())->Error("parseResult: decoding the answer failed");
  return out;
}

// defaultText is a value in the default text form of the answer in a parse failure.
std::string defaultText(const OpValue& v) {
  if (v.IsNone()) return "<nil>";
  const json j = v.ToJSON();
  if (j.is_string()) return j.get<std::string>();
  return base::json::Marshal(j);
}

class defaultSandboxStatusProvider final : public SandboxStatusProvider {
 public:
  bool SandboxStatus(const base::Context&) override { return false; }
};

// ---- the families' roads: typed on the host's own executor, or through its generic operations

// typedRoad<Op> is what the log shows of an operation run on the host's executor: shown(req) is
// its payload in the debug line (absent: no line), tool the name it logs under (then no payload is
// shown: commands are not logged), relayed that its answer is the tool's to read (no log; a failure
// is the result step's).
template <class T>
concept Recorded = requires { T::kRecordName; };

template <class Op>
struct typedRoad {
  static constexpr std::string_view tool = "";
  static constexpr bool relayed = false;
  static std::optional<json> shown(const typename Op::Request& p) {
    if constexpr (Recorded<typename Op::Request>) {
      json doc;
      internal::RecordDocument(base::record::Marshal(p).value_or("{}"), doc);
      return doc;
    } else {
      return std::nullopt;
    }
  }
};

// typedRoad<void> is the road of an operation that shows nothing.
template <>
struct typedRoad<void> {
  static constexpr std::string_view tool = "";
  static constexpr bool relayed = false;
  template <class R>
  static std::optional<json> shown(const R&) {
    return std::nullopt;
  }
};

template <>
struct typedRoad<ReadFileOp> : typedRoad<void> {
  static std::optional<json> shown(const ReadFileParams& p) {
    json payload{{"path", p.Path}};
    if (p.StartLine) payload["start_line"] = *p.StartLine;
    if (p.LineLimit) payload["line_limit"] = *p.LineLimit;
    if (p.Raw) payload["raw"] = true;
    return payload;
  }
};
template <>
struct typedRoad<WriteFileOp> : typedRoad<void> {
  static std::optional<json> shown(const WriteFileParams& p) { return json{{"path", p.Path}, {"mode", p.Mode}}; }
};
template <>
struct typedRoad<EditFileOp> : typedRoad<void> {
  static std::optional<json> shown(const EditFileParams& p) {
    return json{{"path", p.Path}, {"edits_count", p.Edits.size()}};
  }
};
template <>
struct typedRoad<DownloadFileOp> : typedRoad<void> {
  static std::optional<json> shown(const DownloadFileParams& p) { return json{{"path", p.Path}}; }
};
template <>
struct typedRoad<StatOp> : typedRoad<void> {
  static std::optional<json> shown(const StatParams& p) { return json{{"path", p.Path}}; }
};
template <>
struct typedRoad<BashExecOp> : typedRoad<void> {
  static constexpr std::string_view tool = "ExecBash";
};
template <>
struct typedRoad<BashExecSandboxOp> : typedRoad<void> {
  static constexpr std::string_view tool = "ExecBashSandbox";
};
template <>
struct typedRoad<AwaitProcessOp> : typedRoad<void> {
  static std::optional<json> shown(const AwaitExecParams& p) {
    return json{
        {"task_id", p.TaskID}, {"timeout", p.Timeout}, {"max_tokens", p.MaxTokens}, {"terminate", p.Terminate}};
  }
};
template <>
struct typedRoad<JupyterExecOp> : typedRoad<void> {
  static std::optional<json> shown(const PythonExecParams& p) { return json{{"code", p.Code}, {"brief", p.Brief}}; }
};
template <>
struct typedRoad<PythonExecSandboxOp> : typedRoad<JupyterExecOp> {};
template <>
struct typedRoad<TimerTaskOp> : typedRoad<void> {
  static constexpr bool relayed = true;
};
template <>
struct typedRoad<ConnectorManageOp> : typedRoad<TimerTaskOp> {};
template <>
struct typedRoad<ConnectorExecOp> : typedRoad<TimerTaskOp> {};
template <>
struct typedRoad<ManageSkillsOp> : typedRoad<TimerTaskOp> {};

// stepped names the result as the failing step of a typed call.
template <class T>
base::Result<T> stepped(base::Result<T> got) {
  if (!got)
    return std::unexpected(base::Error(std::make_shared<OperationStepError>(OperationStep::Result, got.error())));
  return got;
}

// runTyped runs one operation on the host's executor of its family: request and answer stay
// records all the way. The log shows what an operation through NewOperation shows.
template <class Op>
base::Result<typename Op::Result> runTyped(const base::Context& ctx, typename Op::Family& executor,
                                           const typename Op::Request& req) {
  using road = typedRoad<Op>;
  if constexpr (road::relayed) {
    return stepped(Run<Op>(executor, ctx, req));
  } else {
    logs::LoggerPtr log = logs::WithContext(ctx);
    if (!road::tool.empty()) log = log->WithDetails({logs::Value("tool"), logs::Value(std::string(road::tool))});
    if (road::tool.empty() && log->Enabled(logs::EntryLevel::Debug)) {
      if (std::optional<json> shown = road::shown(req)) {
        log->Debug(base::Sprintf("Waiting for result of %s operation with: %s", Op::Kind,
                                 rer_over::pkg::diagnosticlog::SafeText(base::json::Marshal(*shown))));
      }
    }
    auto got = Run<Op>(executor, ctx, req);
    if (!got) log->WithError(got.error())->Error(base::Sprintf("%s(%s) failed", "Result", Op::Kind));
    return got;
  }
}

// exchange runs one host operation: create, start, end, wait, and read the answer into T.
template <class T>
base::Result<T> exchange(OperationHost& host, const base::Context& ctx, const OperationType& kind,
                         std::string_view label, OpValue start, OpValue end, const json* debug,
                         std::string_view tool = "", const std::string* rawPath = nullptr) {
  logs::LoggerPtr log = logs::WithContext(ctx);
  if (!tool.empty()) log = log->WithDetails({logs::Value("tool"), logs::Value(std::string(tool))});
  auto failed = [&](std::string_view step, const base::Error& err) {
    log->WithError(err)->Error(base::Sprintf("%s(%s) failed", step, label));
  };
  auto op = host.NewOperation(ctx, kind);
  if (!op) {
    failed("NewOperation", op.error());
    return std::unexpected(op.error());
  }
  if (auto err = (*op)->Start(start)) {
    failed("Start", err);
    return std::unexpected(err);
  }
  auto fut = (*op)->End(end);
  if (!fut) {
    failed("End", fut.error());
    return std::unexpected(fut.error());
  }
  if (tool.empty() && log->Enabled(logs::EntryLevel::Debug)) {
    // Payloads carry code and commands: they reach the log only redacted.
    const std::string shown = debug ? base::json::Marshal(*debug) : defaultText(start);
    log->Debug(base::Sprintf("Waiting for result of %s operation with: %s", label,
                             rer_over::pkg::diagnosticlog::SafeText(shown)));
  }
  auto value = (*fut)->Result();
  if (!value) {
    failed("Result", value.error());
    return std::unexpected(value.error());
  }
  if (value->IsNone()) {
    // No answer is a failure of the work, not an empty success (a shell run did not exit 0).
    log->Warn("parseResult raw is nil");
    T out{};
    out.Err = "操作响应为空";
    if constexpr (std::is_same_v<T, SandboxBashResult>) out.ExitCode = -1;
    return out;
  }
  auto parsed = parseResult<T>(log, *value);
  if (parsed) return parsed;
  failed("parseResult", parsed.error());
  T out{};
  if constexpr (std::is_same_v<T, ReadFileResult>) {
    if (rawPath) {
      out.Err = base::Sprintf("操作响应解析失败: %v（path=%s）", parsed.error(), *rawPath);
      out.Path = *rawPath;
      return out;
    }
  }
  out.Err = base::Sprintf("操作响应解析失败: %v, 响应: %s", parsed.error(), defaultText(*value));
  return out;
}

// relayJSON runs one host operation with a JSON payload and keeps its answer as it came.
base::Result<RelayedAnswer> relayJSON(OperationHost& host, const base::Context& ctx, std::string_view kind,
                                      json payload) {
  auto fail = [](OperationStep step, base::Error err) -> base::Result<RelayedAnswer> {
    return std::unexpected(base::Error(std::make_shared<OperationStepError>(step, std::move(err))));
  };
  auto op = host.NewOperation(ctx, OperationType(kind));
  if (!op) return fail(OperationStep::Create, op.error());
  if (auto err = (*op)->Start(OpValue(std::move(payload)))) return fail(OperationStep::Start, err);
  auto fut = (*op)->End(OpValue());
  if (!fut) return fail(OperationStep::End, fut.error());
  auto value = (*fut)->Result();
  if (!value) return fail(OperationStep::Result, value.error());
  RelayedAnswer out;
  if (const json* doc = value->Doc(); doc && doc->is_object()) out.Err = base::json::TextMember(*doc, "err");
  out.Answer = std::move(*value);
  return out;
}

// skillsAnswer reads the skill manager's answer as its typed call gives it; an answer that does
// not decode answers with that failure as its err.
ManageSkillsResult skillsAnswer(const base::Context& ctx, const ManageSkillsParams& p, const OpValue& raw) {
  auto log = logs::WithContext(ctx);
  auto parsed = parseResult<ManageSkillsResult>(log, raw);
  if (!parsed) {
    log->WithError(parsed.error())
        ->Error(base::Sprintf("[manage_skills] parse result failed, raw: %v", defaultText(raw)));
    return ManageSkillsResult{.Err = base::Sprintf("解析响应失败: %v", parsed.error())};
  }
  if (p.Action == "inspect") {
    if (const json* doc = raw.Doc(); doc && doc->is_object()) parsed->Report = base::json::Marshal(*doc);
  }
  return std::move(*parsed);
}

// runGeneric runs one operation through the host's generic operations. An operation whose answer
// the tool reads is relayed as it came; any other sends its request's JSON form and reads the
// answer into its result record. The operations below keep the payloads their hosts were written
// for.
template <class Op>
base::Result<typename Op::Result> runGeneric(OperationHost& host, const base::Context& ctx,
                                             const typename Op::Request& req) {
  if constexpr (std::is_same_v<typename Op::Result, RelayedAnswer>) {
    json payload;
    internal::RecordDocument(base::record::Marshal(req).value_or("{}"), payload);
    return relayJSON(host, ctx, Op::Kind, std::move(payload));
  } else {
    json payload;
    internal::RecordDocument(base::record::Marshal(req).value_or("{}"), payload);
    return exchange<typename Op::Result>(host, ctx, OperationType(Op::Kind), Op::Kind, std::move(payload), OpValue(),
                                         nullptr);
  }
}

template <>
base::Result<ReadFileResult> runGeneric<ReadFileOp>(OperationHost& host, const base::Context& ctx,
                                                    const ReadFileParams& p) {
  const std::string* rawPath = p.Raw ? &p.Path : nullptr;
  return exchange<ReadFileResult>(host, ctx, "fs_read_file", "fs_read_file", *typedRoad<ReadFileOp>::shown(p),
                                  OpValue(), nullptr, "", rawPath);
}
template <>
base::Result<WriteFileResult> runGeneric<WriteFileOp>(OperationHost& host, const base::Context& ctx,
                                                      const WriteFileParams& p) {
  json payload{{"path", p.Path}, {"content", p.Content}, {"mode", p.Mode}};
  OpValue start(payload);
  OpValue end(std::move(payload));
  const json debug = *typedRoad<WriteFileOp>::shown(p);
  return exchange<WriteFileResult>(host, ctx, "fs_write_file", "fs_write_file", std::move(start), std::move(end),
                                   &debug);
}
template <>
base::Result<EditFileResult> runGeneric<EditFileOp>(OperationHost& host, const base::Context& ctx,
                                                    const EditFileParams& p) {
  json edits = json::array();
  for (const auto& e : p.Edits) edits.push_back(json{{"find", e.Find}, {"replace", e.Replace}, {"all", e.All}});
  const json debug = *typedRoad<EditFileOp>::shown(p);
  return exchange<EditFileResult>(host, ctx, "fs_edit_file", "fs_edit_file",
                                  json{{"path", p.Path}, {"edits", std::move(edits)}}, OpValue(), &debug);
}
template <>
base::Result<ListDirResult> runGeneric<ListDirOp>(OperationHost& host, const base::Context& ctx,
                                                  const ListDirParams& p) {
  return exchange<ListDirResult>(host, ctx, "fs_list_dir", "fs_list_dir", RecordValue(p), OpValue(), nullptr);
}
template <>
base::Result<DownloadFileResult> runGeneric<DownloadFileOp>(OperationHost& host, const base::Context& ctx,
                                                            const DownloadFileParams& p) {
  const json debug = *typedRoad<DownloadFileOp>::shown(p);
  return exchange<DownloadFileResult>(host, ctx, "fs_download_file", "fs_download_file",
                                      json{{"url", p.URL}, {"path", p.Path}}, OpValue(), &debug);
}
template <>
base::Result<StatResult> runGeneric<StatOp>(OperationHost& host, const base::Context& ctx, const StatParams& p) {
  return exchange<StatResult>(host, ctx, "fs_stat", "fs_stat", json{{"path", p.Path}}, OpValue(), nullptr);
}
template <>
base::Result<SandboxBashResult> runGeneric<BashExecOp>(OperationHost& host, const base::Context& ctx,
                                                       const BashExecParams& p) {
  return exchange<SandboxBashResult>(host, ctx, "bash_exec", "bash_exec", RecordValue(p), OpValue(), nullptr,
                                     "ExecBash");
}
template <>
base::Result<SandboxBashResult> runGeneric<BashExecSandboxOp>(OperationHost& host, const base::Context& ctx,
                                                              const BashExecParams& p) {
  return exchange<SandboxBashResult>(host, ctx, "bash_exec_sandbox", "bash_exec_sandbox", RecordValue(p),
                                     OpValue(), nullptr, "ExecBashSandbox");
}
template <>
base::Result<AwaitResult> runGeneric<AwaitProcessOp>(OperationHost& host, const base::Context& ctx,
                                                     const AwaitExecParams& p) {
  return exchange<AwaitResult>(host, ctx, "await_process", "await_process", *typedRoad<AwaitProcessOp>::shown(p),
                               OpValue(), nullptr);
}
template <>
base::Result<JupyterResult> runGeneric<JupyterExecOp>(OperationHost& host, const base::Context& ctx,
                                                      const PythonExecParams& p) {
  return exchange<JupyterResult>(host, ctx, "jupyter_exec", "jupyter", *typedRoad<JupyterExecOp>::shown(p), OpValue(),
                                 nullptr);
}
template <>
base::Result<JupyterResult> runGeneric<PythonExecSandboxOp>(OperationHost& host, const base::Context& ctx,
                                                            const PythonExecParams& p) {
  return exchange<JupyterResult>(host, ctx, "python_exec_sandbox", "jupyter", *typedRoad<JupyterExecOp>::shown(p),
                                 OpValue(), nullptr);
}
template <>
base::Result<BashAuthResult> runGeneric<BashAuthOp>(OperationHost& host, const base::Context& ctx,
                                                    const PermissionRequestData& p) {
  return exchange<BashAuthResult>(host, ctx, "bash_auth", "bash_auth", RecordValue(p), OpValue(), nullptr);
}
template <>
base::Result<ManageSkillsResult> runGeneric<ManageSkillsOp>(OperationHost& host, const base::Context& ctx,
                                                            const ManageSkillsParams& p) {
  json payload{{"action", p.Action}};
  if (!p.Names.empty()) payload["names"] = p.Names;
  if (!p.Path.empty()) payload["path"] = p.Path;
  auto got = relayJSON(host, ctx, ManageSkillsOp::Kind, std::move(payload));
  if (!got) return std::unexpected(got.error());
  return skillsAnswer(ctx, p, got->Answer);
}

// hostRoads serve every family of a host (one adapter a family): on the host's executor of the
// family when it has one at the call, else through its generic operations.
class hostRoads final {
 public:
  explicit hostRoads(LocalExecutionContextManager& host) : host_(host) {}

  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req) {
    if (auto* own = ownOf(std::type_identity<typename Op::Family>{})) return runTyped<Op>(ctx, *own, req);
    return runGeneric<Op>(host_, ctx, req);
  }

 private:
  FileExecutor* ownOf(std::type_identity<FileExecutor>) { return host_.Files(); }
  ShellExecutor* ownOf(std::type_identity<ShellExecutor>) { return host_.Shell(); }
  PythonCodeExecutor* ownOf(std::type_identity<PythonCodeExecutor>) { return host_.Python(); }
  ClientRequestExecutor* ownOf(std::type_identity<ClientRequestExecutor>) { return host_.ClientRequests(); }
  ConnectorExecutor* ownOf(std::type_identity<ConnectorExecutor>) { return host_.Connectors(); }
  SkillsExecutor* ownOf(std::type_identity<SkillsExecutor>) { return host_.Skills(); }

  LocalExecutionContextManager& host_;
};

class executionContextManagerAdapter final : public ExecutionContextManager {
 public:
  explicit executionContextManagerAdapter(std::shared_ptr<LocalExecutionContextManager> host)
      : host_(std::move(host)),
        manager_(*host_->ContextManagerOf()),
        wiki_(host_->Wiki()),
        parent_(host_->Parent()),
        sandbox_(manager_.Capabilities().Sandbox),
        roads_(*host_),
        served_(roads_) {
    if (!sandbox_) sandbox_ = &defaultSandbox_;
  }

  ContextManager& Manager() override { return manager_; }
  WikiPageStore& Wiki() override { return wiki_; }
  ParentIDProvider& Parent() override { return parent_; }
  SandboxStatusProvider& Sandbox() override { return *sandbox_; }
  const HostFamilies& Families() override { return served_.Families(); }

  // ---- operations that are no family's

  base::Result<PipInstallResult> PipInstall(const base::Context& ctx, const std::vector<std::string>& packages,
                                            bool upgrade, const std::string& indexURL) override {
    json p{{"packages", packages}, {"upgrade", upgrade}};
    if (!indexURL.empty()) p["index_url"] = indexURL;
    return exchange<PipInstallResult>(*host_, ctx, "pip_install", "pip_install", std::move(p), OpValue(), nullptr);
  }

 private:
  std::shared_ptr<LocalExecutionContextManager> host_;
  // The host's parts, named once: they live as long as the host, which this owns.
  ContextManager& manager_;
  WikiPageStore& wiki_;
  ParentIDProvider& parent_;
  SandboxStatusProvider* sandbox_;
  defaultSandboxStatusProvider defaultSandbox_;
  hostRoads roads_;
  FamilyAdapters<hostRoads> served_;
};

}  // namespace

const HostFamilies& FamiliesOf(ExecutionContextManager& m) { return m.Families(); }

std::pair<OperationStep, base::Error> StepOf(const base::Error& err) {
  if (const auto* s = base::As<OperationStepError>(err)) return {s->Step, s->Cause};
  return {OperationStep::Result, err};
}

base::Result<std::shared_ptr<ExecutionContextManager>> ExecutionContextManagerWrapper(
    const base::Context&, std::shared_ptr<LocalExecutionContextManager> host) {
  if (!host || !host->ContextManagerOf()) {
    return std::unexpected(base::New("harness: host must provide runtime.ContextManager"));
  }
  return std::shared_ptr<ExecutionContextManager>(std::make_shared<executionContextManagerAdapter>(std::move(host)));
}

}  // namespace adk::extagent::common
