#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddDocumentTools(std::vector<Tool>& tools) {
  tools.push_back(Route<DocReadInput>(
      "velo_doc_read",
      "Read Word document (.docx) content. Set 'what' to: 'full', 'outline', 'metadata', 'tables', 'paragraph'. Use target.find to search all occurrences and get character range targets for later insert.",
      StandIn<DocReadInput>("velo_doc_read")));
  tools.push_back(Route<DocCreateInput>(
      "velo_doc_create",
      "Create a new Word document (.docx). Provide content via 'from_text' (plain text) or 'data' (JSON for template). Exactly one source required.",
      StandIn<DocCreateInput>("velo_doc_create")));
  tools.push_back(Route<DocEditInput>(
      "velo_doc_edit",
      "Edit Word document (.docx). Operations: find/replace (find+replace), append, insert text or a local image at target.char / target.paragraph. Do not pass target.range for insert; that is a selection. Changes are saved automatically.",
      StandIn<DocEditInput>("velo_doc_edit")));
  tools.push_back(Route<DocExportInput>(
      "velo_doc_export",
      "Export Word document (.docx) to another format. Set 'format' to: 'txt' (plain text), 'html' (web page), 'md'/'markdown' (via advanced JSAPI exportDocumentAsMarkdown), or 'png'/'image' (one PNG per page, native Pages.SaveAsPNG). For png, 'output' is a directory (defaults to a folder named after the document) and the optional 'page' field selects a single 1-based page; omit 'page' to export every page.",
      StandIn<DocExportInput>("velo_doc_export")));
  tools.push_back(Route<DocCheckInput>(
      "velo_doc_check",
      "Proofread and check a Word document (.docx) for spelling errors, formatting issues, and document integrity.",
      StandIn<DocCheckInput>("velo_doc_check")));
  tools.push_back(Route<DocCompareInput>(
      "velo_doc_compare",
      "Compare two Word documents (.docx) and return their differences (insertions, deletions, formatting changes).",
      StandIn<DocCompareInput>("velo_doc_compare")));
  tools.push_back(Route<DocFillInput>(
      "velo_doc_fill",
      "Fill a Word document template (.docx) with JSON data. Template should contain {{placeholder}} markers that match keys in the JSON data.",
      StandIn<DocFillInput>("velo_doc_fill")));
  tools.push_back(Route<ScriptInput>(
      "velo_doc_script",
      "Run a custom VELO Writer JSAPI script on a document. Provide code via 'script' (inline) or 'script_file' (path to .js). Set 'ui' to true for headed mode.",
      StandIn<ScriptInput>("velo_doc_script")));
}

}  // namespace velocli::server::internal
