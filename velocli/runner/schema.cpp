#include <cstdio>

#include "base/fmt.h"
#include "base/json.h"
#include "velocli/cli/envelope.h"
#include "velocli/runner/handlers.h"
#include "velocli/runner/runner.h"

namespace velocli::runner {

namespace {

// DescribeEntry is one command of the listing; parameters is compact JSON text with its object
// members in key order, empty when the command has none.
struct DescribeEntry {
  std::string_view name;
  std::string_view description;
  std::string_view parameters;
  bool idempotent = false;
};

std::string pathParameter(std::string_view description) {
  base::json::Writer w(cli::EnvelopeJSON);
  w.BeginObject().Key("properties").BeginObject().Key("path").BeginObject();
  w.Key("description").String(description).Key("type").String("string");
  w.EndObject().EndObject().Key("required").BeginArray().String("path").EndArray();
  w.Key("type").String("object").EndObject();
  return w.Take();
}

void writeEntry(base::json::Writer& w, const DescribeEntry& e) {
  w.BeginObject().Key("name").String(e.name).Key("description").String(e.description);
  if (!e.parameters.empty()) w.Key("parameters").RawValue(e.parameters);
  w.Key("idempotent").Bool(e.idempotent).EndObject();
}

}  // namespace

error::Result<void> run_schema(const std::optional<std::string>& command_name) {
  const std::string doc =
      R"({"subcommands":["read","create","edit","export","check","compare","fill","script"]})";
  base::json::Writer runParams(cli::EnvelopeJSON);
  runParams.BeginObject().Key("properties").BeginObject();
  for (const auto& [name, type] : {std::pair{"args", "object"}, {"command", "string"}, {"input", "string"},
                                   {"output", "string"}}) {
    runParams.Key(name).BeginObject().Key("type").String(type).EndObject();
  }
  runParams.EndObject().Key("required").BeginArray().String("command").EndArray();
  const std::string run = runParams.Key("type").String("object").EndObject().Take();
  const std::string file = pathParameter("File path to authorize");
  const std::string dir = pathParameter("Directory path to authorize");
  const DescribeEntry entries[] = {
      {"doc", "Document operations (Word .docx/.doc/.velo)", doc, false},
      {"sheet", "Spreadsheet operations", "", false},
      {"ppt", "Presentation operations", "", false},
      {"pdf", "PDF operations", "", false},
      {"run", "Execute a VELO document operation (low-level)", run, false},
      {"doctor", "Check VELO installation and connection", "", true},
      {"schema", "Command/parameter schema (alias: describe)", "", true},
      {"grant-file-access", "Request macOS sandbox access to a file", file, false},
      {"grant-dir-access", "Request macOS sandbox access to a directory", dir, false},
  };
  base::json::Writer w(cli::EnvelopeJSON);
  if (!command_name) {
    w.BeginObject().Key("name").String(ProgramName).Key("version").String(ProgramVersion);
    w.Key("description").String("Velo Office document processing CLI for AI Agents.");
    w.Key("commands").BeginArray();
    for (const auto& e : entries) writeEntry(w, e);
    w.EndArray().EndObject();
  } else {
    const DescribeEntry* found = nullptr;
    for (const auto& e : entries) {
      if (e.name == *command_name) {
        found = &e;
        break;
      }
    }
    if (!found) return std::unexpected(error::VeloCliError::Command(base::Sprintf("Unknown command '%s'.", *command_name)));
    writeEntry(w, *found);
  }
  std::string pretty;
  if (auto err = base::json::Indent(pretty, w.Take(), "", "  ")) {
    return std::unexpected(error::VeloCliError::Json(std::move(err)));
  }
  pretty.push_back('\n');
  std::fwrite(pretty.data(), 1, pretty.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace velocli::runner
