#include "velocli/commands/doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "testsupport/ok.h"
#include "velocli/jsapi/doc_scripts/doc_scripts.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::commands {
namespace {

using cli::DocAction;
namespace docjs = jsapi::doc_scripts;

const base::Context docCmdCtx;

class DocCommandTest : public testing::HandlerTest {
 protected:
  Printed run(DocAction::Read a, bool quiet = false, bool dry = false) { return runAction({a}, quiet, dry); }
  Printed runAction(DocAction action, bool quiet = false, bool dry = false) {
    return Capture([&] { return run_doc(docCmdCtx, std::move(action), quiet, dry); });
  }
};

TEST_F(DocCommandTest, AReadOfAPathSendsTheAccessorsBodyAndPrintsTheAnswer) {
  AnswerWith("cell text\r\x07");
  auto got = run({.file = "r.docx", .path = "table[2]/cell[1,3]"});
  ASSERT_TRUE(got.result) << got.err();
  const auto req = TheRun();
  EXPECT_EQ(req.command, "veloheadlessjscli");
  EXPECT_EQ(req.input, "r.docx");
  EXPECT_FALSE(req.output);
  EXPECT_EQ(req.script,
            jsapi::wrap_doc_headless(
                "r.docx", "return Application.ActiveDocument.Tables.Item(2).Cell(1, 3).Range.Text;", false));
  EXPECT_EQ(got.out, "{\"ok\":true,\"data\":{\"result\":\"cell text\\r\\u0007\"}}\n") << "a text answer";
  EXPECT_EQ(Starts().size(), 1u);

  AnswerWith(R"({"ok":true, "paragraphs":["a"]})");
  EXPECT_EQ(run({.file = "r.docx", .paragraph = "2:4"}).out,
            R"({"ok":true,"data":{"ok":true,"paragraphs":["a"]}})"
            "\n")
      << "a JSON answer is the data";
}

TEST_F(DocCommandTest, TheReadTargetTakesThePathThenFindThenBookmark) {
  struct readCase {
    DocAction::Read read;
    std::string body;
  };
  const readCase cases[] = {
      {{.file = "r.docx", .find = "f", .bookmark = "b"}, docjs::read_find("f")},
      {{.file = "r.docx", .find = "f", .bookmark = "b", .path = "p[3]"}, docjs::read_paragraph(3)},
      {{.file = "r.docx", .bookmark = "b"}, "return Application.ActiveDocument.Bookmarks('b').Range.Text;"},
      {{.file = "r.docx", .what = "paragraph"}, std::string(docjs::ReadFullText)},
      {{.file = "r.docx", .what = "tables"}, std::string(docjs::ReadTables)},
      {{.file = "r.docx", .section = 2}, "return Application.ActiveDocument.Sections.Item(2).Range.Text;"},
  };
  for (const auto& c : cases) {
    Forget();
    auto got = run(c.read);
    ASSERT_TRUE(got.result) << got.err();
    EXPECT_EQ(TheRun().script, jsapi::wrap_doc_headless("r.docx", c.body, false)) << c.body;
  }
}

TEST_F(DocCommandTest, QuietPrintsNothingAndADryRunStartsNoSuite) {
  auto quiet = run({.file = "r.docx"}, true);
  ASSERT_TRUE(quiet.result) << quiet.err();
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(Starts().size(), 1u);

  Forget();
  auto dry = runAction({DocAction::Edit{.file = "r.docx", .append = "x"}}, false, true);
  ASSERT_TRUE(dry.result) << dry.err();
  const std::string script = jsapi::wrap_doc_headless("r.docx", docjs::edit_append("x"), true);
  EXPECT_EQ(dry.out,
            R"({"ok":true,"data":{"backend":"veloheadlessjscli","dry_run":true,"ok":true,"script_len":)" +
                std::to_string(script.size()) + "}}\n");
  EXPECT_TRUE(Starts().empty());
}

TEST_F(DocCommandTest, EditsSaveExportsNameTheirOutputAndAUIScriptRunsPlain) {
  struct runCase {
    DocAction action;
    RunCase want;
  };
  const std::string image = dir_.Join("pic.png");
  ASSERT_FALSE(base::fs::WriteFile(image, "png"));
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("s.js"), "return 'from file';"));
  const runCase cases[] = {
      {{DocAction::Edit{.file = "e.docx", .find = "a", .replace = "b", .regex = true}},
       "veloheadlessjscli",
       "e.docx",
       jsapi::wrap_doc_headless("e.docx", docjs::edit_find_replace("a", "b", true), true),
       std::nullopt},
      {{DocAction::Edit{.file = "e.docx", .insert_at = "c7", .text = "t"}},
       "veloheadlessjscli",
       "e.docx",
       jsapi::wrap_doc_headless("e.docx", docjs::edit_insert_at_char(7, "t"), true),
       std::nullopt},
      {{DocAction::Edit{.file = "e.docx", .insert_at = "3", .image = image}},
       "veloheadlessjscli",
       "e.docx",
       jsapi::wrap_doc_headless("e.docx", docjs::edit_insert_image("paragraph", 3, image), true),
       std::nullopt},
      {{DocAction::Edit{.file = "e.docx", .find = "only", .append = "tail", .text = "dropped"}},
       "veloheadlessjscli",
       "e.docx",
       jsapi::wrap_doc_headless("e.docx", docjs::edit_append("tail"), true),
       std::nullopt},
      {{DocAction::Export{.file = "x.docx", .format = "TXT", .output = "/o/x.txt"}},
       "veloheadlessjscli",
       "x.docx",
       jsapi::wrap_doc_headless("x.docx", docjs::export_to_txt("/o/x.txt"), false),
       "/o/x.txt"},
      {{DocAction::Export{.file = "x.docx", .format = "html", .output = ""}},
       "veloheadlessjscli",
       "x.docx",
       jsapi::wrap_doc_headless("x.docx", docjs::export_to_html("output.html"), false),
       "output.html"},
      {{DocAction::Export{.file = "x.docx", .format = "Markdown"}},
       "veloheadlessjscli",
       "x.docx",
       jsapi::wrap_doc_headless("x.docx", docjs::export_to_md("output.md"), false),
       "output.md"},
      {{DocAction::Check{.file = "c.docx"}},
       "veloheadlessjscli",
       "c.docx",
       jsapi::wrap_doc_headless("c.docx", docjs::CheckBody, false),
       std::nullopt},
      {{DocAction::Compare{.file1 = "a.docx", .file2 = "b\"2.docx"}},
       "veloheadlessjscli",
       "a.docx",
       jsapi::wrap_doc_headless("a.docx", docjs::compare_body("b\"2.docx"), false),
       std::nullopt},
      {{DocAction::Create{.output = "/o/n.docx", .text = "hi", .data = R"({"a":1})"}},
       "veloheadlessjscli",
       "",
       docjs::new_document_script(docjs::create_from_text("hi"), "/o/n.docx"),
       "/o/n.docx"},
      {{DocAction::Create{.output = "/o/n.docx", .data = R"({"a":1})"}},
       "veloheadlessjscli",
       "",
       docjs::new_document_script(docjs::fill_template(R"({"a":1})"), "/o/n.docx"),
       "/o/n.docx"},
      {{DocAction::Fill{.template_ = "/t/t.docx", .data = R"({"k":"v"})", .output = "/o/f.docx"}},
       "veloheadlessjscli",
       "/t/t.docx",
       docjs::template_fill_script("/t/t.docx", "/o/f.docx", docjs::fill_template(R"({"k":"v"})")),
       "/o/f.docx"},
      {{DocAction::Script{.file = "s.docx", .script = "return 1;"}},
       "veloheadlessjscli",
       "s.docx",
       jsapi::wrap_doc_headless("s.docx", "return 1;", false),
       std::nullopt},
      {{DocAction::Script{
           .file = "s.docx", .script = "ignored", .script_file = dir_.Join("s.js"), .ui = true}},
       "ovelojsrunner",
       "s.docx",
       jsapi::wrap_plain("return 'from file';"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.script.substr(0, 300));
    Forget();
    ExpectRun(runAction(c.action), c.want);
  }
}

