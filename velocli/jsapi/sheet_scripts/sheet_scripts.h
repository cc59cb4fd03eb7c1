// The workbook scripts: bodies that read, edit, export, chart and clean the open workbook `wb`
// (made whole scripts by wrap_sheet_headless), the data-writing body and the two whole scripts that
// create a workbook. A sheet of none is the active sheet. Texts enter double-quoted literals escaped
// by js_escape; every template is filled in one pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velocli/error/error.h"

namespace velocli::jsapi::sheet_scripts {

// sheet_access is the worksheet expression: wb.Worksheets.Item("<sheet>") or wb.ActiveSheet.
std::string sheet_access(const std::optional<std::string>& sheet);

// Reads.
extern const std::string_view SheetList;  // {"ok":true,"sheets":[{index,name,visible}]}
// read_range answers {"ok":true,"data":rows} ([] for an empty cell, [[v]] for one value).
std::string read_range(std::string_view range, const std::optional<std::string>& sheet);
// read_with_formula answers the range's Value2 and Formula as the suite gives them.
std::string read_with_formula(std::string_view range, const std::optional<std::string>& sheet);
// used_range answers {"ok","data","address","rows","cols"} of the sheet's used range.
std::string used_range(const std::optional<std::string>& sheet);
// read_charts lists the charts of the sheet, or of every sheet.
std::string read_charts(const std::optional<std::string>& sheet);

// create_chart makes a chart over data_range on the active sheet; the chart type must be a script
// identifier (Command error otherwise), written bare so the suite resolves its constant.
error::Result<std::string> create_chart(std::string_view data_range, std::string_view chart_type);
std::string edit_formula(std::string_view range, std::string_view formula,
                         const std::optional<std::string>& sheet);
// edit_cell sets the value as a string.
std::string edit_cell(std::string_view range, std::string_view value,
                      const std::optional<std::string>& sheet);

// Exports.
std::string export_to_md(std::string_view output);
std::string export_to_csv(std::string_view output, const std::optional<std::string>& sheet);
std::string export_range_to_png(std::string_view range, std::string_view output,
                                const std::optional<std::string>& sheet);

// clean runs the operations ("trim", "remove_empty", "dedup", or {"type": name}) of a JSON text on
// the active sheet; the text is parsed by the script.
std::string clean(std::string_view operations_json);
// write_data writes a JSON list of rows into the active sheet from A1.
std::string write_data(std::string_view data_json);
// workbook_create_script runs body on a new workbook saved as output (a whole script).
std::string workbook_create_script(std::string_view body, std::string_view output);
// csv_create saves the CSV file the suite opens (or already has open) as output (a whole script
// that answers its own failures).
std::string csv_create(std::string_view source, std::string_view output);

}  // namespace velocli::jsapi::sheet_scripts
