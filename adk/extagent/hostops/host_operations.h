// Host operations by family, typed end to end. Each operation is declared once, below: its
// request and result records, its family and its kind. A family's executor runs the operations of
// the family (one Execute for each, generated from the family's list), and Run<Op> hands the
// request to the executor of Op's family, so nothing is turned into JSON and back on the way:
//
//   auto got = Run<ReadFileOp>(*families.Files, ctx, {.Path = "notes.txt"});   // Result<ReadFileResult>
//
// An executor implements its family once (Implements, with one Do<Op> for each operation); a host
// that runs no executor of a family serves it through its generic operations (NewOperation), the
// request's JSON form as the payload (the execution-context adapter does so).
//
// A failure of the operation itself (cancelled, host closed) is the Result's error; what the work
// found (a missing file, a refused path) is the result's Err text, as the host's answer holds it.
// The kind strings name the operation in the host's log line and metrics, and reach a host's
// generic operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "adk/extagent/hostops/operation_records.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::common {

// EditFileParams are the edits of one file, applied in order.
struct EditFileParams {
  std::string Path;
  std::vector<EditOperation> Edits;
};

// PythonExecParams are a Python run's code and the brief shown for it.
struct PythonExecParams {
  std::string Code;
  std::string Brief;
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

// ---- operations and their families

// OperationList is a closed set of operations, named by type.
template <class... Ops>
struct OperationList {};

// OpTag names one operation in a call of its family's executor.
template <class Op>
struct OpTag {};

// OperationSlot is the one virtual an executor has for Op.
template <class Op>
class OperationSlot {
 public:
  virtual ~OperationSlot() = default;
  virtual base::Result<typename Op::Result> Execute(OpTag<Op>, const base::Context& ctx,
                                                    const typename Op::Request& req) = 0;
};

// Executor is the executor of a family: one Execute for each operation of its list.
template <class List>
class Executor;
template <class... Ops>
class Executor<OperationList<Ops...>> : public OperationSlot<Ops>... {
 public:
  using Operations = OperationList<Ops...>;
  using OperationSlot<Ops>::Execute...;
};

// HostOperation declares an operation once: its request and result records and its family (the
// family's executor, declared below from the family's list); the operation adds its kind.
template <class Req, class Res, class Fam>
struct HostOperation {
  using Request = Req;
  using Result = Res;
  using Family = Fam;
};

class FileExecutor;
class ShellExecutor;
class PythonCodeExecutor;
class PreviewExecutor;
class ClientRequestExecutor;
class ConnectorExecutor;
class SkillsExecutor;

// The files family: a file read (or a line window of it), written, edited, a folder listed, a
// URL downloaded to a file, a path looked at.
struct ReadFileOp : HostOperation<ReadFileParams, ReadFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_read_file";
};
struct WriteFileOp : HostOperation<WriteFileParams, WriteFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_write_file";
};
struct EditFileOp : HostOperation<EditFileParams, EditFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_edit_file";
};
struct ListDirOp : HostOperation<ListDirParams, ListDirResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_list_dir";
};
struct DownloadFileOp : HostOperation<DownloadFileParams, DownloadFileResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_download_file";
};
struct StatOp : HostOperation<StatParams, StatResult, FileExecutor> {
  static constexpr std::string_view Kind = "fs_stat";
};
using FileOperations = OperationList<ReadFileOp, WriteFileOp, EditFileOp, ListDirOp, DownloadFileOp, StatOp>;

// The shell family: commands, commands under the session's sandbox profile, and waits on the
// session's background tasks.
struct BashExecOp : HostOperation<BashExecParams, SandboxBashResult, ShellExecutor> {
  static constexpr std::string_view Kind = "bash_exec";
};
struct BashExecSandboxOp : HostOperation<BashExecParams, SandboxBashResult, ShellExecutor> {
  static constexpr std::string_view Kind = "bash_exec_sandbox";
};
struct AwaitProcessOp : HostOperation<AwaitExecParams, AwaitResult, ShellExecutor> {
  static constexpr std::string_view Kind = "await_process";
};
using ShellOperations = OperationList<BashExecOp, BashExecSandboxOp, AwaitProcessOp>;

// The Python family: code with full access, and code in the managed (sandboxed) runtime.
struct JupyterExecOp : HostOperation<PythonExecParams, JupyterResult, PythonCodeExecutor> {
  static constexpr std::string_view Kind = "jupyter_exec";
};
struct PythonExecSandboxOp : HostOperation<PythonExecParams, JupyterResult, PythonCodeExecutor> {
  static constexpr std::string_view Kind = "python_exec_sandbox";
};
using PythonOperations = OperationList<JupyterExecOp, PythonExecSandboxOp>;

// The preview family: a workspace file rendered to an image.
struct RenderFilePreviewOp : HostOperation<RenderFilePreviewParams, RenderFilePreviewResult, PreviewExecutor> {
  static constexpr std::string_view Kind = "render_file_preview";
};
using PreviewOperations = OperationList<RenderFilePreviewOp>;

