#include <nlohmann/json.hpp>

#include "velocli/addressing/doc_target.h"
#include "velocli/commands/doc.h"
#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddDocumentTools(std::vector<Tool>& tools) {
  tools.push_back(Route<DocReadInput>(
      "velo_doc_read",
      "Read Word document (.docx) content. Set 'what' to: 'full', 'outline', 'metadata', 'tables', "
      "'paragraph'. Use target.find to search all occurrences and get character range targets for later "
      "insert.",
      [](const base::Context& ctx, const VeloCliServer& s, const DocReadInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          if (!in.target)
            return commands::doc_read(ctx, c, in.input, addressing::doc_target_from_what(in.what));
          auto target = addressing::DocTarget::from_json(ParseTarget(*in.target));
          // The addressing error is told as a command error of the read.
          if (!target) return std::unexpected(error::VeloCliError::Command(target.error().Text()));
          return commands::doc_read(ctx, c, in.input, *target);
        });
      }));
  tools.push_back(Route<DocCreateInput>(
      "velo_doc_create",
      "Create a new Word document (.docx). Provide content via 'from_text' (plain text) or 'data' (JSON for "
      "template). Exactly one source required.",
      [](const base::Context& ctx, const VeloCliServer& s, DocCreateInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          auto source = commands::DocCreateSource::from_params(std::move(in.from_text), std::move(in.data));
          if (!source) return std::unexpected(std::move(source.error()));
          return commands::doc_create(ctx, c, std::move(*source), in.output);
        });
      }));
  tools.push_back(Route<DocEditInput>(
      "velo_doc_edit",
      "Edit Word document (.docx). Operations: find/replace (find+replace), append, insert text or a local "
      "image at target.char / target.paragraph. Do not pass target.range for insert; that is a selection. "
      "Changes are saved automatically.",
      [](const base::Context& ctx, const VeloCliServer& s, DocEditInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          const nlohmann::ordered_json* target = in.target ? &ParseTarget(*in.target) : nullptr;
          auto edit = commands::DocEdit::from_params(std::move(in.find), std::move(in.replace), in.regex,
                                                     std::move(in.append), std::nullopt, std::move(in.text),
                                                     in.image, target);
          if (!edit) return std::unexpected(std::move(edit.error()));
          return commands::doc_edit(ctx, c, in.input, std::move(*edit));
        });
      }));
  tools.push_back(Route<DocExportInput>(
      "velo_doc_export",
      "Export Word document (.docx) to another format. Set 'format' to: 'txt' (plain text), 'html' (web "
      "page), 'md'/'markdown' (via advanced JSAPI exportDocumentAsMarkdown), or 'png'/'image' (one PNG per "
      "page, native Pages.SaveAsPNG). For png, 'output' is a directory (defaults to a folder named after the "
      "document) and the optional 'page' field selects a single 1-based page; omit 'page' to export every "
      "page.",
      [](const base::Context& ctx, const VeloCliServer& s, const DocExportInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::doc_export(ctx, c, in.input, in.format, in.output, in.page);
        });
      }));
  tools.push_back(
      Route<DocCheckInput>("velo_doc_check",
                           "Proofread and check a Word document (.docx) for spelling errors, formatting "
                           "issues, and document integrity.",
                           [](const base::Context& ctx, const VeloCliServer& s, const DocCheckInput& in) {
                             return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
                               return commands::doc_check(ctx, c, in.input);
                             });
                           }));
  tools.push_back(Route<DocCompareInput>(
      "velo_doc_compare",
      "Compare two Word documents (.docx) and return their differences (insertions, deletions, formatting "
      "changes).",
      [](const base::Context& ctx, const VeloCliServer& s, const DocCompareInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::doc_compare(ctx, c, in.input, in.other);
        });
      }));
  tools.push_back(
      Route<DocFillInput>("velo_doc_fill",
                          "Fill a Word document template (.docx) with JSON data. Template should contain "
                          "{{placeholder}} markers that match keys in the JSON data.",
                          [](const base::Context& ctx, const VeloCliServer& s, DocFillInput in) {
                            return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
                              return commands::doc_fill(ctx, c, in.input, std::move(in.data), in.output);
                            });
                          }));
  tools.push_back(
      Route<ScriptInput>("velo_doc_script",
                         "Run a custom VELO Writer JSAPI script on a document. Provide code via 'script' "
                         "(inline) or 'script_file' (path to .js). Set 'ui' to true for headed mode.",
                         [](const base::Context& ctx, const VeloCliServer& s, ScriptInput in) {
                           auto script = VeloCliServer::resolve_script(std::move(in.script), in.script_file);
                           if (!script) return ToolOutcome::Fail(std::move(script.error()));
                           return s.run_doc([&](commands::CommandContext& c) {
                             return commands::doc_script(ctx, c, in.input, *script, in.ui);
                           });
                         }));
}

}  // namespace velocli::server::internal
