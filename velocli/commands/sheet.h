// The workbook commands: run_sheet, the handler of the sheet command, and what the MCP server's
// spreadsheet tools share with it: the parameter builders, the read body of a target, the CSV
// creation script and the create and export operations.
//
// Scripts run on the headless spreadsheet runner (the runner with the suite's window for a script
// with ui) through execute_with_retry; parameter errors are returned before the suite is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "velocli/addressing/targets.h"
#include "velocli/cli/actions.h"
#include "velocli/commands/common.h"

namespace velocli::commands {

// SheetCreateSource is where a new workbook's content comes from.
struct SheetCreateSource {
  struct Json {  // a JSON array of rows, written into the new workbook's active sheet
    std::string data;
  };
  struct Csv {  // a CSV file the suite opens and saves as the new workbook
    std::string path;
  };
  std::variant<Json, Csv> source;

  // from_params: the data when present (a CSV path is then not used), else the CSV path, else
  // Command "specify --from-json or --from-csv".
  static error::Result<SheetCreateSource> from_params(std::optional<std::string> data,
                                                      std::optional<std::string> csv_path);
};

// SheetEdit sets a value (as text) or a formula on a range of a sheet (none: the active one).
struct SheetEdit {
  struct Value {
    std::string text;
  };
  struct Formula {
    std::string text;
  };
  std::string range;
  std::optional<std::string> sheet;
  std::variant<Value, Formula> content;

  // from_params: the value when present (a formula is then not used), else the formula, else
  // Command "specify --value or --formula".
  static error::Result<SheetEdit> from_params(std::string range, std::optional<std::string> value,
                                              std::optional<std::string> formula,
                                              std::optional<std::string> sheet);
};

// csv_create_script is the whole script that makes a workbook of the CSV file at source.
std::string csv_create_script(std::string_view source, std::string_view output);
// script_for_target is the read body of a target.
std::string script_for_target(const addressing::SheetTarget& target);

// An operation that takes a source, an edit or a text over lets it go once the script's body holds
// it, and the body once the script does: an argument of many megabytes is not held in all its forms
// at once.

// sheet_create makes the workbook output from the source.
error::Result<std::string> sheet_create(const base::Context& ctx, CommandContext& c, std::string_view output,
                                        SheetCreateSource source);
// sheet_export exports as "md"/"markdown", "csv" or "png"/"image" (a range's picture; the range is
// required). Without an output the file is output.md, output.png or output.csv.
error::Result<std::string> sheet_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                        std::string_view format, const std::optional<std::string>& sheet,
                                        const std::optional<std::string>& output,
                                        const std::optional<std::string>& range);

// run_sheet carries out one sheet action with a context of its own and prints the answer in the
// success envelope unless quiet; dry_run measures the script instead of running it.
// sheet_read runs the read body of the target.
error::Result<std::string> sheet_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      const addressing::SheetTarget& target);
// sheet_edit writes the value or formula into the range and saves the workbook.
error::Result<std::string> sheet_edit(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      SheetEdit edit);
// sheet_chart adds a chart of the range (chart_type: a script identifier) and saves the workbook.
error::Result<std::string> sheet_chart(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string_view range, std::string_view chart_type);
// sheet_clean applies the cleaning operations (a JSON array, read by the script) and saves.
error::Result<std::string> sheet_clean(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string operations);
// sheet_script runs a custom script on the workbook, or with ui in the plain wrapper.
error::Result<std::string> sheet_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                        std::string_view script, bool ui);

error::Result<void> run_sheet(const base::Context& ctx, cli::SheetAction action, bool quiet, bool dry_run);

}  // namespace velocli::commands