TEST_F(DocCommandTest, APNGExportMakesTheFolderBesideTheDocumentAlsoInADryRun) {
  const std::string file = dir_.Join("d/r.docx");
  auto got = runAction({DocAction::Export{.file = file, .format = "PNG", .page = 2}});
  ASSERT_TRUE(got.result) << got.err();
  const auto req = TheRun();
  EXPECT_EQ(req.output, dir_.Join("d/r"));
  EXPECT_EQ(req.script, jsapi::wrap_doc_headless(file, docjs::export_to_images(dir_.Join("d/r"), 2), false));
  EXPECT_TRUE(base::fs::Stat(dir_.Join("d/r")).has_value());

  Forget();
  const std::string other = dir_.Join("e/deep/q.docx");
  ASSERT_TRUE(runAction({DocAction::Export{.file = other, .format = "images"}}, false, true).result);
  EXPECT_TRUE(base::fs::Stat(dir_.Join("e/deep/q")).has_value()) << "made before the measured run";
  EXPECT_TRUE(Starts().empty());

  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("taken"), "x"));
  auto taken = runAction({DocAction::Export{.file = file, .format = "png", .output = dir_.Join("taken")}});
  EXPECT_EQ(taken.err(), "command error: png export output must be a directory: " + dir_.Join("taken"));
}

