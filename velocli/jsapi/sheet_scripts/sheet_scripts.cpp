#include "velocli/jsapi/sheet_scripts/sheet_scripts.h"

#include "velocli/jsapi/jsapi.h"

namespace velocli::jsapi::sheet_scripts {

using error::VeloCliError;

namespace {

constexpr std::string_view kSheetList = R"JS(var sheets = [];
for (var i = 1; i <= wb.Worksheets.Count; i++) {
  var ws = wb.Worksheets.Item(i);
  sheets.push({ index: i, name: ws.Name, visible: ws.Visible });
}
return JSON.stringify({ ok: true, sheets: sheets });)JS";

constexpr std::string_view kReadRange = R"JS(var ws = __SHEET_ACCESS__;
var v = ws.Range("__RANGE__").Value2;
if (v === null || v === undefined) return JSON.stringify({ ok: true, data: [] });
if (!Array.isArray(v)) return JSON.stringify({ ok: true, data: [[v]] });
return JSON.stringify({ ok: true, data: v });)JS";

constexpr std::string_view kReadWithFormula = R"JS(var ws = __SHEET_ACCESS__;
var rng = ws.Range("__RANGE__");
return JSON.stringify({ ok: true, values: rng.Value2, formulas: rng.Formula });)JS";

// A one-row used range may come back as a flat list: it is answered as one row.
constexpr std::string_view kUsedRange = R"JS(var ws = __SHEET_ACCESS__;
var ur = ws.UsedRange;
if (!ur) return JSON.stringify({ ok: true, data: [], address: null, rows: 0, cols: 0 });
var address = "";
try {
  var a = ur.Address;
  if (typeof a === "function") a = ur.Address();
  address = a === undefined || a === null ? "" : String(a);
} catch (e) {
  try {
    var local = ur.AddressLocal;
    address = local === undefined || local === null ? "" : String(local);
  } catch (e2) {
    address = "";
  }
}
var rows = 0;
var cols = 0;
try {
  rows = ur.Rows.Count;
  cols = ur.Columns.Count;
} catch (e) {}
var v = ur.Value2;
if (v === null || v === undefined) return JSON.stringify({ ok: true, data: [], address: address, rows: rows, cols: cols });
if (!Array.isArray(v)) return JSON.stringify({ ok: true, data: [[v]], address: address, rows: 1, cols: 1 });
if (v.length > 0 && !Array.isArray(v[0])) {
  return JSON.stringify({ ok: true, data: [v], address: address, rows: rows || 1, cols: cols || v.length });
}
return JSON.stringify({ ok: true, data: v, address: address, rows: rows, cols: cols });)JS";

// A property that cannot be read leaves its field empty or null; a chart that cannot be had is
// passed over.
constexpr std::string_view kReadCharts = R"JS(var charts = [];
function chartTypeName(t) {
  var names = { "51": "xlColumnClustered", "52": "xlColumnStacked", "57": "xlBarClustered", "4": "xlLine",
                "5": "xlPie", "-4102": "xl3DPie", "75": "xlXYScatter", "1": "xlArea" };
  if (t === undefined || t === null) return null;
  var n = names[String(t)];
  return n === undefined ? null : n;
}
function collectFromSheet(ws, sheetName) {
  var cos;
  var n;
  try {
    cos = ws.ChartObjects();
    n = cos.Count;
  } catch (e) {
    return;
  }
  for (var i = 1; i <= n; i++) {
    var item = { index: i, sheet: sheetName };
    var co;
    try { co = cos.Item(i); } catch (e) { continue; }
    try { item.name = co.Name === undefined || co.Name === null ? "" : String(co.Name); } catch (e) { item.name = ""; }
    try {
      var ch = co.Chart;
      try { item.type = ch.ChartType === undefined ? null : ch.ChartType; } catch (e) { item.type = null; }
      item.typeName = chartTypeName(item.type);
      try { item.title = ch.HasTitle ? String(ch.ChartTitle.Text) : ""; } catch (e) { item.title = ""; }
    } catch (e) {
      item.type = null;
      item.typeName = null;
      item.title = "";
    }
    charts.push(item);
  }
}
__COLLECT_CHARTS__
return JSON.stringify({ ok: true, type: "charts", count: charts.length, charts: charts });)JS";

constexpr std::string_view kCollectAll = R"JS(for (var s = 1; s <= wb.Worksheets.Count; s++) {
  var sheet = wb.Worksheets.Item(s);
  var label;
  try { label = sheet.Name === undefined || sheet.Name === null ? "" : String(sheet.Name); } catch (e) { label = "Sheet" + s; }
  collectFromSheet(sheet, label);
})JS";

