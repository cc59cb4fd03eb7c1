#include "velocli/jsapi/sheet_scripts/sheet_scripts.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "testsupport/ok.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/node_harness.h"

namespace velocli::jsapi::sheet_scripts {
namespace {

using testing::Answer;
using testing::NodeReport;

const base::Context sheetCtx;

// A workbook with a small grid and three charts on "Data", a one-row sheet that the suite answers
// flat, and an empty sheet.
constexpr std::string_view kBook = R"({"workbook": {"sheets": [
  {"name": "Data", "cells": [[5, null], [null, "x"]], "formulas": {"B2": "=A1*2"},
   "charts": [{"name": "Pie", "type": -4102, "title": "Share"}, {"name": "Odd", "type": 3},
              {"name": "Gone", "throws": "chart"}, {"name": "Lost", "throws": "item"}]},
  {"name": "Flat", "cells": [[1, 2, 3]], "flat": true, "charts": [{"name": "Bars", "type": 57}]},
  {"name": "Empty", "visible": 0}
]}})";

NodeReport runBook(const std::vector<std::string>& bodies, std::string_view mock, bool save = false) {
  std::vector<std::string> scripts;
  for (const auto& b : bodies) scripts.push_back(wrap_sheet_headless("/d/b.xlsx", b, save));
  auto report = testing::RunInNode(sheetCtx, scripts, mock);
  EXPECT_OK(report);
  return report.value_or(NodeReport{});
}

std::vector<std::string> bookAnswers(const std::vector<std::string>& bodies, std::string_view mock) {
  const NodeReport r = runBook(bodies, mock);
  std::vector<std::string> out;
  for (size_t i = 0; i < bodies.size(); ++i) out.push_back(Answer(r, i));
  return out;
}

// withRows runs body and answers its answer beside the active sheet's cells afterwards.
std::string withRows(std::string_view body) {
  return "var res = (function () {\n" + std::string(body) +
         "\n})();\nreturn JSON.stringify({ res: JSON.parse(res), rows: wb.ActiveSheet._rows() });";
}