TEST_F(DocCommandTest, BadParametersAreRefusedBeforeAnySuiteProcess) {
  ASSERT_FALSE(base::fs::MkdirAll(dir_.Join("d")));
  const std::pair<DocAction, std::string> cases[] = {
      {{DocAction::Edit{.file = "e.docx", .append = "x", .insert_at = "p1"}},
       "command error: specify exactly one edit operation"},
      {{DocAction::Edit{.file = "e.docx", .find = "x", .replace = "y", .append = "z"}},
       "command error: specify exactly one edit operation"},
      {{DocAction::Edit{.file = "e.docx", .find = "x"}}, "command error: specify edit operation flags"},
      {{DocAction::Edit{.file = "e.docx", .insert_at = "p1"}},
       "command error: specify --text or --image with --insert-at / target"},
      {{DocAction::Edit{.file = "e.docx", .insert_at = "p1", .image = dir_.Join("d")}},
       "command error: image file not found or not readable: " + dir_.Join("d")},
      {{DocAction::Edit{.file = "e.docx", .insert_at = "p1", .text = "t", .image = "i.png"}},
       "command error: --text and --image cannot be used together"},
      {{DocAction::Edit{.file = "e.docx", .insert_at = "q1", .text = "t"}},
       "addressing error: invalid --insert-at 'q1'; expected pN, cN, or N"},
      {{DocAction::Export{.file = "x.docx", .format = "PDF"}},
       "command error: unsupported doc export format 'pdf'; use txt, html, md/markdown, or png"},
      {{DocAction::Export{.file = "x.docx", .format = "txt", .page = 2}},
       "command error: --page is only supported for png export"},
      {{DocAction::Export{.file = "x.docx", .format = "png", .page = 0}},
       "command error: --page must be >= 1 (all pages when omitted)"},
      {{DocAction::Create{.output = "n.docx"}}, "command error: specify --text, --from-file, or --data"},
      {{DocAction::Create{.output = "n.docx", .from_file = "f.txt", .text = "t"}},
       "command error: --text and --from-file cannot be used together"},
      {{DocAction::Read{.file = "r.docx", .path = "slide[1]"}},
       "addressing error: segment Slide(Single(1)) not valid as doc root"},
      {{DocAction::Read{.file = "r.docx", .paragraph = "1-3"}}, "addressing error: invalid index: 1-3"},
      {{DocAction::Script{.file = "s.docx"}}, "command error: either --script or --script-file required"},
  };
  for (const auto& [action, want] : cases) {
    auto got = runAction(action);
    EXPECT_EQ(got.err(), want);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(Starts().empty());

  auto script = runAction({DocAction::Script{.file = "s.docx", .script_file = dir_.Join("gone.js")}});
  ASSERT_FALSE(script.result);
  EXPECT_EQ(script.result.error().kind, error::VeloCliError::Kind::Io);
  auto data = runAction({DocAction::Fill{.template_ = "t.docx", .data = dir_.Join("d"), .output = "o.docx"}});
  ASSERT_FALSE(data.result);
  EXPECT_EQ(data.result.error().kind, error::VeloCliError::Kind::Io) << "a data path that is a folder";
  EXPECT_TRUE(Starts().empty());
}

TEST_F(DocCommandTest, WithoutASuiteEveryActionFailsFirstWithNotFound) {
  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  auto got = runAction({DocAction::Edit{.file = "e.docx"}}, false, true);
  EXPECT_EQ(got.err(), "VELO not found") << "before the parameters are looked at";
}

TEST(DocEditFromParams, ATargetGivesThePointAndMustAgreeWithInsertAt) {
  using addressing::InsertPoint;
  auto target = [](std::string_view text) { return base::json::ParseOrdered(text).value_or(nullptr); };
  const auto para2 = target(R"({"paragraph": 2})");
  auto fromTarget = DocEdit::from_params(std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, "t",
                                         std::nullopt, &para2);
  ASSERT_TRUE(fromTarget) << fromTarget.error().Text();
  const auto* insert = std::get_if<DocEdit::InsertText>(&fromTarget->edit);
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->at, (InsertPoint{InsertPoint::Kind::Paragraph, 2}));
  auto agreeing =
      DocEdit::from_params(std::nullopt, std::nullopt, false, std::nullopt, "p2", "t", std::nullopt, &para2);
  EXPECT_TRUE(agreeing);

  const auto char2 = target(R"({"char": 2})");
  const auto range = target(R"({"range": [3, 7]})");
  const auto find = target(R"({"find": "x"})");
  const auto notObject = target(R"("x")");
  struct refusedCase {
    const nlohmann::ordered_json* target;
    std::optional<std::string> insertAt, append, text, image;
    std::string want;
  };
  const refusedCase cases[] = {
      {&char2, "p2", std::nullopt, "t", std::nullopt, "addressing error: --insert-at and target disagree"},
      {&para2, "p3", std::nullopt, "t", std::nullopt, "addressing error: --insert-at and target disagree"},
      {&range, std::nullopt, std::nullopt, "t", std::nullopt,
       R"(addressing error: range is a character selection, not an insertion point; use {"char": N} or --insert-at cN)"},
      {&find, std::nullopt, "a", std::nullopt, std::nullopt,
       R"(addressing error: edit insertion requires {"char": N} or {"paragraph": N})"},
      {&notObject, std::nullopt, std::nullopt, "t", std::nullopt,
       "addressing error: target must be a JSON object"},
      {&para2, std::nullopt, "a", std::nullopt, std::nullopt,
       "command error: specify exactly one edit operation"},
      {&range, std::nullopt, std::nullopt, "t", "i.png",
       "command error: --text and --image cannot be used together"},
  };
  for (const auto& c : cases) {
    auto got = DocEdit::from_params(std::nullopt, std::nullopt, false, c.append, c.insertAt, c.text, c.image,
                                    c.target);
    EXPECT_EQ(got ? "an edit" : got.error().Text(), c.want);
  }
}