// What the host asks its client: the approval of a command, an action on the timed prompts, an
// action on the connector list.
struct BashAuthOp : HostOperation<PermissionRequestData, BashAuthResult, ClientRequestExecutor> {
  static constexpr std::string_view Kind = "bash_auth";
};
struct TimerTaskOp : HostOperation<TimerTaskParams, TimerTaskResult, ClientRequestExecutor> {
  static constexpr std::string_view Kind = "timer_task";
};
struct ConnectorManageOp : HostOperation<ConnectorManageParams, ConnectorManageResult, ClientRequestExecutor> {
  static constexpr std::string_view Kind = "connector_manage";
};
using ClientRequestOperations = OperationList<BashAuthOp, TimerTaskOp, ConnectorManageOp>;

// The connectors family: calls through the session's connectors.
struct ConnectorExecOp : HostOperation<ConnectorExecParams, ConnectorExecResult, ConnectorExecutor> {
  static constexpr std::string_view Kind = "connector_exec";
};
using ConnectorOperations = OperationList<ConnectorExecOp>;

// The skills family: list, install, uninstall and inspect the session's skills.
struct ManageSkillsOp : HostOperation<ManageSkillsParams, ManageSkillsResult, SkillsExecutor> {
  static constexpr std::string_view Kind = "manage_skills";
};
// The skill tool's own kind: the same action on the session's skills, served as manage_skills.
struct SkillOp : HostOperation<ManageSkillsParams, ManageSkillsResult, SkillsExecutor> {
  static constexpr std::string_view Kind = "skill";
};
using SkillsOperations = OperationList<ManageSkillsOp>;

// The executors of the families.
class FileExecutor : public Executor<FileOperations> {};
class ShellExecutor : public Executor<ShellOperations> {};
class PythonCodeExecutor : public Executor<PythonOperations> {};
class PreviewExecutor : public Executor<PreviewOperations> {};
class ClientRequestExecutor : public Executor<ClientRequestOperations> {};
class ConnectorExecutor : public Executor<ConnectorOperations> {};
class SkillsExecutor : public Executor<SkillsOperations> {};

// QUILLO_HOST_OPERATIONS(X) names every operation declared here, X(Op) for each: HostOperations is
// made from it, and so is what a host declares of each operation it implements (the local
// operator's typed call and JSON road), so a new operation is named here once.
#define QUILLO_HOST_OPERATIONS(X)                                                                    \
  X(ReadFileOp) X(WriteFileOp) X(EditFileOp) X(ListDirOp) X(DownloadFileOp) X(StatOp) X(BashExecOp) \
  X(BashExecSandboxOp) X(AwaitProcessOp) X(JupyterExecOp) X(PythonExecSandboxOp)                  \
  X(RenderFilePreviewOp) X(BashAuthOp) X(TimerTaskOp) X(ConnectorManageOp) X(ConnectorExecOp)     \
  X(ManageSkillsOp) X(SkillOp)

namespace internal {
template <class List>
struct withoutFirst;
template <class First, class... Rest>
struct withoutFirst<OperationList<First, Rest...>> {
  using type = OperationList<Rest...>;
};
}  // namespace internal

// HostOperations are every operation declared here: what a host that serves them all answers
// through NewOperation, by kind.
#define QUILLO_HOST_OPERATION_TYPE(Op) , Op
using HostOperations =
    internal::withoutFirst<OperationList<void QUILLO_HOST_OPERATIONS(QUILLO_HOST_OPERATION_TYPE)>>::type;
#undef QUILLO_HOST_OPERATION_TYPE

namespace internal {
template <class List>
struct allHostOperations;
template <class... Ops>
struct allHostOperations<OperationList<Ops...>> {
  template <class Op, class... All>
  static constexpr bool in(OperationList<All...>) {
    return (std::is_same_v<Op, All> || ...);
  }
  static constexpr bool value = (in<Ops>(HostOperations{}) && ...);
};
}  // namespace internal
static_assert(internal::allHostOperations<FileOperations>::value &&
                  internal::allHostOperations<ShellOperations>::value &&
                  internal::allHostOperations<PythonOperations>::value &&
                  internal::allHostOperations<PreviewOperations>::value &&
                  internal::allHostOperations<ClientRequestOperations>::value &&
                  internal::allHostOperations<ConnectorOperations>::value &&
                  internal::allHostOperations<SkillsOperations>::value,
              "every operation of a family is named in QUILLO_HOST_OPERATIONS");

// VisitKind calls visit(std::type_identity<Op>{}) for the operation of the list whose kind is
// kind, and answers whether there is one: how a kind that arrived as text finds its operation.
template <class... Ops, class F>
bool VisitKind(OperationList<Ops...>, std::string_view kind, F&& visit) {
  return ((Ops::Kind == kind ? (visit(std::type_identity<Ops>{}), true) : false) || ...);
}

