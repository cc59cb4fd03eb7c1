// Host operations by family, typed end to end. Each operation kind has one request and one result
// record; an executor runs the operations of one family in the host's process, and Run<Op> hands
// the request to the executor of Op's family, so nothing is turned into JSON and back on the way:
//
//   if (FileExecutor* files = host.Files())
//     auto got = Run<ReadFileOp>(*files, ctx, {.Path = "notes.txt"});   // Result<ReadFileResult>
//
// A failure of the operation itself (cancelled, host closed) is the Result's error; what the work
// found (a missing file, a refused path) is the result's Err text, as the host's answer holds it.
// The kind strings stay: they name the operation in the host's log line and metrics, and reach a
// host's generic operations (NewOperation) when it runs no executor of the family.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::common {

// EditFileParams are the edits of one file, applied in order.
struct EditFileParams {
  std::string Path;
  std::vector<EditOperation> Edits;
};

// FileExecutor runs the files family.
class FileExecutor {
 public:
  virtual ~FileExecutor() = default;
  virtual base::Result<ReadFileResult> ReadFile(const base::Context& ctx, const ReadFileParams& p) = 0;
  virtual base::Result<WriteFileResult> WriteFile(const base::Context& ctx, const WriteFileParams& p) = 0;
  virtual base::Result<EditFileResult> EditFile(const base::Context& ctx, const EditFileParams& p) = 0;
  virtual base::Result<ListDirResult> ListDir(const base::Context& ctx, const ListDirParams& p) = 0;
  virtual base::Result<DownloadFileResult> DownloadFile(const base::Context& ctx, const DownloadFileParams& p) = 0;
  virtual base::Result<StatResult> Stat(const base::Context& ctx, const StatParams& p) = 0;
};

// ShellExecutor runs the shell family: commands, commands under the session's sandbox profile,
// and waits on the session's background tasks.
class ShellExecutor {
 public:
  virtual ~ShellExecutor() = default;
  virtual base::Result<SandboxBashResult> ExecBash(const base::Context& ctx, const BashExecParams& p) = 0;
  virtual base::Result<SandboxBashResult> ExecBashSandbox(const base::Context& ctx,
                                                          const BashExecParams& p) = 0;
  virtual base::Result<AwaitResult> AwaitProcess(const base::Context& ctx, const AwaitExecParams& p) = 0;
};

// PythonExecParams are a Python run's code and the brief shown for it.
struct PythonExecParams {
  std::string Code;
  std::string Brief;
};

// PythonCodeExecutor runs the Python family: code with full access, and code in the managed
// (sandboxed) runtime.
class PythonCodeExecutor {
 public:
  virtual ~PythonCodeExecutor() = default;
  virtual base::Result<JupyterResult> ExecJupyter(const base::Context& ctx, const PythonExecParams& p) = 0;
  virtual base::Result<JupyterResult> ExecPythonSandbox(const base::Context& ctx,
                                                        const PythonExecParams& p) = 0;
};

// ClientRequestExecutor runs what the host asks its client: the approval of a command, an action
// on the timed prompts, an action on the connector list.
class ClientRequestExecutor {
 public:
  virtual ~ClientRequestExecutor() = default;
  virtual base::Result<BashAuthResult> BashAuth(const base::Context& ctx, const PermissionRequestData& p) = 0;
  virtual base::Result<TimerTaskResult> TimerTask(const base::Context& ctx, const TimerTaskParams& p) = 0;
  virtual base::Result<ConnectorManageResult> ConnectorManage(const base::Context& ctx,
                                                              const ConnectorManageParams& p) = 0;
};

// ConnectorExecutor runs the connectors family: calls through the session's connectors.
class ConnectorExecutor {
 public:
  virtual ~ConnectorExecutor() = default;
  virtual base::Result<ConnectorExecResult> ConnectorExec(const base::Context& ctx,
                                                          const ConnectorExecParams& p) = 0;
};