// An identifier the suite does not know leaves the default chart type.
constexpr std::string_view kCreateChart = R"JS(var ws = wb.ActiveSheet;
var co = ws.ChartObjects().Add(10, 10, 400, 300);
co.Chart.SetSourceData(ws.Range("__DATA_RANGE__"));
try { co.Chart.ChartType = __CHART_TYPE__; } catch (e) {}
return JSON.stringify({ ok: true, action: "chart_created" });)JS";

constexpr std::string_view kEditFormula = R"JS(var ws = __SHEET_ACCESS__;
ws.Range("__RANGE__").Formula = "__FORMULA__";
return JSON.stringify({ ok: true, action: "formula_set", range: "__RANGE__" });)JS";

constexpr std::string_view kEditCell = R"JS(var ws = __SHEET_ACCESS__;
ws.Range("__RANGE__").Value2 = "__VALUE__";
return JSON.stringify({ ok: true, action: "edited", range: "__RANGE__" });)JS";

// The extension's exportSheetData when it is loaded, else the workbook's own converter.
constexpr std::string_view kExportMd = R"JS(var outPath = "__OUTPUT_PATH__";
if (typeof exportSheetData === "function") {
  var res = exportSheetData(wb, { path: outPath, format: "markdown" });
  if (!res || !res.ok) throw new Error((res && res.message) || "exportSheetData failed");
  return JSON.stringify(res);
}
var ex = typeof wb.GetWorkbookEx === "function" ? wb.GetWorkbookEx() : null;
if (!ex || typeof ex.ConvertToMarkdown !== "function") {
  throw new Error("ConvertToMarkdown unavailable (advanced JSAPI not loaded)");
}
ex.ConvertToMarkdown(outPath);
return JSON.stringify({ ok: true, message: "success", data: { path: outPath, format: "markdown" } });)JS";

constexpr std::string_view kExportCsv = R"JS(__ACTIVATE_SHEET__
var outPath = "__OUTPUT_PATH__";
wb.SaveAs(outPath, 6);
return JSON.stringify({ ok: true, format: "csv", output: outPath });)JS";

// The range's picture is pasted into a chart of its size, which exports it; the chart goes again.
constexpr std::string_view kExportRangePng = R"JS(var ws = __SHEET_ACCESS__;
var rng = ws.Range("__RANGE__");
var outPath = "__OUTPUT_PATH__";
rng.CopyPicture(1, 2);
var co = ws.ChartObjects().Add(0, 0, rng.Width, rng.Height);
try {
  co.Activate();
  co.Chart.Paste();
  co.Chart.Export(outPath, "PNG");
} finally {
  co.Delete();
}
return JSON.stringify({ ok: true, format: "png", range: "__RANGE__", output: outPath });)JS";

// The bounds are read afresh for each operation. Deleting empty rows walks upwards, so the rows still
// to visit keep their numbers; the first row of each key survives a dedup.
constexpr std::string_view kClean = R"JS(var ws = wb.ActiveSheet;
var ops = JSON.parse("__OPERATIONS_JSON__");
var cleaned = 0;
var removedEmptyRows = 0;
var removedDupRows = 0;
function isBlank(v) {
  return v === null || v === undefined || (typeof v === "string" && v.trim() === "");
}
function bounds() {
  var ur = ws.UsedRange;
  if (!ur) return null;
  var firstRow = ur.Row;
  var firstCol = ur.Column;
  return { firstRow: firstRow, firstCol: firstCol, lastRow: firstRow + ur.Rows.Count - 1,
           lastCol: firstCol + ur.Columns.Count - 1 };
}
function valueAt(r, c) {
  return ws.Cells.Item(r, c).Value2;
}
function rowEmpty(b, r) {
  for (var c = b.firstCol; c <= b.lastCol; c++) {
    if (!isBlank(valueAt(r, c))) return false;
  }
  return true;
}
function rowKey(b, r) {
  var parts = [];
  for (var c = b.firstCol; c <= b.lastCol; c++) {
    var v = valueAt(r, c);
    parts.push(isBlank(v) ? "" : (typeof v === "string" ? v.trim() : String(v)));
  }
  return parts.join("\u0001");
}
for (var k = 0; k < ops.length; k++) {
  var op = ops[k];
  var name = typeof op === "string" ? op : (op && typeof op === "object" && typeof op.type === "string" ? op.type : "");
  if (name !== "trim" && name !== "remove_empty" && name !== "dedup") continue;
  var b = bounds();
  if (!b) continue;
  if (name === "trim") {
    for (var r = b.firstRow; r <= b.lastRow; r++) {
      for (var c = b.firstCol; c <= b.lastCol; c++) {
        var cell = ws.Cells.Item(r, c);
        var v = cell.Value2;
        if (typeof v !== "string") continue;
        var t = v.trim();
        if (t !== v) {
          cell.Value2 = t;
          cleaned++;
        }
      }
    }
  } else if (name === "remove_empty") {
    for (var r = b.lastRow; r >= b.firstRow; r--) {
      if (!rowEmpty(b, r)) continue;
      ws.Rows.Item(r).Delete();
      removedEmptyRows++;
      cleaned++;
    }
  } else {
    var seen = {};
    var last = b.lastRow;
    var r = b.firstRow;
    while (r <= last) {
      if (rowEmpty(b, r)) { r++; continue; }
      var key = rowKey(b, r);
      if (Object.prototype.hasOwnProperty.call(seen, key)) {
        ws.Rows.Item(r).Delete();
        removedDupRows++;
        cleaned++;
        last--;
      } else {
        seen[key] = true;
        r++;
      }
    }
  }
}
return JSON.stringify({ ok: true, cleaned: cleaned, removedEmptyRows: removedEmptyRows, removedDupRows: removedDupRows });)JS";

