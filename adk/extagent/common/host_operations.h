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

#include <string_view>

#include "adk/extagent/common/exec_context.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::extagent::common {

// FileExecutor runs the files family.
class FileExecutor {
 public:
  virtual ~FileExecutor() = default;
  virtual base::Result<ReadFileResult> ReadFile(const base::Context& ctx, const ReadFileParams& p) = 0;
};

// ReadFileOp reads a file (or a line window of it).
struct ReadFileOp {
  static constexpr std::string_view Kind = "fs_read_file";
  using Request = ReadFileParams;
  using Result = ReadFileResult;
  using Family = FileExecutor;
  static base::Result<Result> Call(Family& f, const base::Context& ctx, const Request& r) { return f.ReadFile(ctx, r); }
};

// Run runs one operation on the executor of its family.
template <class Op>
base::Result<typename Op::Result> Run(typename Op::Family& executor, const base::Context& ctx,
                                      const typename Op::Request& req) {
  return Op::Call(executor, ctx, req);
}

}  // namespace adk::extagent::common
