#include <nlohmann/json.hpp>

#include "velocli/addressing/targets.h"
#include "velocli/commands/pdf.h"
#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddPdfTools(std::vector<Tool>& tools) {
  tools.push_back(Route<PdfReadInput>(
      "velo_pdf_read",
      "Read PDF content. Set 'what' to: 'full' (all text), 'page' (specific page, set target), 'metadata' "
      "(author/dates/pages), 'bookmarks' (table of contents), 'fields' (form fields).",
      [](const base::Context& ctx, const VeloCliServer& s, const PdfReadInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          addressing::PdfTarget target;
          if (in.target) {
            auto t = addressing::PdfTarget::from_json(ParseTarget(*in.target));
            if (!t) return std::unexpected(std::move(t.error()));
            target = std::move(*t);
          } else if (in.what == "form" || in.what == "fields" || in.what == "form_fields") {
            target = {addressing::PdfTarget::Fields{}};
          } else if (in.what == "metadata") {
            target = {addressing::PdfTarget::Metadata{}};
          } else if (in.what == "bookmark" || in.what == "bookmarks") {
            target = {addressing::PdfTarget::Bookmarks{}};
          } else {
            target = {addressing::PdfTarget::Full{}};
          }
          return commands::pdf_read(ctx, c, in.input, target);
        });
      }));
  tools.push_back(Route<PdfAnnotateInput>(
      "velo_pdf_annotate",
      "Add annotations to a PDF. Highlight a character range with 'page'+'start'+'end' (offsets from pdf "
      "search results), or add a FreeText note with 'text'+'x'+'y'+'page' (PDF coords: origin at "
      "bottom-left).",
      [](const base::Context&, const VeloCliServer& s, const PdfAnnotateInput& in) {
        return s.run_doc([&](commands::CommandContext&) -> error::Result<std::string> {
          auto note = commands::PdfAnnotate::from_params(in.page, in.start, in.end, in.x, in.y, in.text);
          if (!note) return std::unexpected(std::move(note.error()));
          return commands::pdf_annotate(*note);
        });
      }));
  tools.push_back(Route<PdfFormInput>(
      "velo_pdf_form",
      "Read or fill PDF form fields. Omit 'field' to list all form fields. Set 'field'+'value' to fill a "
      "specific field.",
      [](const base::Context&, const VeloCliServer& s, const PdfFormInput& in) {
        return s.run_doc([&](commands::CommandContext&) -> error::Result<std::string> {
          return commands::pdf_form(commands::PdfFormAction::from_params(in.field, in.value));
        });
      }));
  tools.push_back(Route<PdfEditInput>(
      "velo_pdf_edit",
      "PDF edit operations: 'merge' (path to other PDF), 'split' (pages per output file, integer > 0, "
      "requires output directory via 'output'), 'watermark' (overlay text), 'bookmark'+'bookmark_page' (add "
      "bookmark). Set 'output' for result file or split directory.",
      [](const base::Context&, const VeloCliServer& s, const PdfEditInput& in) {
        return s.run_doc([&](commands::CommandContext&) -> error::Result<std::string> {
          auto edit = commands::PdfEdit::from_params(in.merge, in.split, in.watermark, in.bookmark,
                                                     in.bookmark_page, in.output);
          if (!edit) return std::unexpected(std::move(edit.error()));
          return commands::pdf_edit(*edit, in.output);
        });
      }));
  tools.push_back(Route<PdfExtractInput>(
      "velo_pdf_extract",
      R"~(Extract page ranges from a PDF into a new PDF file. Set 'pages' (e.g. "1-3,5") and 'output' (destination .pdf path).)~",
      [](const base::Context& ctx, const VeloCliServer& s, const PdfExtractInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::pdf_extract(ctx, c, in.input, in.pages, in.output);
        });
      }));
  tools.push_back(Route<PdfExportInput>(
      "velo_pdf_export",
      "Export a PDF. Set 'format' to 'png' (default: each page to PNG in output directory), 'txt' (plain "
      "text via Exports.ExportToText), or 'md'/'markdown' (via Exports.ExportToMarkdown). For markdown, "
      "optional start_page/end_page are 1-based inclusive (omit or 0/0 for all pages).",
      [](const base::Context& ctx, const VeloCliServer& s, const PdfExportInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::pdf_export(ctx, c, in.input, in.format, in.output, in.start_page, in.end_page);
        });
      }));
  tools.push_back(Route<PdfSearchInput>(
      "velo_pdf_search",
      "Search for text in a PDF document. Returns count and results with page (1-based), start/end character "
      "offsets, and matched text.",
      [](const base::Context& ctx, const VeloCliServer& s, PdfSearchInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::pdf_search(ctx, c, in.input, std::move(in.query));
        });
      }));
  tools.push_back(
      Route<ScriptInput>("velo_pdf_script",
                         "Run a custom VELO PDF JSAPI script. Provide code via 'script' (inline) or "
                         "'script_file' (path to .js). Set 'ui' to true for headed mode.",
                         [](const base::Context& ctx, const VeloCliServer& s, ScriptInput in) {
                           auto script = VeloCliServer::resolve_script(std::move(in.script), in.script_file);
                           if (!script) return ToolOutcome::Fail(std::move(script.error()));
                           return s.run_doc([&](commands::CommandContext& c) {
                             return commands::pdf_script(ctx, c, in.input, *script, in.ui);
                           });
                         }));
}

}  // namespace velocli::server::internal