// Served is the operation an executor runs for Op: Op itself, or the one it is served as (the
// skill tool's kind is served as manage_skills).
template <class Op>
struct Served {
  using type = Op;
};
template <>
struct Served<SkillOp> {
  using type = ManageSkillsOp;
};

// Run runs one operation on the executor of its family.
template <class Op>
base::Result<typename Op::Result> Run(typename Op::Family& executor, const base::Context& ctx,
                                      const typename Op::Request& req) {
  using S = typename Served<Op>::type;
  return executor.Execute(OpTag<S>{}, ctx, req);
}

namespace internal {
template <class Impl, class Base, class List>
class implementsChain;
template <class Impl, class Base>
class implementsChain<Impl, Base, OperationList<>> : public Base {};
template <class Impl, class Base, class Op, class... Rest>
class implementsChain<Impl, Base, OperationList<Op, Rest...>>
    : public implementsChain<Impl, Base, OperationList<Rest...>> {
 public:
  using implementsChain<Impl, Base, OperationList<Rest...>>::Execute;
  base::Result<typename Op::Result> Execute(OpTag<Op>, const base::Context& ctx,
                                            const typename Op::Request& req) final {
    return static_cast<Impl&>(*this).template Do<Op>(ctx, req);
  }
};
}  // namespace internal

// Implements makes Impl an executor of Family: each operation of the family runs
// Impl::Do<Op>(ctx, req), which Impl declares once as a template and defines once for all the
// operations or once for each (an explicit specialization, in the family's own file):
//
//   class files final : public Implements<files, FileExecutor> {
//    public:
//     template <class Op>
//     base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req);
//   };
template <class Impl, class Family>
using Implements = internal::implementsChain<Impl, Family, typename Family::Operations>;

// ImplementsAll makes Impl an executor of each of the families.
template <class Impl, class... Families>
class ImplementsAll : public Implements<Impl, Families>... {};

// OperationStep is the step of a host operation that failed: through NewOperation any of the four,
// a typed call only its result.
enum class OperationStep { Create, Start, End, Result };

// OperationStepError is the failure of one step; its text is the cause's.
class OperationStepError : public base::ErrorValue {
 public:
  OperationStepError(OperationStep step, base::Error cause) : Step(step), Cause(std::move(cause)) {}
  std::string Text() const override { return Cause.Text(); }
  std::vector<base::Error> Unwrap() const override { return {Cause}; }
  OperationStep Step;
  base::Error Cause;
};

// StepOf is the step err failed at (Result for an error that names none) and its cause.
std::pair<OperationStep, base::Error> StepOf(const base::Error& err);

// HostFamilies are an executor of every family over one host (the execution-context adapter's): a
// call runs on the host's own executor of the family when it has one, else through the host's
// generic operations (NewOperation).
struct HostFamilies {
  FileExecutor* Files = nullptr;
  ShellExecutor* Shell = nullptr;
  PythonCodeExecutor* Python = nullptr;
  ClientRequestExecutor* ClientRequests = nullptr;
  ConnectorExecutor* Connectors = nullptr;
  SkillsExecutor* Skills = nullptr;

  // Of is the executor of Family.
  template <class Family>
  Family* Of() const {
    if constexpr (std::is_same_v<Family, FileExecutor>) return Files;
    else if constexpr (std::is_same_v<Family, ShellExecutor>) return Shell;
    else if constexpr (std::is_same_v<Family, PythonCodeExecutor>) return Python;
    else if constexpr (std::is_same_v<Family, ClientRequestExecutor>) return ClientRequests;
    else if constexpr (std::is_same_v<Family, ConnectorExecutor>) return Connectors;
    else {
      static_assert(std::is_same_v<Family, SkillsExecutor>, "not a family of the host");
      return Skills;
    }
  }
};

// ExecutionContextManager is the execution-context adapter (exec_context.h); FamiliesOf is its
// executor of every family, m.Families(), named here so that running an operation on a manager
// needs no more of the adapter than its name.
class ExecutionContextManager;
const HostFamilies& FamiliesOf(ExecutionContextManager& m);

// Run on a manager runs one operation on the manager's executor of its family.
template <class Op>
base::Result<typename Op::Result> Run(ExecutionContextManager& m, const base::Context& ctx,
                                      const typename Op::Request& req) {
  return Run<Op>(*FamiliesOf(m).template Of<typename Op::Family>(), ctx, req);
}

// FamilyOf is the manager's executor of Family, sharing the manager's ownership, so that a tool
// that holds it keeps the manager alive (null for a null manager).
template <class Family>
std::shared_ptr<Family> FamilyOf(const std::shared_ptr<ExecutionContextManager>& m) {
  if (!m) return nullptr;
  return std::shared_ptr<Family>(m, FamiliesOf(*m).template Of<Family>());
}

}  // namespace adk::extagent::common
