#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddSheetTools(std::vector<Tool>& tools) {
  tools.push_back(Route<SheetReadInput>(
      "velo_sheet_read",
      R"~(Read spreadsheet (.xlsx) data. Use 'target' to specify: {"range": "A1:C10"}, {"what": "used_range"}, {"what": "charts"}, {"what": "all_sheets"}, {"what": "formula", "range": "A1"}.)~",
      StandIn<SheetReadInput>("velo_sheet_read")));
  tools.push_back(Route<SheetCreateInput>(
      "velo_sheet_create",
      R"~(Create a new spreadsheet (.xlsx) from data. Provide 'from_json' (JSON array of arrays, e.g. [["Name","Age"],["Alice",30]]) or 'from_csv' (path to CSV file).)~",
      StandIn<SheetCreateInput>("velo_sheet_create")));
  tools.push_back(Route<SheetEditInput>(
      "velo_sheet_edit",
      R"~(Edit spreadsheet (.xlsx) cells. Set 'range' (e.g. "A1"), then 'value' for data or 'formula' (e.g. "=SUM(A1:A10)"). Optional 'sheet' to target a specific sheet.)~",
      StandIn<SheetEditInput>("velo_sheet_edit")));
  tools.push_back(Route<SheetExportInput>(
      "velo_sheet_export",
      "Export spreadsheet (.xlsx) to another format. Set 'format' to: 'csv' (comma-separated values), 'png' (image of sheet range), or 'md'/'markdown' (via advanced JSAPI exportSheetData).",
      StandIn<SheetExportInput>("velo_sheet_export")));
  tools.push_back(Route<SheetChartInput>(
      "velo_sheet_chart",
      R"~(Create a chart in spreadsheet (.xlsx). Specify 'range' for data source (e.g. "A1:B10") and 'chart_type' (e.g. "xlColumnClustered", "xlLine", "xlPie").)~",
      StandIn<SheetChartInput>("velo_sheet_chart")));
  tools.push_back(Route<SheetCleanInput>(
      "velo_sheet_clean",
      R"~(Clean and normalize spreadsheet (.xlsx) data. Set 'operations' as JSON array: ["trim"] (whitespace), ["dedup"] (duplicates), ["remove_empty"] (blank rows).)~",
      StandIn<SheetCleanInput>("velo_sheet_clean")));
  tools.push_back(Route<ScriptInput>(
      "velo_sheet_script",
      "Run a custom VELO Spreadsheet JSAPI script. Provide code via 'script' (inline) or 'script_file' (path to .js). Set 'ui' to true for headed mode.",
      StandIn<ScriptInput>("velo_sheet_script")));
}

}  // namespace velocli::server::internal
