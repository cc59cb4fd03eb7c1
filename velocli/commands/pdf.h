// The PDF commands: run_pdf, the handler of the pdf command, and what the MCP server's PDF tools
// share with it: the parameter builders, the read body of a target, the markdown page range, the
// default export output and the custom-script operation.
//
// Scripts run on the headless PDF runner (the runner with the suite's window for a script with ui)
// through execute_with_retry; parameter errors are returned before the suite is started. The
// annotate, form, edit and bookmark actions check their parameters and are then refused: the suite's
// PDF scripting cannot do them yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/context.h"
#include "velocli/addressing/targets.h"
#include "velocli/cli/actions.h"
#include "velocli/commands/common.h"

namespace velocli::commands {

// PdfAnnotate is an annotation: a highlight of characters start (included) to end (excluded) on a
// page, or a text note at x, y (points from the left and from the bottom).
struct PdfAnnotate {
  struct Highlight {
    int32_t page = 0, start = 0, end = 0;
  };
  struct TextNote {
    std::string text;
    double x = 0, y = 0;
    int32_t page = 0;
  };
  std::variant<Highlight, TextNote> annotation;

  // from_params: page, start and end make a highlight (end above start); else page, text, x and y a
  // text note; else Command.
  static error::Result<PdfAnnotate> from_params(std::optional<int32_t> page, std::optional<int32_t> start,
                                                std::optional<int32_t> end, std::optional<double> x,
                                                std::optional<double> y,
                                                const std::optional<std::string>& text);
};

// PdfFormAction reads every form field or fills one.
struct PdfFormAction {
  struct ReadFields {};
  struct FillField {
    std::string field, value;
  };
  std::variant<ReadFields, FillField> action;

  // from_params: without a field name all fields are read; with one it is filled with the value
  // (empty without one).
  static PdfFormAction from_params(const std::optional<std::string>& field,
                                   const std::optional<std::string>& value);
};

// PdfEdit is one edit of the edit action.
struct PdfEdit {
  struct Merge {
    std::string other;
  };
  struct Split {
    int32_t pages_per_file = 0;
    std::string output_dir;
  };
  struct Watermark {
    std::string text;
  };
  struct Bookmark {
    std::string title;
    int32_t page = 0;
  };
  std::variant<Merge, Split, Watermark, Bookmark> edit;

  // from_params takes the first operation given, in the order merge, split (above 0; into "."
  // without a folder), watermark, bookmark (on page 1 without one); none is Command.
  static error::Result<PdfEdit> from_params(const std::optional<std::string>& merge,
                                            std::optional<int32_t> split,
                                            const std::optional<std::string>& watermark,
                                            const std::optional<std::string>& bookmark,
                                            std::optional<int32_t> bookmark_page,
                                            const std::optional<std::string>& output_dir);
};

// script_for_target is the read body of a target: the full text, the metadata, a page or a range of
// pages, all form fields, the whole outline, the page of an annotation, or the search.
std::string script_for_target(const addressing::PdfTarget& target);
// resolve_md_page_range is the page range of a markdown export: (0, 0), the whole document, when
// neither or both 0; else both needed, 1-based with start <= end.
error::Result<std::pair<int32_t, int32_t>> resolve_md_page_range(std::optional<int32_t> start_page,
                                                                 std::optional<int32_t> end_page);
// default_pdf_export_output is the export's output beside the file: d/report.pdf gives d/report.md
// (md, markdown), d/report.txt (txt, text) or the folder d/report (any other format); "" gives
// ./output.<ext>.
std::string default_pdf_export_output(std::string_view file, std::string_view format);

// pdf_script runs a custom script on the PDF at file: headless with the document bound to pdfDoc,
// or with ui on the runner with the suite's window, in the plain wrapper (no document opened).
error::Result<std::string> pdf_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view script, bool ui);

// The operations the pdf command and the MCP PDF tools share, each one run (or refusal).
// pdf_read runs the read body of the target.
error::Result<std::string> pdf_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    const addressing::PdfTarget& target);
// pdf_search refuses a query that is blank once trimmed; the query itself goes to the script as it
// is, and is let go once the script's body holds it.
error::Result<std::string> pdf_search(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string query);
// pdf_extract refuses a blank page list; the list syntax ("1-3,5") is the suite's.
error::Result<std::string> pdf_extract(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string_view pages, std::string_view output);
// pdf_export chooses the output (an empty one is none: beside the file) and the body by the format.
error::Result<std::string> pdf_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view format, const std::optional<std::string>& output,
                                      std::optional<int32_t> start_page, std::optional<int32_t> end_page);
// pdf_edit, pdf_form and pdf_annotate are refused before anything is built or started.
error::Result<std::string> pdf_edit(const PdfEdit& edit, const std::optional<std::string>& output);
error::Result<std::string> pdf_form(const PdfFormAction& action);
error::Result<std::string> pdf_annotate(const PdfAnnotate& annotation);

// run_pdf carries out one pdf action with a context of its own and prints the answer in the success
// envelope unless quiet; dry_run measures the script instead of running it.
error::Result<void> run_pdf(const base::Context& ctx, cli::PdfAction action, bool quiet, bool dry_run);

}  // namespace velocli::commands
