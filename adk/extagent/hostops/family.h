// What a family of host operations is, typed end to end. Each family is declared in a header of its
// own, with its operations and their records: files.h, shell.h, python.h, previews.h,
// client_requests.h, connectors.h and skills.h. A tool includes the header of the family it runs and
// no other; host_operations.h names every family, for a host that serves them all.
//
// An operation is declared once: its request and result records, its family and its kind. A
// family's executor runs the operations of the family (one Execute for each, generated from the
// family's list), and Run<Op> hands the request to the executor of Op's family, so nothing is turned
// into JSON and back on the way:
//
//   auto got = Run<ReadFileOp>(*files, ctx, {.Path = "notes.txt"});   // Result<ReadFileResult>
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

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "adk/extagent/hostops/operation_records.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::common {

// OperationList is a closed set of operations, named by type.
template <class... Ops>
struct OperationList {};

namespace internal {
template <class List>
struct withoutFirst;
template <class First, class... Rest>
struct withoutFirst<OperationList<First, Rest...>> {
  using type = OperationList<Rest...>;
};
}  // namespace internal

// QUILLO_OPERATION_LIST(OPS) is the OperationList of the operations a family's X-list names (OPS(X)
// calls X(Op) for each): a family names its operations once, in its own header, and its list and
// what a host declares of each operation are both made from that.
#define QUILLO_OPERATION_TYPE_(Op) , Op
#define QUILLO_OPERATION_LIST(OPS)    \
  ::adk::extagent::common::internal::withoutFirst< \
      ::adk::extagent::common::OperationList<void OPS(QUILLO_OPERATION_TYPE_)>>::type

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
// family's executor, declared in the family's header from the family's list); the operation adds
// its kind.
template <class Req, class Res, class Fam>
struct HostOperation {
  using Request = Req;
  using Result = Res;
  using Family = Fam;
};

// The executors of the families, each defined in its family's header.
class FileExecutor;
class ShellExecutor;
class PythonCodeExecutor;
class PreviewExecutor;
class ClientRequestExecutor;
class ConnectorExecutor;
class SkillsExecutor;

// VisitKind calls visit(std::type_identity<Op>{}) for the operation of the list whose kind is
// kind, and answers whether there is one: how a kind that arrived as text finds its operation.
template <class... Ops, class F>
bool VisitKind(OperationList<Ops...>, std::string_view kind, F&& visit) {
  return ((Ops::Kind == kind ? (visit(std::type_identity<Ops>{}), true) : false) || ...);
}

// Served is the operation an executor runs for Op: Op itself, or the one it is served as (a family's
// header says so for an operation of another kind, as skills.h does for the skill tool's).
template <class Op>
struct Served {
  using type = Op;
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

// ImplementsAll makes Impl an executor of each of the families (a test's fake host). Each family is
// an interface of Impl: a host of product code offers each family through an object of its own
// (FamilyAdapter), and scripts/check-rules counts the families given here as interfaces.
template <class Impl, class... Families>
class ImplementsAll : public Implements<Impl, Families>... {};

// FamilyAdapter is the executor of one family over a source that serves its operations
// (Source::Do<Op>, as an Implements class defines it): a host that serves several families keeps
// one adapter for each, rather than being an executor of all of them itself.
template <class Family, class Source>
class FamilyAdapter final : public Implements<FamilyAdapter<Family, Source>, Family> {
 public:
  explicit FamilyAdapter(Source& source) : source_(source) {}
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context& ctx, const typename Op::Request& req) {
    return source_.template Do<Op>(ctx, req);
  }

 private:
  Source& source_;
};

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
