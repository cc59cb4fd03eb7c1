#include <nlohmann/json.hpp>

#include "velocli/addressing/targets.h"
#include "velocli/commands/sheet.h"
#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddSheetTools(std::vector<Tool>& tools) {
  tools.push_back(Route<SheetReadInput>(
      "velo_sheet_read",
      R"~(Read spreadsheet (.xlsx) data. Use 'target' to specify: {"range": "A1:C10"}, {"what": "used_range"}, {"what": "charts"}, {"what": "all_sheets"}, {"what": "formula", "range": "A1"}.)~",
      [](const base::Context& ctx, const VeloCliServer& s, const SheetReadInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          static const nlohmann::ordered_json everything = nlohmann::ordered_json::object();
          auto target = addressing::SheetTarget::from_json(in.target ? ParseTarget(*in.target) : everything);
          if (!target) return std::unexpected(std::move(target.error()));
          return commands::sheet_read(ctx, c, in.input, *target);
        });
      }));
  tools.push_back(Route<SheetCreateInput>(
      "velo_sheet_create",
      R"~(Create a new spreadsheet (.xlsx) from data. Provide 'from_json' (JSON array of arrays, e.g. [["Name","Age"],["Alice",30]]) or 'from_csv' (path to CSV file).)~",
      [](const base::Context& ctx, const VeloCliServer& s, SheetCreateInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          std::optional<std::string> csv;
          if (in.from_csv) {
            // Checked also when JSON data is given.
            auto path = commands::csv_path_arg(*in.from_csv);
            if (!path) return std::unexpected(std::move(path.error()));
            csv = std::move(*path);
          }
          auto source = commands::SheetCreateSource::from_params(std::move(in.from_json), std::move(csv));
          if (!source) return std::unexpected(std::move(source.error()));
          return commands::sheet_create(ctx, c, in.output, std::move(*source));
        });
      }));
  tools.push_back(Route<SheetEditInput>(
      "velo_sheet_edit",
      R"~(Edit spreadsheet (.xlsx) cells. Set 'range' (e.g. "A1"), then 'value' for data or 'formula' (e.g. "=SUM(A1:A10)"). Optional 'sheet' to target a specific sheet.)~",
      [](const base::Context& ctx, const VeloCliServer& s, SheetEditInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          auto edit = commands::SheetEdit::from_params(std::move(in.range), std::move(in.value),
                                                       std::move(in.formula), std::move(in.sheet));
          if (!edit) return std::unexpected(std::move(edit.error()));
          return commands::sheet_edit(ctx, c, in.input, std::move(*edit));
        });
      }));
  tools.push_back(Route<SheetExportInput>(
      "velo_sheet_export",
      "Export spreadsheet (.xlsx) to another format. Set 'format' to: 'csv' (comma-separated values), 'png' "
      "(image of sheet range), or 'md'/'markdown' (via advanced JSAPI exportSheetData).",
      [](const base::Context& ctx, const VeloCliServer& s, const SheetExportInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::sheet_export(ctx, c, in.input, in.format, in.sheet, in.output, std::nullopt);
        });
      }));
  tools.push_back(Route<SheetChartInput>(
      "velo_sheet_chart",
      R"~(Create a chart in spreadsheet (.xlsx). Specify 'range' for data source (e.g. "A1:B10") and 'chart_type' (e.g. "xlColumnClustered", "xlLine", "xlPie").)~",
      [](const base::Context& ctx, const VeloCliServer& s, const SheetChartInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::sheet_chart(ctx, c, in.input, in.range, in.chart_type);
        });
      }));
  tools.push_back(Route<SheetCleanInput>(
      "velo_sheet_clean",
      "Clean and normalize spreadsheet (.xlsx) data. Set 'operations' as JSON array: [\"trim\"] "
      "(whitespace), "
      "[\"dedup\"] (duplicates), [\"remove_empty\"] (blank rows).",
      [](const base::Context& ctx, const VeloCliServer& s, SheetCleanInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::sheet_clean(ctx, c, in.input, std::move(in.operations));
        });
      }));
  tools.push_back(
      Route<ScriptInput>("velo_sheet_script",
                         "Run a custom VELO Spreadsheet JSAPI script. Provide code via 'script' (inline) or "
                         "'script_file' (path to .js). Set 'ui' to true for headed mode.",
                         [](const base::Context& ctx, const VeloCliServer& s, ScriptInput in) {
                           auto script = VeloCliServer::resolve_script(std::move(in.script), in.script_file);
                           if (!script) return ToolOutcome::Fail(std::move(script.error()));
                           return s.run_doc([&](commands::CommandContext& c) {
                             return commands::sheet_script(ctx, c, in.input, *script, in.ui);
                           });
                         }));
}

}  // namespace velocli::server::internal
