#include <nlohmann/json.hpp>

#include "velocli/addressing/targets.h"
#include "velocli/commands/ppt.h"
#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddPptTools(std::vector<Tool>& tools) {
  tools.push_back(Route<PptReadInput>(
      "velo_ppt_read",
      R"~(Read presentation (.pptx) content. Use 'target' to specify: {"slide": 1} (single slide), {"slide": 1, "shapes": true} (shapes), {"slide": 1, "notes": true} (speaker notes). Omit target for all slides.)~",
      [](const base::Context& ctx, const VeloCliServer& s, const PptReadInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          addressing::PptTarget target{addressing::PptTarget::AllSlides{}};
          if (in.target) {
            auto t = addressing::PptTarget::from_json(ParseTarget(*in.target));
            if (!t) return std::unexpected(std::move(t.error()));
            target = std::move(*t);
          }
          return commands::ppt_read(ctx, c, in.input, target);
        });
      }));
  tools.push_back(Route<PptCreateInput>(
      "velo_ppt_create",
      "Create a new presentation (.pptx). Set 'title' and 'subtitle' for a title slide. For multi-slide "
      "creation, use doc create with outline data.",
      [](const base::Context& ctx, const VeloCliServer& s, PptCreateInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::ppt_create(ctx, c, in.output,
                                      commands::PptCreateSource::from_params(
                                          std::move(in.title), std::move(in.subtitle), std::nullopt));
        });
      }));
  tools.push_back(Route<PptEditInput>(
      "velo_ppt_edit",
      "Edit presentation (.pptx). Set slide+shape+text or slide+placeholder+text to change text, or "
      "slide+image+pos [left,top,width,height] in cm to insert a local picture. pos is required for images.",
      [](const base::Context& ctx, const VeloCliServer& s, PptEditInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          std::optional<addressing::PosCm> rect;
          if (in.pos) {
            // Checked also when no image is given.
            if (in.pos->size() != 4) {
              return std::unexpected(
                  error::VeloCliError::Addressing("pos must be four numbers: left,top,width,height (cm)"));
            }
            const auto& p = *in.pos;
            rect = addressing::PosCm{.left = p[0], .top = p[1], .width = p[2], .height = p[3]};
          }
          auto edit = commands::PptEdit::from_params(false, std::nullopt, std::nullopt, in.slide, in.shape,
                                                     std::move(in.text), in.placeholder, in.image, rect);
          if (!edit) return std::unexpected(std::move(edit.error()));
          return commands::ppt_edit(ctx, c, in.input, std::move(*edit));
        });
      }));
  tools.push_back(Route<PptExportInput>(
      "velo_ppt_export",
      "Export presentation (.pptx) to another format. Set 'format' to: 'pdf', 'html', 'png' (one PNG per "
      "slide; omit 'slide' to export all slides into the 'output' directory, or set 'slide' for a single PNG "
      "file), or 'md'/'markdown' (via Presentation.ConvertToMarkdown).",
      [](const base::Context& ctx, const VeloCliServer& s, const PptExportInput& in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::ppt_export(ctx, c, in.input, in.format, in.output, in.slide);
        });
      }));
  tools.push_back(
      Route<ScriptInput>("velo_ppt_script",
                         "Run a custom VELO Presentation JSAPI script. Provide code via 'script' (inline) or "
                         "'script_file' (path to .js). Set 'ui' to true for headed mode.",
                         [](const base::Context& ctx, const VeloCliServer& s, ScriptInput in) {
                           auto script = VeloCliServer::resolve_script(std::move(in.script), in.script_file);
                           if (!script) return ToolOutcome::Fail(std::move(script.error()));
                           return s.run_doc([&](commands::CommandContext& c) {
                             return commands::ppt_script(ctx, c, in.input, *script, in.ui);
                           });
                         }));
  tools.push_back(Route<PptWatermarkInput>(
      "velo_ppt_watermark",
      "Add or remove text watermark on presentation (.pptx) slide master. 'layout': 'tiled' (default, grid "
      "of rotated text), 'centered' (single centered box), or 'remove' (delete existing watermark). 'text': "
      "watermark content (default: '内部文件 请勿外传', ignored when layout='remove'). 'color': hex color "
      "(e.g. '#FF0000', tiled only). 'transparency': 0.0-1.0 (e.g. 0.5 for 50% transparent, tiled only).",
      [](const base::Context& ctx, const VeloCliServer& s, PptWatermarkInput in) {
        return s.run_doc([&](commands::CommandContext& c) -> error::Result<std::string> {
          return commands::ppt_watermark(
              ctx, c, in.input,
              commands::PptWatermark::from_params(in.layout, std::move(in.text), in.color, in.transparency));
        });
      }));
}

}  // namespace velocli::server::internal