// SkillsExecutor runs the skills family: list, install, uninstall and inspect the session's skills.
class SkillsExecutor {
 public:
  virtual ~SkillsExecutor() = default;
  virtual base::Result<ManageSkillsResult> ManageSkills(const base::Context& ctx, const ManageSkillsParams& p) = 0;
};

// RenderFilePreviewParams name a workspace file and how to render its preview; an option left
// out takes the host's default.
struct RenderFilePreviewParams {
  std::string Path;
  std::string URL;     // previews are of local files: a URL is refused
  std::string Format;  // "jpeg" (or "jpg"), else PNG
  std::optional<bool> FullPage;
  std::optional<double> DeviceScaleFactor;
  std::optional<int64_t> Quality, Width, Height, MaxHeight, MaxEdge;
};

// RenderFilePreviewResult is the preview image: standard Base64, its MIME type and byte count.
struct RenderFilePreviewResult : BaseResult {
  std::string Base64;
  std::string MimeType;
  int64_t Bytes = 0;

  static constexpr std::string_view kRecordName = "RenderFilePreviewResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("base64", s.Base64, base::record::OmitEmpty);
    v("mime_type", s.MimeType, base::record::OmitEmpty);
    v("bytes", s.Bytes, base::record::OmitEmpty);
  }
};

// PreviewExecutor runs the preview family: a workspace file rendered to an image.
class PreviewExecutor {
 public:
  virtual ~PreviewExecutor() = default;
  virtual base::Result<RenderFilePreviewResult> RenderFilePreview(const base::Context& ctx,
                                                                  const RenderFilePreviewParams& p) = 0;
};

// HostOperation declares an operation once: its request and result records, its family and the
// family's method that runs it; the operation adds its kind.
template <class Req, class Res, class Fam, base::Result<Res> (Fam::*Method)(const base::Context&, const Req&)>
struct HostOperation {
  using Request = Req;
  using Result = Res;
  using Family = Fam;
  static base::Result<Result> Call(Family& f, const base::Context& ctx, const Request& r) {
    return (f.*Method)(ctx, r);
  }
};

// The files family: a file read (or a line window of it), written, edited, a folder listed, a
// URL downloaded to a file, a path looked at.
struct ReadFileOp : HostOperation<ReadFileParams, ReadFileResult, FileExecutor, &FileExecutor::ReadFile> {
  static constexpr std::string_view Kind = "fs_read_file";
};
struct WriteFileOp : HostOperation<WriteFileParams, WriteFileResult, FileExecutor, &FileExecutor::WriteFile> {
  static constexpr std::string_view Kind = "fs_write_file";
};
struct EditFileOp : HostOperation<EditFileParams, EditFileResult, FileExecutor, &FileExecutor::EditFile> {
  static constexpr std::string_view Kind = "fs_edit_file";
};
struct ListDirOp : HostOperation<ListDirParams, ListDirResult, FileExecutor, &FileExecutor::ListDir> {
  static constexpr std::string_view Kind = "fs_list_dir";
};
struct DownloadFileOp
    : HostOperation<DownloadFileParams, DownloadFileResult, FileExecutor, &FileExecutor::DownloadFile> {
  static constexpr std::string_view Kind = "fs_download_file";
};

struct StatOp : HostOperation<StatParams, StatResult, FileExecutor, &FileExecutor::Stat> {
  static constexpr std::string_view Kind = "fs_stat";
};

// The shell family.
struct BashExecOp
    : HostOperation<BashExecParams, SandboxBashResult, ShellExecutor, &ShellExecutor::ExecBash> {
  static constexpr std::string_view Kind = "bash_exec";
};
struct BashExecSandboxOp
    : HostOperation<BashExecParams, SandboxBashResult, ShellExecutor, &ShellExecutor::ExecBashSandbox> {
  static constexpr std::string_view Kind = "bash_exec_sandbox";
};
struct AwaitProcessOp
    : HostOperation<AwaitExecParams, AwaitResult, ShellExecutor, &ShellExecutor::AwaitProcess> {
  static constexpr std::string_view Kind = "await_process";
};

