// The JSON forms of the records that travel through host operations, and how the host's refusals
// name them.
#include "adk/extagent/hostops/operation_records.h"

#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/host_operations.h"
#include "base/json.h"

namespace adk::extagent::common {

using json = nlohmann::json;

namespace internal {

void RecordDocument(std::string_view encoded, json& out) { out = base::json::Parse(encoded).value_or(json()); }

}  // namespace internal

std::string_view RecordTypeName(const BashExecParams*) { return "common.BashExecParams"; }
std::string_view RecordTypeName(const PermissionRequestData*) { return "common.PermissionRequestData"; }
std::string_view RecordTypeName(const ListDirParams*) { return "common.ListDirParams"; }
std::string_view RecordTypeName(const SandboxBashResult*) { return "*shell.SandboxBashResult"; }

}  // namespace adk::extagent::common
