// Operation values and the JSON forms of the records that travel through host operations.
#include "adk/extagent/common/exec_context.h"

#include <nlohmann/json.hpp>

namespace adk::extagent::common {

using json = nlohmann::json;

OpValue::OpValue(json doc) : doc_(std::make_shared<const json>(std::move(doc))) {}

const base::Error ErrWikiPageConflict = base::New("wiki page conflict");
const base::Error ErrWikiPageNotFound = base::New("wiki page not found");
const base::Error ErrWikiPatchOldTextNotFound = base::New("wiki patch: old_text not found in page");
const base::Error ErrWikiPatchAmbiguous = base::New("wiki patch: old_text matches multiple locations");
const base::Error ErrWikiInvalidFrontMatter = base::New("wiki page: invalid front matter");
const base::Error ErrProjectInsightNotFound = base::New("project insight not found");

json OpValue::ToJSON() const {
  if (doc_) return *doc_;
  json out;
  if (rec_) rec_->AppendJSON(out);
  return out;
}

std::string JSONTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "int";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::array:
      return "[]interface {}";
    default:
      return "<nil>";
  }
}

std::string OpValue::TypeName() const {
  if (doc_) return JSONTypeName(*doc_);
  if (rec_) return std::string(rec_->TypeName());
  return "<nil>";
}

void RecordJSON(const BashExecParams& r, json& out) {
  out = json::object();
  out["command"] = r.Command;
  if (!r.Brief.empty()) out["brief"] = r.Brief;
  if (r.RunInBackground) out["run_in_background"] = true;
}

void RecordJSON(const PermissionRequestData& r, json& out) {
  out = json::object();
  out["type"] = r.Type;
  if (!r.Brief.empty()) out["brief"] = r.Brief;
  if (!r.Command.empty()) out["command"] = r.Command;
  if (!r.Paths.empty()) out["paths"] = r.Paths;
}

void RecordJSON(const ListDirParams& r, json& out) {
  out = json::object();
  out["path"] = r.Path;
  if (!r.Pattern.empty()) out["pattern"] = r.Pattern;
  if (!r.SortBy.empty()) out["sort_by"] = r.SortBy;
  if (!r.SortOrder.empty()) out["sort_order"] = r.SortOrder;
}

void RecordJSON(const SandboxBashResult& r, json& out) {
  out = json::object();
  out["err"] = r.Err;
  out["exit_code"] = r.ExitCode;
  out["output"] = r.Output;
  out["cwd"] = r.Cwd;
  if (r.PersistedFileLines != 0) out["persisted_file_lines"] = r.PersistedFileLines;
  if (!r.PersistedFilePath.empty()) out["persisted_file_path"] = r.PersistedFilePath;
  if (r.PersistedFileSize != 0) out["persisted_file_size"] = r.PersistedFileSize;
  if (r.BackgroundPID != 0) out["background_pid"] = r.BackgroundPID;
  if (r.SleepLimitExceeded) out["sleep_limit_exceeded"] = true;
}

std::string_view RecordTypeName(const BashExecParams*) { return "common.BashExecParams"; }
std::string_view RecordTypeName(const PermissionRequestData*) { return "common.PermissionRequestData"; }
std::string_view RecordTypeName(const ListDirParams*) { return "common.ListDirParams"; }
std::string_view RecordTypeName(const SandboxBashResult*) { return "*shell.SandboxBashResult"; }

}  // namespace adk::extagent::common