TEST(SheetReads, RangesUsedRangesSheetsAndCharts) {
  const std::pair<std::string, std::string> cases[] = {
      {read_range("A1", "Data"), R"({"ok":true,"data":[[5]]})"},
      {read_range("B1", "Data"), R"({"ok":true,"data":[]})"},
      {read_range("A1:B2", std::nullopt), R"({"ok":true,"data":[[5,null],[null,"x"]]})"},
      {read_with_formula("B2", "Data"), R"({"ok":true,"values":"x","formulas":"=A1*2"})"},
      {used_range("Flat"), R"({"ok":true,"data":[[1,2,3]],"address":"$A$1:$C$1","rows":1,"cols":3})"},
      {used_range("Empty"), R"({"ok":true,"data":[],"address":"$A$1","rows":1,"cols":1})"},
      {used_range(std::nullopt),
       R"({"ok":true,"data":[[5,null],[null,"x"]],"address":"$A$1:$B$2","rows":2,"cols":2})"},
      {std::string(SheetList),
       R"({"ok":true,"sheets":[{"index":1,"name":"Data","visible":-1},{"index":2,"name":"Flat","visible":-1},)"
       R"({"index":3,"name":"Empty","visible":0}]})"},
      {read_charts("Data"),
       R"({"ok":true,"type":"charts","count":3,"charts":[)"
       R"({"index":1,"sheet":"Data","name":"Pie","type":-4102,"typeName":"xl3DPie","title":"Share"},)"
       R"({"index":2,"sheet":"Data","name":"Odd","type":3,"typeName":null,"title":""},)"
       R"({"index":3,"sheet":"Data","name":"Gone","type":null,"typeName":null,"title":""}]})"},
      {read_charts(std::nullopt),
       R"({"ok":true,"type":"charts","count":4,"charts":[)"
       R"({"index":1,"sheet":"Data","name":"Pie","type":-4102,"typeName":"xl3DPie","title":"Share"},)"
       R"({"index":2,"sheet":"Data","name":"Odd","type":3,"typeName":null,"title":""},)"
       R"({"index":3,"sheet":"Data","name":"Gone","type":null,"typeName":null,"title":""},)"
       R"({"index":1,"sheet":"Flat","name":"Bars","type":57,"typeName":"xlBarClustered","title":""}]})"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.first);
  const auto got = bookAnswers(bodies, kBook);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << bodies[i].substr(0, 80);
}

TEST(SheetReads, AUsedRangeThatIsNotThereAnswersEmpty) {
  EXPECT_EQ(
      bookAnswers({used_range(std::nullopt)}, R"({"workbook": {"sheets": [{"no_used_range": true}]}})")[0],
      R"({"ok":true,"data":[],"address":null,"rows":0,"cols":0})");
}

TEST(SheetClean, TrimDedupAndRemoveEmptyOnTheActiveSheet) {
  constexpr std::string_view kMessy = R"({"workbook": {"sheets": [{"cells": [
    ["  a ", 1], ["a", 1], [null, null], ["b", 2], [" b", 2]]}]}})";
  const std::pair<std::string, std::string> cases[] = {
      {R"(["trim", "dedup"])",
       R"({"res":{"ok":true,"cleaned":4,"removedEmptyRows":0,"removedDupRows":2},"rows":[["a",1],[null,null],["b",2]]})"},
      {R"([{"type": "dedup"}])",
       R"({"res":{"ok":true,"cleaned":2,"removedEmptyRows":0,"removedDupRows":2},"rows":[["  a ",1],[null,null],["b",2]]})"},
      {R"(["remove_empty"])",
       R"({"res":{"ok":true,"cleaned":1,"removedEmptyRows":1,"removedDupRows":0},"rows":[["  a ",1],["a",1],["b",2],[" b",2]]})"},
      {R"(["remove_empty", "remove_empty"])",
       R"({"res":{"ok":true,"cleaned":1,"removedEmptyRows":1,"removedDupRows":0},"rows":[["  a ",1],["a",1],["b",2],[" b",2]]})"},
      {R"(["bogus", 5, {"type": 1}])",
       R"({"res":{"ok":true,"cleaned":0,"removedEmptyRows":0,"removedDupRows":0},"rows":[["  a ",1],["a",1],[null,null],["b",2],[" b",2]]})"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(withRows(clean(c.first)));
  const auto got = bookAnswers(bodies, kMessy);
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
  EXPECT_EQ(bookAnswers({clean("not json")}, kMessy)[0].substr(0, 12), R"({"ok":false,)");
}

TEST(SheetCreate, DataRowsGoFromA1AndARowThatIsNotAListStaysEmpty) {
  const std::string script =
      workbook_create_script(withRows(write_data(R"([[1,"a"],"x",[true]])")), "/o/new.xlsx");
  ASSERT_OK(testing::NodeCheck(sheetCtx, script));
  auto report =
      testing::RunInNode(sheetCtx, {script, workbook_create_script(write_data(R"({"a":1})"), "/o/b.xlsx"),
                                    workbook_create_script(write_data("null"), "/o/c.xlsx")});
  ASSERT_OK(report);
  EXPECT_EQ(
      Answer(*report, 0),
      R"({"res":{"ok":true,"action":"data_written","rows":3},"rows":[[1,"a"],[null,null],[true,null]]})");
  EXPECT_EQ(Answer(*report, 1), R"({"ok":true,"action":"data_written"})") << "data without a length";
  EXPECT_EQ(Answer(*report, 2), R"({"ok":true,"action":"data_written"})");
  EXPECT_EQ(report->CallsTo("Workbooks#1.SaveAs")[0].args, R"(["/o/new.xlsx"])");
  EXPECT_EQ(report->CallsTo("Workbooks#1.Close")[0].args, "[true]");
}

TEST(SheetEdits, ValuesAreTextFormulasAndChartsByIdentifier) {
  auto edits =
      runBook({edit_cell("B2", "42", "Data"), edit_formula("C1", "=SUM(A1:A2)", std::nullopt)}, kBook, true);
  auto values = edits.CallsTo("Workbooks#1.Sheets#1.Range.Value2");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].value, R"("42")") << "a string, not a number";
  EXPECT_EQ(Answer(edits, 0), R"({"ok":true,"action":"edited","range":"B2"})");
  auto formulas = testing::SetsOf(edits, "Workbooks#2.Sheets#1.Range.Formula");
  EXPECT_EQ(formulas, std::vector<std::string>{"=SUM(A1:A2)"});
  EXPECT_EQ(Answer(edits, 1), R"({"ok":true,"action":"formula_set","range":"C1"})");

  auto chart = create_chart("A1:B2", "xlLine");
  ASSERT_TRUE(chart) << chart.error().Text();
  auto unknown = create_chart("A1:B2", "_x1");
  ASSERT_TRUE(unknown);
  auto made = runBook({*chart, *unknown}, R"({"workbook": {}})", true);
  EXPECT_EQ(Answer(made, 0), R"({"ok":true,"action":"chart_created"})");
  auto adds = made.CallsTo("Workbooks#1.Sheets#1.ChartObjects.Add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].args, "[10,10,400,300]");
  EXPECT_EQ(made.CallsTo("Workbooks#1.Sheets#1.ChartObjects#1.Chart.SetSourceData")[0].args,
            R"([{"mock":"Workbooks#1.Sheets#1.Range"}])");
  EXPECT_EQ(made.CallsTo("Workbooks#1.Sheets#1.Range")[0].args, R"(["A1:B2"])");
  EXPECT_EQ(testing::SetsOf(made, "Workbooks#1.Sheets#1.ChartObjects#1.Chart.ChartType"),
            std::vector<std::string>{"4"});
  EXPECT_EQ(Answer(made, 1), R"({"ok":true,"action":"chart_created"})")
      << "an identifier the suite does not know";

  for (std::string_view bad : {"xl Line", "", "1x", "xlLine;", "xl.Line", "\xc3\xa9t"}) {
    auto refused = create_chart("A1", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Text(),
              "command error: invalid chart_type '" + std::string(bad) +
                  "': must be a JS identifier like xlColumnClustered / xlLine / xlPie");
  }
}

TEST(SheetExports, MarkdownCsvAndARangesPicture) {
  EXPECT_EQ(bookAnswers({export_to_md("/o/b.md")}, R"({"workbook": {"export_sheet_data": true}})")[0],
            R"({"ok":true,"path":"/o/b.md","format":"markdown"})");
  EXPECT_EQ(bookAnswers({export_to_md("/o/b.md")}, R"({"workbook": {"workbook_ex": true}})")[0],
            R"({"ok":true,"message":"success","data":{"path":"/o/b.md","format":"markdown"}})");
  EXPECT_EQ(bookAnswers({export_to_md("/o/b.md")}, "{}")[0],
            R"x({"ok":false,"error":"ConvertToMarkdown unavailable (advanced JSAPI not loaded)"})x");

  auto csv = runBook({export_to_csv("/o/b.csv", "Flat")}, kBook);
  EXPECT_EQ(Answer(csv, 0), R"({"ok":true,"format":"csv","output":"/o/b.csv"})");
  EXPECT_EQ(csv.CallsTo("Workbooks#1.Sheets#2.Activate").size(), 1u);
  EXPECT_EQ(csv.CallsTo("Workbooks#1.SaveAs")[0].args, R"(["/o/b.csv",6])");

  auto png = runBook({export_range_to_png("A1:B2", "/o/r.png", std::nullopt)}, R"({"workbook": {}})");
  EXPECT_EQ(Answer(png, 0), R"({"ok":true,"format":"png","range":"A1:B2","output":"/o/r.png"})");
  EXPECT_EQ(png.CallsTo("Workbooks#1.Sheets#1.Range.CopyPicture")[0].args, "[1,2]");
  EXPECT_EQ(png.CallsTo("Workbooks#1.Sheets#1.ChartObjects.Add")[0].args, "[0,0,128,40]");
  EXPECT_EQ(png.CallsTo("Workbooks#1.Sheets#1.ChartObjects#1.Chart.Export")[0].args, R"(["/o/r.png","PNG"])");
  EXPECT_EQ(png.CallsTo("Workbooks#1.Sheets#1.ChartObjects#1.Delete").size(), 1u) << "the helper chart goes";
}

TEST(SheetScripts, ASheetNameOfQuotesBackslashesAndLineBreaksReachesTheSuiteUnchanged) {
  const std::string name = "q\"uo'te\\back\rCR\nLF\xe2\x80\xa8__RANGE__";
  const std::string mock = R"({"workbook": {"sheets": [{"name": "Other"}, {"name": )" +
                           base::json::Quote(name) +
                           R"(, "cells": [[1]], "charts": [{"name": "C", "type": 5}]}]}})";
  const std::vector<std::string> bodies = {
      read_range("A1", name),
      read_with_formula("A1", name),
      used_range(name),
      read_charts(name),
      edit_cell("A1", "v", name),
      edit_formula("A1", "=1", name),
      export_to_csv("/o/x.csv", name),
      export_range_to_png("A1", "/o/x.png", name),
  };
  const NodeReport r = runBook(bodies, mock);
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].substr(0, 60));
    EXPECT_EQ(Answer(r, i).substr(0, 10), R"({"ok":true)") << Answer(r, i);
  }
  size_t items = 0;
  for (const auto& c : r.calls) {
    if (c.path.ends_with(".Worksheets.Item")) {
      ++items;
      EXPECT_EQ(testing::ArgText(c, 0), name);
    }
  }
  EXPECT_EQ(items, bodies.size());
  EXPECT_EQ(testing::TextAt(Answer(r, 3), {"charts", "0", "sheet"}), name) << "the chart's label";
}

