#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddPdfTools(std::vector<Tool>& tools) {
  tools.push_back(Route<PdfReadInput>(
      "velo_pdf_read",
      "Read PDF content. Set 'what' to: 'full' (all text), 'page' (specific page, set target), 'metadata' (author/dates/pages), 'bookmarks' (table of contents), 'fields' (form fields).",
      StandIn<PdfReadInput>("velo_pdf_read")));
  tools.push_back(Route<PdfAnnotateInput>(
      "velo_pdf_annotate",
      "Add annotations to a PDF. Highlight a character range with 'page'+'start'+'end' (offsets from pdf search results), or add a FreeText note with 'text'+'x'+'y'+'page' (PDF coords: origin at bottom-left).",
      StandIn<PdfAnnotateInput>("velo_pdf_annotate")));
  tools.push_back(Route<PdfFormInput>(
      "velo_pdf_form",
      "Read or fill PDF form fields. Omit 'field' to list all form fields. Set 'field'+'value' to fill a specific field.",
      StandIn<PdfFormInput>("velo_pdf_form")));
  tools.push_back(Route<PdfEditInput>(
      "velo_pdf_edit",
      "PDF edit operations: 'merge' (path to other PDF), 'split' (pages per output file, integer > 0, requires output directory via 'output'), 'watermark' (overlay text), 'bookmark'+'bookmark_page' (add bookmark). Set 'output' for result file or split directory.",
      StandIn<PdfEditInput>("velo_pdf_edit")));
  tools.push_back(Route<PdfExtractInput>(
      "velo_pdf_extract",
      R"~(Extract page ranges from a PDF into a new PDF file. Set 'pages' (e.g. "1-3,5") and 'output' (destination .pdf path).)~",
      StandIn<PdfExtractInput>("velo_pdf_extract")));
  tools.push_back(Route<PdfExportInput>(
      "velo_pdf_export",
      "Export a PDF. Set 'format' to 'png' (default: each page to PNG in output directory), 'txt' (plain text via Exports.ExportToText), or 'md'/'markdown' (via Exports.ExportToMarkdown). For markdown, optional start_page/end_page are 1-based inclusive (omit or 0/0 for all pages).",
      StandIn<PdfExportInput>("velo_pdf_export")));
  tools.push_back(Route<PdfSearchInput>(
      "velo_pdf_search",
      "Search for text in a PDF document. Returns count and results with page (1-based), start/end character offsets, and matched text.",
      StandIn<PdfSearchInput>("velo_pdf_search")));
  tools.push_back(Route<ScriptInput>(
      "velo_pdf_script",
      "Run a custom VELO PDF JSAPI script. Provide code via 'script' (inline) or 'script_file' (path to .js). Set 'ui' to true for headed mode.",
      StandIn<ScriptInput>("velo_pdf_script")));
}

}  // namespace velocli::server::internal