// A row that is not a list writes nothing and stays empty.
constexpr std::string_view kWriteData = R"JS(var ws = wb.ActiveSheet;
var data = JSON.parse("__DATA_JSON__");
if (Array.isArray(data)) {
  for (var r = 0; r < data.length; r++) {
    var row = data[r];
    if (!Array.isArray(row)) continue;
    for (var c = 0; c < row.length; c++) ws.Cells.Item(r + 1, c + 1).Value2 = row[c];
  }
}
return JSON.stringify({ ok: true, action: "data_written",
                        rows: data === null || data === undefined ? undefined : data.length });)JS";

constexpr std::string_view kWorkbookCreate = R"JS((function () {
  try {
    Application.DisplayAlerts = false;
    var wb = Application.Workbooks.Add();
    var result = (function (wb) {
__BODY__
    })(wb);
    wb.SaveAs("__OUTPUT_PATH__");
    wb.Close(true);
    return typeof result === "string" ? result : JSON.stringify(result);
  } catch (e) {
    return JSON.stringify({ ok: false, error: (e && e.message) ? e.message : String(e) });
  }
})())JS";

// The suite may have opened the CSV already, as the request's input: an open workbook of the path
// (compared with "/" for "\", without a file:// prefix, in lower case) is saved instead. The failure
// texts avoid the words that would read as a missing access grant.
constexpr std::string_view kCsvCreate = R"JS((function () {
  var srcPath = "__SOURCE_PATH__";
  var outPath = "__OUTPUT_PATH__";
  function norm(p) {
    var s = p === undefined || p === null ? "" : String(p);
    s = s.replace(/\\/g, "/");
    if (s.indexOf("file://") === 0) s = s.substring(7);
    return s.toLowerCase();
  }
  function errText(e) {
    if (e && e.message) return String(e.message);
    if (e && e.description) return String(e.description);
    return String(e);
  }
  try { Application.DisplayAlerts = false; } catch (e) {}
  var want = norm(srcPath);
  var tried = [];
  var wb = null;
  try {
    var books = Application.Workbooks;
    for (var i = 1; i <= books.Count; i++) {
      var b = books.Item(i);
      if (norm(b.FullName) === want) { wb = b; break; }
    }
    if (!wb) tried.push("no open workbook matches this path");
  } catch (e) {
    tried.push("Workbooks collection: " + errText(e));
  }
  if (!wb) {
    try {
      var active = Application.ActiveWorkbook;
      if (active && norm(active.FullName) === want) wb = active;
    } catch (e) {
      tried.push("Application.ActiveWorkbook: " + errText(e));
    }
  }
  if (!wb) {
    try {
      wb = Application.Workbooks.Open(srcPath);
      if (!wb) tried.push("Workbooks.Open returned nothing");
    } catch (e) {
      wb = null;
      tried.push("Workbooks.Open: " + errText(e));
    }
  }
  if (!wb) {
    return JSON.stringify({ ok: false, error: "VELO could not load '" + srcPath + "' as a CSV workbook — " + tried.join("; ") });
  }
  try {
    wb.SaveAs(outPath);
    wb.Close(true);
    return JSON.stringify({ ok: true, action: "created", from: srcPath });
  } catch (e) {
    return JSON.stringify({ ok: false, error: "VELO failed to save '" + srcPath + "' as '" + outPath + "': " + errText(e) });
  }
})())JS";