TEST(SheetCreate, TheCsvScriptSavesTheWorkbookTheSuiteHasOpenAlready) {
  const std::string script = csv_create("/t/in.csv", "/o/out.xlsx");
  ASSERT_OK(testing::NodeCheck(sheetCtx, script));
  for (std::string_view open : {"/T/In.CSV", "\\\\t\\\\in.csv", "file:///t/in.csv"}) {
    SCOPED_TRACE(open);
    auto r = testing::RunInNode(
        sheetCtx, {script},
        R"({"workbooks": [{"FullName": "/x.csv"}, {"FullName": ")" + std::string(open) + R"("}]})");
    ASSERT_OK(r);
    EXPECT_EQ(Answer(*r, 0), R"({"ok":true,"action":"created","from":"/t/in.csv"})");
    EXPECT_TRUE(r->CallsTo("Application.Workbooks.Open").empty());
    EXPECT_EQ(r->CallsTo("Workbooks#2.SaveAs")[0].args, R"(["/o/out.xlsx"])");
    EXPECT_EQ(r->CallsTo("Workbooks#2.Close")[0].args, "[true]");
  }
  auto opened = testing::RunInNode(sheetCtx, {script});
  ASSERT_OK(opened);
  EXPECT_EQ(opened->CallsTo("Application.Workbooks.Open")[0].args, R"(["/t/in.csv"])");
  EXPECT_EQ(Answer(*opened, 0), R"({"ok":true,"action":"created","from":"/t/in.csv"})");
  auto failed = testing::RunInNode(sheetCtx, {script}, R"({"open_fails": true})");
  ASSERT_OK(failed);
  EXPECT_EQ(Answer(*failed, 0),
            "{\"ok\":false,\"error\":\"VELO could not load '/t/in.csv' as a CSV workbook \xe2\x80\x94 "
            "no open workbook matches this path; Workbooks.Open returned nothing\"}");
}

}  // namespace
}  // namespace velocli::jsapi::sheet_scripts
