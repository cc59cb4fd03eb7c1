// The Python family of host operations (family.h says what a family is): code with full access,
// and code in the managed (sandboxed) runtime; their records, and the family's executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"

namespace adk::extagent::common {

// ---- the records

// PythonExecParams are a Python run's code and the brief shown for it.
struct PythonExecParams {
  std::string Code;
  std::string Brief;
};

// ComponentData is a component a Python run asked to show; Payload is raw JSON.
struct ComponentData {
  std::string Type;
  std::string Payload;

  static constexpr std::string_view kRecordName = "ComponentData";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("payload", s.Payload, base::record::AnyValue);
  }
};

struct JupyterResult : BaseResult {
  std::string Output;
  std::string SessionState;
  std::string OutputFile;
  int64_t OutputCharCount = 0;
  int64_t OutputLineCount = 0;
  std::vector<std::string> Images;
  std::vector<ComponentData> Components;

  static constexpr std::string_view kRecordName = "JupyterResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("output", s.Output);
    v("session_state", s.SessionState);
    v("output_file", s.OutputFile);
    v("output_char_count", s.OutputCharCount);
    v("output_line_count", s.OutputLineCount);
    v("images", s.Images);
    v("components", s.Components);
  }
};

// ---- the operations

struct JupyterExecOp : HostOperation<PythonExecParams, JupyterResult, PythonCodeExecutor> {
  static constexpr std::string_view Kind = "jupyter_exec";
};
struct PythonExecSandboxOp : HostOperation<PythonExecParams, JupyterResult, PythonCodeExecutor> {
  static constexpr std::string_view Kind = "python_exec_sandbox";
};

// QUILLO_PYTHON_OPERATIONS(X) names every operation of the family, X(Op) for each.
#define QUILLO_PYTHON_OPERATIONS(X) X(JupyterExecOp) X(PythonExecSandboxOp)
using PythonOperations = QUILLO_OPERATION_LIST(QUILLO_PYTHON_OPERATIONS);

class PythonCodeExecutor : public Executor<PythonOperations> {};

}  // namespace adk::extagent::common
