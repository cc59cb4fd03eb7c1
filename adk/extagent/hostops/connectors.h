// The connectors family of host operations (family.h says what a family is): calls through the
// session's connectors; their records, and the family's executor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"

namespace adk::extagent::common {

// ---- the records

// ConnectorExecParams are one connector call: "list" its tools, or "call" one of them.
struct ConnectorExecParams {
  std::string Action;
  std::string ID;
  std::string Tool;
  std::optional<std::string> Arguments;  // the arguments object, encoded; none: no arguments

  static constexpr std::string_view kRecordName = "ConnectorExecParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("id", s.ID);
    v("tool", s.Tool, OmitEmpty);
    v("arguments", s.Arguments, base::record::AnyObject | OmitEmpty);
  }
};
// ConnectorExecResult is the envelope {isError, content}; a write through the local connector that
// waits for the user's approval fails with runtime::desktop::ConnectorWriteApprovalRequired, and a
// context carrying the user's approval (runtime::desktop::WithConnectorWriteApproval) lets it run.
using ConnectorExecResult = RelayedAnswer;

// ---- the operations

struct ConnectorExecOp : HostOperation<ConnectorExecParams, ConnectorExecResult, ConnectorExecutor> {
  static constexpr std::string_view Kind = "connector_exec";
};

// QUILLO_CONNECTOR_OPERATIONS(X) names every operation of the family, X(Op) for each.
#define QUILLO_CONNECTOR_OPERATIONS(X) X(ConnectorExecOp)
using ConnectorOperations = QUILLO_OPERATION_LIST(QUILLO_CONNECTOR_OPERATIONS);

class ConnectorExecutor : public Executor<ConnectorOperations> {};

}  // namespace adk::extagent::common
