#include "velocli/commands/sheet.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/sheet_scripts/sheet_scripts.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::commands {
namespace {

using cli::SheetAction;
namespace sheetjs = jsapi::sheet_scripts;

const base::Context sheetCmdCtx;

class SheetCommandTest : public testing::HandlerTest {
 protected:
  Printed runSheet(SheetAction action, bool quiet = false, bool dry = false) {
    return Capture([&] { return run_sheet(sheetCmdCtx, std::move(action), quiet, dry); });
  }
};

TEST_F(SheetCommandTest, EachActionSendsItsScriptRunnerInputAndOutput) {
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("in.csv"), "a,b\n"));
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("rows.json"), R"([["from","file"]])"));
  const std::string csv = dir_.Join("in.csv");
  struct runCase {
    SheetAction action;
    RunCase want;
  };
  const auto wrapped = [](std::string_view body, bool save) {
    return jsapi::wrap_sheet_headless("b.xlsx", body, save);
  };
  const runCase cases[] = {
      {{SheetAction::Read{.file = "b.xlsx", .range = "Z9", .path = "sheet[Data]/range[A1:C3]"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::read_range("A1:C3", "Data"), false),
       std::nullopt},
      {{SheetAction::Read{.file = "b.xlsx", .path = "sheet[Data]"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::read_range("A1", "Data"), false),
       std::nullopt},
      {{SheetAction::Read{.file = "b.xlsx", .range = "B2", .sheet = "S"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::read_range("B2", "S"), false),
       std::nullopt},
      {{SheetAction::Read{.file = "b.xlsx"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::used_range(std::nullopt), false),
       std::nullopt},
      {{SheetAction::Read{.file = "b.xlsx", .sheet = "S", .what = "range"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::used_range("S"), false),
       std::nullopt},
      {{SheetAction::Read{.file = "b.xlsx", .sheet = "S", .what = "sheets"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::SheetList, false),
       std::nullopt},
      {{SheetAction::Read{.file = "b.xlsx", .sheet = "S", .what = "charts"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::read_charts("S"), false),
       std::nullopt},
      {{SheetAction::Create{.output = "/o/n.xlsx", .from_json = R"([[1]])", .from_csv = " " + csv + " "}},
       "vcalcheadlessjscli",
       "",
       sheetjs::workbook_create_script(sheetjs::write_data("[[1]]"), "/o/n.xlsx"),
       "/o/n.xlsx"},
      {{SheetAction::Create{.output = "/o/n.xlsx", .from_json = dir_.Join("rows.json")}},
       "vcalcheadlessjscli",
       "",
       sheetjs::workbook_create_script(sheetjs::write_data(R"([["from","file"]])"), "/o/n.xlsx"),
       "/o/n.xlsx"},
      {{SheetAction::Create{.output = "/o/c.xlsx", .from_csv = " " + csv + " "}},
       "vcalcheadlessjscli",
       csv,
       csv_create_script(csv, "/o/c.xlsx"),
       "/o/c.xlsx"},
      {{SheetAction::Edit{.file = "b.xlsx", .range = "A1", .value = "42", .formula = "=1", .sheet = "S"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::edit_cell("A1", "42", "S"), true),
       std::nullopt},
      {{SheetAction::Edit{.file = "b.xlsx", .range = "A1", .formula = "=1"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::edit_formula("A1", "=1", std::nullopt), true),
       std::nullopt},
      {{SheetAction::Export{.file = "b.xlsx", .format = "md"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::export_to_md("output.md"), false),
       "output.md"},
      {{SheetAction::Export{.file = "b.xlsx", .format = "csv", .sheet = "S", .range = "A1"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::export_to_csv("output.csv", "S"), false),
       "output.csv"},
      {{SheetAction::Export{.file = "b.xlsx", .format = "image", .range = "A1:B2"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::export_range_to_png("A1:B2", "output.png", std::nullopt), false),
       "output.png"},
      {{SheetAction::Export{.file = "b.xlsx", .format = "png", .output = "", .range = "A1"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::export_range_to_png("A1", "", std::nullopt), false),
       ""},
      {{SheetAction::Chart{.file = "b.xlsx", .range = "A1:B3", .chart_type = "xlLine"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(*sheetjs::create_chart("A1:B3", "xlLine"), true),
       std::nullopt},
      {{SheetAction::Clean{.file = "b.xlsx"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped(sheetjs::clean(R"(["trim"])"), true),
       std::nullopt},
      {{SheetAction::Script{.file = "b.xlsx", .script = "return 1;"}},
       "vcalcheadlessjscli",
       "b.xlsx",
       wrapped("return 1;", false),
       std::nullopt},
      {{SheetAction::Script{.file = "b.xlsx", .script = "return 1;", .ui = true}},
       "ovelojsrunner",
       "b.xlsx",
       jsapi::wrap_plain("return 1;"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.script.substr(0, 300));
    Forget();
    ExpectRun(runSheet(c.action), c.want);
  }
}

TEST_F(SheetCommandTest, BadParametersAreRefusedBeforeTheSuiteAlsoInADryRun) {
  const std::string missing =
      "command error: --from-csv got ' x.csv ', but there is no such file. Pass the path to an existing CSV "
      "file (VELO "
      "opens it); to build a sheet from inline data use --from-json '[[\"a\",\"b\"]]'.";
  const std::pair<SheetAction, std::string> cases[] = {
      {{SheetAction::Chart{.file = "b.xlsx", .range = "A1", .chart_type = "xl Line"}},
       "command error: invalid chart_type 'xl Line': must be a JS identifier like xlColumnClustered / xlLine "
       "/ xlPie"},
      {{SheetAction::Chart{.file = "b.xlsx", .range = "A1", .chart_type = ""}},
       "command error: invalid chart_type '': must be a JS identifier like xlColumnClustered / xlLine / "
       "xlPie"},
      {{SheetAction::Chart{.file = "b.xlsx", .range = "A1", .chart_type = "1x"}},
       "command error: invalid chart_type '1x': must be a JS identifier like xlColumnClustered / xlLine / "
       "xlPie"},
      {{SheetAction::Chart{.file = "b.xlsx", .range = "A1", .chart_type = "xlLine;"}},
       "command error: invalid chart_type 'xlLine;': must be a JS identifier like xlColumnClustered / xlLine "
       "/ xlPie"},
      {{SheetAction::Read{.file = "b.xlsx", .what = "Charts"}},
       "command error: unsupported --what 'Charts' without --range; use used_range, charts, all_sheets, or "
       "pass --range"},
      {{SheetAction::Read{.file = "b.xlsx", .path = "sheet[a]x"}},
       "addressing error: trailing unparsed path: x"},
      {{SheetAction::Create{.output = "o.xlsx", .from_json = "[[1]]", .from_csv = " x.csv "}}, missing},
      {{SheetAction::Create{.output = "o.xlsx", .from_csv = " x.csv "}}, missing},
      {{SheetAction::Create{.output = "o.xlsx"}}, "command error: specify --from-json or --from-csv"},
      {{SheetAction::Edit{.file = "b.xlsx", .range = "A1"}}, "command error: specify --value or --formula"},
      {{SheetAction::Export{.file = "b.xlsx", .format = "PNG", .range = "A1"}},
       "command error: unsupported sheet export format: PNG"},
      {{SheetAction::Export{.file = "b.xlsx", .format = "pdf"}},
       "command error: unsupported sheet export format: pdf"},
      {{SheetAction::Export{.file = "b.xlsx", .format = "png"}},
       "command error: sheet PNG export requires --range"},
      {{SheetAction::Script{.file = "b.xlsx"}}, "command error: either --script or --script-file required"},
  };
  for (bool dry : {false, true}) {
    for (const auto& [action, want] : cases) {
      auto got = runSheet(action, false, dry);
      EXPECT_EQ(got.err(), want) << (dry ? "dry run" : "");
      EXPECT_EQ(got.out, "");
    }
  }
  EXPECT_TRUE(Starts().empty());
  auto folder = runSheet({SheetAction::Create{.output = "o.xlsx", .from_json = dir_.path()}});
  ASSERT_FALSE(folder.result);
  EXPECT_EQ(folder.result.error().kind, error::VeloCliError::Kind::Io);
}

TEST_F(SheetCommandTest, QuietDryRunAndNoSuite) {
  auto quiet = runSheet({SheetAction::Read{.file = "b.xlsx"}}, true);
  ASSERT_TRUE(quiet.result) << quiet.err();
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(Starts().size(), 1u);
  Forget();
  auto dry =
      runSheet({SheetAction::Script{.file = "b.xlsx", .script = "return 1;", .ui = true}}, false, true);
  ASSERT_TRUE(dry.result) << dry.err();
  EXPECT_EQ(dry.out,
            R"({"ok":true,"data":{"backend":"ovelojsrunner","dry_run":true,"ok":true,"script_len":)" +
                std::to_string(jsapi::wrap_plain("return 1;").size()) + "}}\n");
  EXPECT_TRUE(Starts().empty());
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  EXPECT_EQ(runSheet({SheetAction::Edit{.file = "b.xlsx"}}, false, true).err(), "VELO not found");
}

TEST(SheetScriptForTarget, ChartsAndShapesReadARangeOfTheirName) {
  using addressing::SheetTarget;
  using addressing::StringOrIndex;
  EXPECT_EQ(script_for_target({SheetTarget::Chart{"S", StringOrIndex{StringOrIndex::Index{2}}}}),
            sheetjs::read_range("Chart2", std::nullopt));
  EXPECT_EQ(script_for_target({SheetTarget::Chart{"S", StringOrIndex{StringOrIndex::Name{"Sales"}}}}),
            sheetjs::read_range("Sales", std::nullopt));
  EXPECT_EQ(script_for_target({SheetTarget::Shape{"S", "Box"}}), sheetjs::read_range("Box", "S"));
  EXPECT_EQ(script_for_target({SheetTarget::Formula{std::nullopt, "B2"}}),
            sheetjs::read_with_formula("B2", std::nullopt));
  EXPECT_EQ(script_for_target({SheetTarget::SheetList{}}), std::string(sheetjs::SheetList));
}

}  // namespace
}  // namespace velocli::commands
