#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

void AddPptTools(std::vector<Tool>& tools) {
  tools.push_back(Route<PptReadInput>(
      "velo_ppt_read",
      R"~(Read presentation (.pptx) content. Use 'target' to specify: {"slide": 1} (single slide), {"slide": 1, "shapes": true} (shapes), {"slide": 1, "notes": true} (speaker notes). Omit target for all slides.)~",
      StandIn<PptReadInput>("velo_ppt_read")));
  tools.push_back(Route<PptCreateInput>(
      "velo_ppt_create",
      "Create a new presentation (.pptx). Set 'title' and 'subtitle' for a title slide. For multi-slide creation, use doc create with outline data.",
      StandIn<PptCreateInput>("velo_ppt_create")));
  tools.push_back(Route<PptEditInput>(
      "velo_ppt_edit",
      "Edit presentation (.pptx). Set slide+shape+text or slide+placeholder+text to change text, or slide+image+pos [left,top,width,height] in cm to insert a local picture. pos is required for images.",
      StandIn<PptEditInput>("velo_ppt_edit")));
  tools.push_back(Route<PptExportInput>(
      "velo_ppt_export",
      "Export presentation (.pptx) to another format. Set 'format' to: 'pdf', 'html', 'png' (one PNG per slide; omit 'slide' to export all slides into the 'output' directory, or set 'slide' for a single PNG file), or 'md'/'markdown' (via Presentation.ConvertToMarkdown).",
      StandIn<PptExportInput>("velo_ppt_export")));
  tools.push_back(Route<ScriptInput>(
      "velo_ppt_script",
      "Run a custom VELO Presentation JSAPI script. Provide code via 'script' (inline) or 'script_file' (path to .js). Set 'ui' to true for headed mode.",
      StandIn<ScriptInput>("velo_ppt_script")));
  tools.push_back(Route<PptWatermarkInput>(
      "velo_ppt_watermark",
      "Add or remove text watermark on presentation (.pptx) slide master. 'layout': 'tiled' (default, grid of rotated text), 'centered' (single centered box), or 'remove' (delete existing watermark). 'text': watermark content (default: '内部文件 请勿外传', ignored when layout='remove'). 'color': hex color (e.g. '#FF0000', tiled only). 'transparency': 0.0-1.0 (e.g. 0.5 for 50% transparent, tiled only).",
      StandIn<PptWatermarkInput>("velo_ppt_watermark")));
}

}  // namespace velocli::server::internal