// The Python family.
struct JupyterExecOp
    : HostOperation<PythonExecParams, JupyterResult, PythonCodeExecutor, &PythonCodeExecutor::ExecJupyter> {
  static constexpr std::string_view Kind = "jupyter_exec";
};
struct PythonExecSandboxOp : HostOperation<PythonExecParams, JupyterResult, PythonCodeExecutor,
                                           &PythonCodeExecutor::ExecPythonSandbox> {
  static constexpr std::string_view Kind = "python_exec_sandbox";
};

// The preview family.
struct RenderFilePreviewOp : HostOperation<RenderFilePreviewParams, RenderFilePreviewResult, PreviewExecutor,
                                           &PreviewExecutor::RenderFilePreview> {
  static constexpr std::string_view Kind = "render_file_preview";
};

// Requests to the client.
struct BashAuthOp : HostOperation<PermissionRequestData, BashAuthResult, ClientRequestExecutor,
                                  &ClientRequestExecutor::BashAuth> {
  static constexpr std::string_view Kind = "bash_auth";
};

struct TimerTaskOp : HostOperation<TimerTaskParams, TimerTaskResult, ClientRequestExecutor,
                                   &ClientRequestExecutor::TimerTask> {
  static constexpr std::string_view Kind = "timer_task";
};
struct ConnectorManageOp : HostOperation<ConnectorManageParams, ConnectorManageResult, ClientRequestExecutor,
                                         &ClientRequestExecutor::ConnectorManage> {
  static constexpr std::string_view Kind = "connector_manage";
};

// The connectors family.
struct ConnectorExecOp : HostOperation<ConnectorExecParams, ConnectorExecResult, ConnectorExecutor,
                                       &ConnectorExecutor::ConnectorExec> {
  static constexpr std::string_view Kind = "connector_exec";
};

// The skills family.
struct ManageSkillsOp
    : HostOperation<ManageSkillsParams, ManageSkillsResult, SkillsExecutor, &SkillsExecutor::ManageSkills> {
  static constexpr std::string_view Kind = "manage_skills";
};

// The skill tool's own kind: the same action on the session's skills.
struct SkillOp : HostOperation<ManageSkillsParams, ManageSkillsResult, SkillsExecutor, &SkillsExecutor::ManageSkills> {
  static constexpr std::string_view Kind = "skill";
};

// OperationList is a closed set of operations, named by type.
template <class... Ops>
struct OperationList {};

// HostOperations are every operation declared here: what a host that serves them all answers
// through NewOperation, by kind.
using HostOperations =
    OperationList<ReadFileOp, WriteFileOp, EditFileOp, ListDirOp, DownloadFileOp, StatOp, BashExecOp,
                  BashExecSandboxOp, AwaitProcessOp, JupyterExecOp, PythonExecSandboxOp, RenderFilePreviewOp,
                  BashAuthOp, TimerTaskOp, ConnectorManageOp, ConnectorExecOp, ManageSkillsOp, SkillOp>;

// VisitKind calls visit(std::type_identity<Op>{}) for the operation of the list whose kind is
// kind, and answers whether there is one: how a kind that arrived as text finds its operation.
template <class... Ops, class F>
bool VisitKind(OperationList<Ops...>, std::string_view kind, F&& visit) {
  return ((Ops::Kind == kind ? (visit(std::type_identity<Ops>{}), true) : false) || ...);
}

// Run runs one operation on the executor of its family.
template <class Op>
base::Result<typename Op::Result> Run(typename Op::Family& executor, const base::Context& ctx,
                                      const typename Op::Request& req) {
  return Op::Call(executor, ctx, req);
}

}  // namespace adk::extagent::common