TEST(DocExportRules, FormatsPagesAndDefaultOutputs) {
  const std::pair<std::string, std::string> formats[] = {
      {"Text", "txt"},
      {"HTML", "html"},
      {"MarkDown", "md"},
      {"Images", "png"},
      {"IMAGE", "png"},
      {" md", "command error: unsupported doc export format ' md'; use txt, html, md/markdown, or png"},
      {"\xc3\x89",
       "command error: unsupported doc export format '\xc3\xa9'; use txt, html, md/markdown, or png"},
  };
  for (const auto& [in, want] : formats) {
    auto got = normalize_doc_export_format(in);
    EXPECT_EQ(got ? *got : got.error().Text(), want) << in;
  }
  const std::pair<std::pair<std::string, std::string>, std::string> outputs[] = {
      {{"d/r.docx", "png"}, "d/r"},           {{"r.docx", "png"}, "r"},
      {{"/a/b/r.x.docx", "png"}, "/a/b/r.x"}, {{"/r.docx", "png"}, "/r"},
      {{"d/.profile", "png"}, "d/.profile"},  {{"", "png"}, "./output"},
      {{"d/r.docx", "md"}, "output.md"},      {{"/a/r.docx", "txt"}, "output.txt"},
  };
  for (const auto& [in, want] : outputs)
    EXPECT_EQ(default_doc_export_output(in.first, in.second), want) << in.first;
}

}  // namespace
}  // namespace velocli::commands
