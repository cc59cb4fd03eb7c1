#include "velocli/jsapi/jsapi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "velocli/testing/node_harness.h"

namespace velocli::jsapi {
namespace {

using testing::NodeCheck;
using testing::RunInNode;

const base::Context jsCtx;

// A path made of everything that could end a literal or a template, or be taken for a placeholder.
const std::string kNastyPath =
    "/t/q\"uo'te\\back\rCR\nLF\xe2\x80\xa8sep${x}`tick`x__BODY__y'__FILE_PATH__.docx";

// text is the string a JSON string literal holds (node and base write some characters differently).
std::string text(std::string_view raw) {
  auto s = base::json::Unquote(raw);
  return s ? *s : "<not a string: " + std::string(raw) + ">";
}

// firstArg is the first argument of a recorded call, as a string.
std::string firstArg(std::string_view args) {
  if (args.size() < 2 || args[0] != '[') return "<no arguments: " + std::string(args) + ">";
  auto v = base::json::FirstValue(args.substr(1));
  if (!v) return "<bad arguments: " + std::string(args) + ">";
  return text(*v);
}

TEST(JSEscape, EscapesTheFiveCharactersAndNothingElse) {
  EXPECT_EQ(js_escape("\\\""), "\\\\\\\"") << "backslash and quote become four characters";
  EXPECT_EQ(js_escape("\\\"").size(), 4u);
  EXPECT_EQ(js_escape("a'b\nc\rd"), "a\\'b\\nc\\rd");
  const std::string untouched = "tab\there \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 ${x} `q` \x01";
  EXPECT_EQ(js_escape(untouched), untouched);
}

TEST(JSNumber, TheShortestDecimalThatReadsBackWithoutAnExponent) {
  const std::pair<double, std::string> cases[] = {
      {2.5, "2.5"},
      {3, "3"},
      {0.35, "0.35"},
      {-1.5, "-1.5"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
  };
  std::string script = "JSON.stringify([";
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(js_number(v), want);
    char exact[64];
    std::snprintf(exact, sizeof exact, "%.17g", v);
    const std::string same = std::isnan(v)   ? "Number.isNaN(" + want + ")"
                             : std::isinf(v) ? "(" + want + ") === " + (v > 0 ? "Infinity" : "-Infinity")
                                             : "Object.is(" + want + ", " + exact + ")";
    script += same + ",";
  }
  script += "true])";
  auto report = RunInNode(jsCtx, {script});
  ASSERT_OK(report);
  EXPECT_EQ(text(report->results[0].value),
            "[" + base::Join(std::vector<std::string>(std::size(cases) + 1, "true"), ",") + "]")
      << "every literal is the number it was made of";
}

TEST(FillPlaceholders, FillsEveryOccurrenceInOnePassAndNeverRescansAValue) {
  EXPECT_EQ(fill_placeholders("__A__-__B__-__A__", {{"A", "1"}, {"B", "2"}}), "1-2-1");
  EXPECT_EQ(fill_placeholders("__A__ __B__", {{"A", "__B__"}, {"B", "x"}}), "__B__ x")
      << "a value holding a later needle stays as it is";
  EXPECT_EQ(fill_placeholders("___A__ __C__ __", {{"A", "1"}}), "_1 __C__ __");
  EXPECT_EQ(fill_placeholders("é__A__ü", {{"A", "ß"}}), "éßü");
  EXPECT_EQ(fill_placeholders("__AB__", {{"A", "1"}}), "__AB__") << "__A__ is not the start of __AB__";
  EXPECT_EQ(fill_placeholders("__AB__ __A__", {{"A", "1"}, {"AB", "2"}}), "2 1");
}

TEST(FillPlaceholders, AnEscapedValueGoesInAsJsEscapeGivesItWhereverItStands) {
  const std::string text = "it's \"q\" \\ a\nb\rc __B__ é";
  const std::string want = "[" + js_escape(text) + "|" + text + "|" + js_escape(text) + "]";
  EXPECT_EQ(fill_placeholders("[__A__|__B__|__A__]", {{"A", js_escaped(text)}, {"B", text}}), want);
  EXPECT_EQ(fill_placeholders("__A__", {{"A", js_escaped("")}}), "");
}

TEST(Wrappers, APathHoldingPlaceholdersIsOnlyEverAPath) {
  const std::string script = wrap_doc_headless(kNastyPath, "return 'body ran';", false);
  EXPECT_EQ(script.find("return 'body ran';"), script.rfind("return 'body ran';"))
      << "the body is inserted once";
  EXPECT_EQ(script.find("__SAVE_AND_CLOSE__"), std::string::npos);
}

// wrapped is one of the four wrappers by its name.
struct wrapperCase {
  std::string name;
  std::function<std::string(std::string_view, std::string_view, bool)> wrap;
  std::string collection;  // "Documents", "Presentations", "Workbooks"
  std::string param;       // the body's parameter
  bool reuses;             // an open document of the path is taken instead of opened
  std::string openFailure;
};

const std::vector<wrapperCase>& wrappers() {
  static const std::vector<wrapperCase> cases = {
      {"doc", wrap_doc_headless, "Documents", "doc", true, "failed to open: "},
      {"pdf", wrap_pdf_headless, "Documents", "pdfDoc", false, "failed to open PDF: "},
      {"ppt", wrap_ppt_headless, "Presentations", "pres", true, "failed to open: "},
      {"sheet", wrap_sheet_headless, "Workbooks", "wb", true, "failed to open: "},
  };
  return cases;
}

TEST(Wrappers, EveryScriptParsesAndReachesOpenWithThePathAsGiven) {
  for (const auto& w : wrappers()) {
    SCOPED_TRACE(w.name);
    for (bool save : {false, true}) {
      const std::string script = w.wrap(kNastyPath, "return " + w.param + ".FullName;", save);
      ASSERT_OK(NodeCheck(jsCtx, script));
      auto report = RunInNode(jsCtx, {script});
      ASSERT_OK(report);
      auto opens = report->CallsTo("Application." + w.collection + ".Open");
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(firstArg(opens[0].args), kNastyPath);
      ASSERT_EQ(report->results.size(), 1u);
      EXPECT_FALSE(report->results[0].threw);
      EXPECT_EQ(report->results[0].kind, "string");
    }
  }
  const std::string ocr = image_extract_script(kNastyPath);
  ASSERT_OK(NodeCheck(jsCtx, ocr));
  auto report = RunInNode(jsCtx, {ocr}, R"({"ocr":"seen text"})");
  ASSERT_OK(report);
  auto calls = report->CallsTo("OCR");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(firstArg(calls[0].args), kNastyPath);
  EXPECT_EQ(text(report->results[0].value), R"({"ok":true,"text":"seen text"})");
}

TEST(Wrappers, TheAnswerIsAStringAsItIsOrTheJSONOfAValue) {
  for (const auto& w : wrappers()) {
    SCOPED_TRACE(w.name);
    auto report = RunInNode(jsCtx, {w.wrap("/d/a.x", "return 'not json, kept';", false),
                                    w.wrap("/d/b.x", "return {b: [1, 'two'], a: null};", false),
                                    w.wrap("/d/c.x", "return 42;", false)});
    ASSERT_OK(report);
    ASSERT_EQ(report->results.size(), 3u);
    EXPECT_EQ(text(report->results[0].value), "not json, kept");
    EXPECT_EQ(text(report->results[1].value), R"({"b":[1,"two"],"a":null})");
    EXPECT_EQ(text(report->results[2].value), "42");
  }
}

TEST(Wrappers, AThrowingBodyAnswersTheFailureAndLeavesTheDocumentOpen) {
  for (const auto& w : wrappers()) {
    SCOPED_TRACE(w.name);
    auto report = RunInNode(
        jsCtx, {w.wrap("/d/r.x", "throw new Error('boom');", true), w.wrap("/d/r.x", "throw 'bare';", false),
                w.wrap("/d/R.x", "return 'second';", false)});
    ASSERT_OK(report);
    EXPECT_EQ(text(report->results[0].value), R"({"ok":false,"error":"boom"})");
    EXPECT_EQ(text(report->results[1].value), R"({"ok":false,"error":"bare"})")
        << "no message: the string form";
    EXPECT_EQ(text(report->results[2].value), "second");
    size_t closes = 0;
    for (const auto& c : report->calls) closes += c.path.ends_with(".Close") ? 1 : 0;
    EXPECT_EQ(closes, 1u) << "closed only by the run that succeeded";
    for (const auto& c : report->calls)
      EXPECT_FALSE(c.path.ends_with(".Save")) << "a failed run saves nothing";
    if (w.reuses) {
      EXPECT_EQ(report->CallsTo(w.collection + "#1.Close").size(), 1u);
    }
    const size_t opens = report->CallsTo("Application." + w.collection + ".Open").size();
    EXPECT_EQ(opens, w.reuses ? 1u : 3u) << "an open document of the path, in any letter case, is reused";
  }
}

TEST(Wrappers, SaveAndCloseAsEachComponentWantsIt) {
  struct closeCase {
    std::string name;
    std::function<std::string(std::string_view, std::string_view, bool)> wrap;
    std::string doc;
    std::vector<std::string> save, discard;
  };
  const closeCase cases[] = {
      {"doc",
       wrap_doc_headless,
       "Documents#1",
       {"Documents#1.Save", "Documents#1.Close"},
       {"Documents#1.Close"}},
      {"pdf",
       wrap_pdf_headless,
       "Documents#1",
       {"Documents#1.Save", "Documents#1.Close"},
       {"Documents#1.Close"}},
      {"ppt",
       wrap_ppt_headless,
       "Presentations#1",
       {"Presentations#1.Save", "Presentations#1.Close"},
       {"Presentations#1.Saved=true", "Presentations#1.Close"}},
      {"sheet",
       wrap_sheet_headless,
       "Workbooks#1",
       {"Workbooks#1.Save", "Workbooks#1.Close"},
       {"Workbooks#1.Close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool save : {true, false}) {
      auto report = RunInNode(jsCtx, {c.wrap("/d/x.x", "return 'ok';", save)});
      ASSERT_OK(report);
      std::vector<std::string> tail;
      for (const auto& p : report->Paths()) {
        if (p.starts_with(c.doc + ".")) tail.push_back(p);
      }
      EXPECT_EQ(tail, save ? c.save : c.discard) << (save ? "save" : "discard");
      auto closes = report->CallsTo(c.doc + ".Close");
      ASSERT_EQ(closes.size(), 1u);
      const std::string closeArgs = c.name == "doc" || c.name == "pdf" ? "[0]"
                                    : c.name == "sheet"                ? "[false]"
                                                                       : "[]";
      EXPECT_EQ(closes[0].args, closeArgs);
    }
  }
}

TEST(Wrappers, AlertsGoOffExceptForPdfAndTheOpenArgumentsAreFixed) {
  struct openCase {
    std::string name;
    std::function<std::string(std::string_view, std::string_view, bool)> wrap;
    std::string open, args;
    bool alerts;
  };
  const openCase cases[] = {
      {"doc", wrap_doc_headless, "Application.Documents.Open", R"(["/d/x.x",false,false,false])", true},
      {"pdf", wrap_pdf_headless, "Application.Documents.Open", R"(["/d/x.x",false,false,"","",false])",
       false},
      {"ppt", wrap_ppt_headless, "Application.Presentations.Open", R"(["/d/x.x",false,false,false])", true},
      {"sheet", wrap_sheet_headless, "Application.Workbooks.Open", R"(["/d/x.x"])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = RunInNode(jsCtx, {c.wrap("/d/x.x", "return '';", false)});
    ASSERT_OK(report);
    auto opens = report->CallsTo(c.open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].args, c.args);
    auto paths = report->Paths();
    const bool alertsOff = !paths.empty() && paths[0] == "Application.DisplayAlerts=false";
    EXPECT_EQ(alertsOff, c.alerts);
  }
}

TEST(Wrappers, AnOpenThatGivesNothingIsTheFailureAnswer) {
  for (const auto& w : wrappers()) {
    SCOPED_TRACE(w.name);
    auto report = RunInNode(jsCtx, {w.wrap("/d/gone.x", "return 'x';", false)}, R"({"open_fails":true})");
    ASSERT_OK(report);
    EXPECT_EQ(text(report->results[0].value), R"({"ok":false,"error":")" + w.openFailure + R"(/d/gone.x"})");
  }
}

TEST(Wrappers, PresentationsWithoutANameArePassedOver) {
  auto report = RunInNode(jsCtx, {wrap_ppt_headless("", "return 'x';", false)},
                          R"({"presentations":[{"FullName":""},{"Name":"no full name"}]})");
  ASSERT_OK(report);
  EXPECT_EQ(report->CallsTo("Application.Presentations.Open").size(), 1u)
      << "an empty path matches no unnamed presentation";
}

TEST(PlainWrapper, TheBodysReturnIsTheAnswerAndAThrowTheFailureAnswer) {
  EXPECT_NE(PlainWrapper.find("__BODY__"), std::string_view::npos);
  const std::string ok = wrap_plain("return JSON.stringify({n: Application.Documents.Count});");
  const std::string thrown = wrap_plain("throw new Error('');");
  ASSERT_OK(NodeCheck(jsCtx, ok));
  auto report = RunInNode(jsCtx, {ok, thrown, wrap_plain("var x = '__FILE_PATH__'; return x;")});
  ASSERT_OK(report);
  EXPECT_EQ(text(report->results[0].value), R"({"n":0})");
  EXPECT_EQ(text(report->results[1].value), R"({"ok":false,"error":"Error"})")
      << "an empty message: the string form";
  EXPECT_EQ(text(report->results[2].value), "__FILE_PATH__") << "the body is not filled";
}

TEST(ImageScript, AThrowingOCRGivesItsMessage) {
  auto report = RunInNode(jsCtx, {image_extract_script("/i/a'b.png")}, R"({"ocr_error":"unreadable"})");
  ASSERT_OK(report);
  EXPECT_EQ(firstArg(report->CallsTo("OCR")[0].args), "/i/a'b.png");
  EXPECT_EQ(text(report->results[0].value), R"({"ok":false,"error":"unreadable"})");
}

}  // namespace
}  // namespace velocli::jsapi
