#include "velocli/commands/pdf.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/pdf_scripts/pdf_scripts.h"
#include "velocli/testing/handler_testing.h"

namespace velocli::commands {
namespace {

using cli::PdfAction;
namespace pdfjs = jsapi::pdf_scripts;

const base::Context pdfCmdCtx;

class PdfCommandTest : public testing::HandlerTest {
 protected:
  Printed runPdf(PdfAction action, bool quiet = false, bool dry = false) {
    return Capture([&] { return run_pdf(pdfCmdCtx, std::move(action), quiet, dry); });
  }
};

constexpr std::string_view kDisabledTail =
    "` is temporarily disabled: known-broken in the current VELO PDF JSAPI (annotate/form/bookmark/edit "
    "failed "
    "the benchmark); re-enabled after the VELO engine fix";

std::string disabled(std::string_view action) {
  return "command error: pdf `" + std::string(action) + std::string(kDisabledTail);
}

TEST_F(PdfCommandTest, EachActionSendsItsScriptRunnerInputAndOutput) {
  ASSERT_FALSE(base::fs::WriteFile(dir_.Join("s.js"), "return 'from file';"));
  struct runCase {
    PdfAction action;
    RunCase want;
  };
  const auto wrapped = [](std::string_view body, bool save) {
    return jsapi::wrap_pdf_headless("a.pdf", body, save);
  };
  const runCase cases[] = {
      {{PdfAction::Read{.file = "a.pdf"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_full_text(), false)},
      {{PdfAction::Read{.file = "a.pdf", .what = "Metadata"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_full_text(), false)},
      {{PdfAction::Read{.file = "a.pdf", .what = "page"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_full_text(), false)},
      {{PdfAction::Read{.file = "a.pdf", .what = "metadata"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_metadata(), false)},
      {{PdfAction::Read{.file = "a.pdf", .what = "form_fields"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_form_fields(), false)},
      {{PdfAction::Read{.file = "a.pdf", .what = "bookmark"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_bookmarks(), false)},
      {{PdfAction::Read{.file = "a.pdf", .what = "metadata", .page = "-1"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_page_text(-1), false)},
      {{PdfAction::Read{.file = "a.pdf", .page = " 2:4 "}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_page_range_text(2, 4), false)},
      {{PdfAction::Read{.file = "a.pdf", .page = "9", .path = "page[3]/annot[2]"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::read_page_text(3), false)},
      {{PdfAction::Read{.file = "a.pdf", .path = "find[it's]"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::search("it's"), false)},
      {{PdfAction::Merge{.files = {"a.pdf", "b.pdf", "c.pdf"}, .output = "/o/m.pdf"}},
       "pdfheadlessjscli",
       "a.pdf",
       jsapi::wrap_plain(pdfjs::merge_files({"a.pdf", "b.pdf", "c.pdf"}, "/o/m.pdf")),
       "/o/m.pdf"},
      {{PdfAction::Split{.file = "a.pdf", .pages = 2, .output_dir = "/o/parts"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::split_pages(2, "/o/parts"), false)},
      {{PdfAction::Extract{.file = "a.pdf", .pages = " 1-3,5", .output = "/o/x.pdf"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::extract_pages(" 1-3,5", "/o/x.pdf"), false),
       "/o/x.pdf"},
      {{PdfAction::Watermark{.file = "a.pdf", .text = "W"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::add_watermark_text_to_output("W", std::nullopt), true)},
      {{PdfAction::Watermark{.file = "a.pdf", .text = "W", .output = "/o/w.pdf"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::add_watermark_text_to_output("W", "/o/w.pdf"), false),
       "/o/w.pdf"},
      {{PdfAction::Export{.file = "a.pdf", .format = "PNG", .output = "/o/pages"}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::export_to_images("/o/pages"), false),
       "/o/pages"},
      {{PdfAction::Export{.file = "a.pdf", .format = "text", .output = ""}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::export_to_text("a.txt"), false),
       "a.txt"},
      {{PdfAction::Export{
           .file = "a.pdf", .format = "md", .output = "NOTES.MD", .start_page = 0, .end_page = 0}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::export_to_md("NOTES.MD", 0, 0), false),
       "NOTES.MD"},
      {{PdfAction::Export{.file = "a.pdf", .format = "Markdown", .start_page = 2, .end_page = 2}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::export_to_md("a.md", 2, 2), false),
       "a.md"},
      {{PdfAction::Search{.file = "a.pdf", .query = " a\"b "}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped(pdfjs::search(" a\"b "), false)},
      {{PdfAction::Script{.file = "a.pdf", .script = "return 1;", .script_file = dir_.Join("s.js")}},
       "pdfheadlessjscli",
       "a.pdf",
       wrapped("return 'from file';", false)},
      {{PdfAction::Script{.file = "a.pdf", .script = "return 1;", .ui = true}},
       "ovelojsrunner",
       "a.pdf",
       jsapi::wrap_plain("return 1;")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.script.substr(0, 300));
    Forget();
    ExpectRun(runPdf(c.action), c.want);
  }
}

TEST_F(PdfCommandTest, BadParametersAndTheDisabledActionsAreRefusedBeforeTheSuite) {
  const std::pair<PdfAction, std::string> cases[] = {
      {{PdfAction::Merge{.files = {"one.pdf"}, .output = "o.pdf"}},
       "command error: merge requires at least two PDF files"},
      {{PdfAction::Annotate{.file = "a.pdf", .page = 1, .start = 5, .end = 5, .text = "t", .x = 1, .y = 2}},
       "command error: invalid highlight range: start=5, end=5"},
      {{PdfAction::Annotate{.file = "a.pdf", .page = 1, .text = "t", .x = 1}},
       "command error: specify --page --start --end for highlight, or --page --text --x --y for text note"},
      {{PdfAction::Annotate{.file = "a.pdf", .page = 1, .start = 1, .end = 5}}, disabled("annotate")},
      {{PdfAction::Annotate{.file = "a.pdf", .page = 1, .text = "t", .x = 72.5, .y = 700}},
       disabled("annotate")},
      {{PdfAction::Form{.file = "a.pdf"}}, disabled("form")},
      {{PdfAction::Form{.file = "a.pdf", .fill = "name", .value = "v"}}, disabled("form")},
      {{PdfAction::Edit{.file = "a.pdf"}}, "command error: specify edit operation"},
      {{PdfAction::Edit{.file = "a.pdf", .split = -1, .watermark = "w"}},
       "command error: split pages-per-file must be > 0"},
      {{PdfAction::Edit{.file = "a.pdf", .merge = "b.pdf", .split = 0}}, disabled("edit")},
      {{PdfAction::Edit{.file = "a.pdf", .bookmark = "B"}}, disabled("edit")},
      {{PdfAction::Bookmark{.file = "a.pdf"}}, "command error: specify --read or --add <TITLE>"},
      {{PdfAction::Bookmark{.file = "a.pdf", .read = true, .add = "T"}}, disabled("bookmark")},
      {{PdfAction::Bookmark{.file = "a.pdf", .add = "T", .page = 2}}, disabled("bookmark")},
      {{PdfAction::Split{.file = "a.pdf", .pages = 0, .output_dir = "d"}},
       "command error: pages-per-file must be > 0"},
      {{PdfAction::Extract{.file = "a.pdf", .pages = " \t ", .output = "o.pdf"}},
       "command error: extract requires a non-empty --pages range"},
      {{PdfAction::Export{.file = "a.pdf", .format = "PDF"}},
       "command error: unsupported pdf export format 'pdf'; use png, txt, or md/markdown"},
      {{PdfAction::Export{.file = "a.pdf", .format = "md", .start_page = 3, .end_page = 2}},
       "command error: invalid page range: start-page=3, end-page=2 (use both 0 for all pages, or positive "
       "1-based pages with start <= end)"},
      {{PdfAction::Export{.file = "a.pdf", .format = "md", .start_page = 0, .end_page = 2}},
       "command error: invalid page range: start-page=0, end-page=2 (use both 0 for all pages, or positive "
       "1-based pages with start <= end)"},
      {{PdfAction::Export{.file = "a.pdf", .format = "md", .end_page = 2}},
       "command error: pdf markdown export requires both --start-page and --end-page, or omit both for all "
       "pages"},
      {{PdfAction::Export{.file = "a.pdf", .format = "md", .output = "x.txt"}},
       "command error: pdf markdown export output path must end with .md"},
      {{PdfAction::Export{.file = "a.pdf", .format = "png", .start_page = 0}},
       "command error: --start-page/--end-page are only supported for md/markdown export"},
      {{PdfAction::Export{.file = "a.pdf", .format = "txt", .end_page = 1}},
       "command error: --start-page/--end-page are only supported for md/markdown export"},
      {{PdfAction::Search{.file = "a.pdf", .query = "  "}},
       "command error: pdf search query must not be empty"},
      {{PdfAction::Read{.file = "a.pdf", .page = "1-3"}}, "addressing error: invalid index: 1-3"},
      {{PdfAction::Script{.file = "a.pdf"}}, "command error: either --script or --script-file required"},
  };
  for (const auto& [action, want] : cases) {
    for (bool dry : {false, true}) {
      auto got = runPdf(action, false, dry);
      EXPECT_EQ(got.err(), want) << "dry run " << dry;
      EXPECT_EQ(got.out, "");
    }
  }
  EXPECT_TRUE(Starts().empty());
}

TEST_F(PdfCommandTest, ExportOutputsDefaultBesideTheFileAndNoFolderIsMade) {
  EXPECT_EQ(default_pdf_export_output("d/report.pdf", "MD"), "d/report.md");
  EXPECT_EQ(default_pdf_export_output("d/report.pdf", "text"), "d/report.txt");
  EXPECT_EQ(default_pdf_export_output("d/report.pdf", "png"), "d/report");
  EXPECT_EQ(default_pdf_export_output("report.pdf", "markdown"), "report.md");
  EXPECT_EQ(default_pdf_export_output("", "md"), "./output.md");
  EXPECT_EQ(default_pdf_export_output("/", "txt"), "./output.txt");
  EXPECT_EQ(default_pdf_export_output("/a/b/r.v2.pdf", "images"), "/a/b/r.v2");

  const std::string file = dir_.Join("d/report.pdf");
  auto got = runPdf({PdfAction::Export{.file = file}});
  ASSERT_TRUE(got.result) << got.err();
  EXPECT_EQ(TheRun().output, dir_.Join("d/report"));
  EXPECT_FALSE(base::fs::Exists(dir_.Join("d/report"))) << "the suite makes the folder of page images";
}

TEST_F(PdfCommandTest, AnswersPrintAsTheSuiteGaveThemQuietPrintsNothingDryRunMeasures) {
  AnswerWith("page text, not JSON");
  auto text = runPdf({PdfAction::Read{.file = "a.pdf", .page = "1"}});
  ASSERT_TRUE(text.result) << text.err();
  EXPECT_EQ(text.out, "{\"ok\":true,\"data\":{\"result\":\"page text, not JSON\"}}\n");
  AnswerWith(R"x({"ok":false,"error":"page out of range: 9 (pageCount=2)"})x");
  auto failed = runPdf({PdfAction::Read{.file = "a.pdf", .page = "9"}});
  ASSERT_TRUE(failed.result) << "a script's own failure is an answer";
  EXPECT_EQ(failed.out,
            "{\"ok\":true,\"data\":{\"error\":\"page out of range: 9 (pageCount=2)\",\"ok\":false}}\n");

  auto quiet = runPdf({PdfAction::Search{.file = "a.pdf", .query = "q"}}, true);
  ASSERT_TRUE(quiet.result) << quiet.err();
  EXPECT_EQ(quiet.out, "");

  Forget();
  auto dry = runPdf({PdfAction::Search{.file = "a.pdf", .query = "q"}}, false, true);
  ASSERT_TRUE(dry.result) << dry.err();
  EXPECT_EQ(
      dry.out,
      "{\"ok\":true,\"data\":{\"backend\":\"pdfheadlessjscli\",\"dry_run\":true,\"ok\":true,\"script_len\":" +
          std::to_string(jsapi::wrap_pdf_headless("a.pdf", pdfjs::search("q"), false).size()) + "}}\n");
  EXPECT_TRUE(Starts().empty());

  env_.Set("VELOCLI_PATH", std::nullopt);
  env_.Set("PATH", dir_.Join("empty"));
  EXPECT_EQ(runPdf({PdfAction::Merge{.files = {"one.pdf"}, .output = "o.pdf"}}, false, true).err(),
            "VELO not found");
}

TEST(PdfParams, BuildersTakeTheFirstOperationAndItsDefaults) {
  auto edit = PdfEdit::from_params("b.pdf", 3, "w", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(edit);
  EXPECT_EQ(std::get<PdfEdit::Merge>(edit->edit).other, "b.pdf");
  auto split = PdfEdit::from_params(std::nullopt, 3, "w", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(split);
  EXPECT_EQ(std::get<PdfEdit::Split>(split->edit).output_dir, ".");
  auto mark = PdfEdit::from_params(std::nullopt, std::nullopt, std::nullopt, "B", std::nullopt, "d");
  ASSERT_TRUE(mark);
  EXPECT_EQ(std::get<PdfEdit::Bookmark>(mark->edit).page, 1);

  auto form = PdfFormAction::from_params("f", std::nullopt);
  EXPECT_EQ(std::get<PdfFormAction::FillField>(form.action).value, "");
  EXPECT_TRUE(std::holds_alternative<PdfFormAction::ReadFields>(
      PdfFormAction::from_params(std::nullopt, "v").action));

  auto note = PdfAnnotate::from_params(2, std::nullopt, 9, 1.5, 2.5, "n");
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<PdfAnnotate::TextNote>(note->annotation).x, 1.5);
  auto highlight = PdfAnnotate::from_params(-4, 1, 2, std::nullopt, std::nullopt, "ignored");
  ASSERT_TRUE(highlight) << "no range check on the page";
  EXPECT_EQ(std::get<PdfAnnotate::Highlight>(highlight->annotation).page, -4);

  using addressing::PdfTarget;
  EXPECT_EQ(script_for_target({PdfTarget::Fields{"named"}}), pdfjs::read_form_fields());
  EXPECT_EQ(script_for_target({PdfTarget::Annot{4, 1}}), pdfjs::read_page_text(4));
  EXPECT_EQ(resolve_md_page_range(std::nullopt, std::nullopt).value(), (std::pair{0, 0}));
  EXPECT_EQ(resolve_md_page_range(1, 1).value(), (std::pair{1, 1}));
}

}  // namespace
}  // namespace velocli::commands