bool isIdentifier(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// worksheetNamed is the worksheet of a name, its name escaped into a double-quoted literal.
std::string worksheetNamed(std::string_view name) {
  return "wb.Worksheets.Item(\"" + js_escape(name) + "\")";
}

}  // namespace

const std::string_view SheetList = kSheetList;

std::string sheet_access(const std::optional<std::string>& sheet) {
  return sheet ? worksheetNamed(*sheet) : std::string("wb.ActiveSheet");
}

std::string read_range(std::string_view range, const std::optional<std::string>& sheet) {
  return fill_placeholders(kReadRange, {{"SHEET_ACCESS", sheet_access(sheet)}, {"RANGE", js_escaped(range)}});
}

std::string read_with_formula(std::string_view range, const std::optional<std::string>& sheet) {
  return fill_placeholders(kReadWithFormula,
                           {{"SHEET_ACCESS", sheet_access(sheet)}, {"RANGE", js_escaped(range)}});
}

std::string used_range(const std::optional<std::string>& sheet) {
  return fill_placeholders(kUsedRange, {{"SHEET_ACCESS", sheet_access(sheet)}});
}

std::string read_charts(const std::optional<std::string>& sheet) {
  const std::string collect =
      sheet ? "collectFromSheet(" + worksheetNamed(*sheet) + ", \"" + js_escape(*sheet) + "\");"
            : std::string(kCollectAll);
  return fill_placeholders(kReadCharts, {{"COLLECT_CHARTS", collect}});
}

error::Result<std::string> create_chart(std::string_view data_range, std::string_view chart_type) {
  if (!isIdentifier(chart_type)) {
    return std::unexpected(
        VeloCliError::Command("invalid chart_type '" + std::string(chart_type) +
                              "': must be a JS identifier like xlColumnClustered / xlLine / xlPie"));
  }
  return fill_placeholders(kCreateChart,
                           {{"DATA_RANGE", js_escaped(data_range)}, {"CHART_TYPE", chart_type}});
}

std::string edit_formula(std::string_view range, std::string_view formula,
                         const std::optional<std::string>& sheet) {
  return fill_placeholders(kEditFormula, {{"SHEET_ACCESS", sheet_access(sheet)},
                                          {"RANGE", js_escaped(range)},
                                          {"FORMULA", js_escaped(formula)}});
}

std::string edit_cell(std::string_view range, std::string_view value,
                      const std::optional<std::string>& sheet) {
  return fill_placeholders(
      kEditCell,
      {{"SHEET_ACCESS", sheet_access(sheet)}, {"RANGE", js_escaped(range)}, {"VALUE", js_escaped(value)}});
}

std::string export_to_md(std::string_view output) {
  return fill_placeholders(kExportMd, {{"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_to_csv(std::string_view output, const std::optional<std::string>& sheet) {
  const std::string activate = sheet ? worksheetNamed(*sheet) + ".Activate();" : std::string();
  return fill_placeholders(kExportCsv, {{"ACTIVATE_SHEET", activate}, {"OUTPUT_PATH", js_escaped(output)}});
}

std::string export_range_to_png(std::string_view range, std::string_view output,
                                const std::optional<std::string>& sheet) {
  return fill_placeholders(kExportRangePng, {{"SHEET_ACCESS", sheet_access(sheet)},
                                             {"RANGE", js_escaped(range)},
                                             {"OUTPUT_PATH", js_escaped(output)}});
}

std::string clean(std::string_view operations_json) {
  return fill_placeholders(kClean, {{"OPERATIONS_JSON", js_escaped(operations_json)}});
}

std::string write_data(std::string_view data_json) {
  return fill_placeholders(kWriteData, {{"DATA_JSON", js_escaped(data_json)}});
}

std::string workbook_create_script(std::string_view body, std::string_view output) {
  return fill_placeholders(kWorkbookCreate, {{"BODY", body}, {"OUTPUT_PATH", js_escaped(output)}});
}

std::string csv_create(std::string_view source, std::string_view output) {
  return fill_placeholders(kCsvCreate,
                           {{"SOURCE_PATH", js_escaped(source)}, {"OUTPUT_PATH", js_escaped(output)}});
}

}  // namespace velocli::jsapi::sheet_scripts
