// The presentation commands: run_ppt, the handler of the ppt command, and what the MCP server's
// presentation tools share with it: the parameter builders, the read body of a target, the default
// folder of slide images and the create and export operations.
//
// Scripts run on the headless presentation runner (the runner with the suite's window for a script
// with ui) through execute_with_retry; parameter errors are returned before the suite is started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "velocli/addressing/targets.h"
#include "velocli/cli/actions.h"
#include "velocli/commands/common.h"

namespace velocli::commands {

// DefaultWatermarkText is the text of a watermark given none.
inline constexpr std::string_view DefaultWatermarkText = "内部文件 请勿外传";

// PptWatermark is one watermark operation on the slide master.
struct PptWatermark {
  struct Tiled {  // a grid of rotated copies of the text
    std::string text;
    std::optional<std::string> color;
    std::optional<double> transparency;
  };
  struct Centered {  // one rotated text box in the middle
    std::string text;
    std::optional<std::string> color;
    std::optional<double> transparency;
  };
  struct Remove {};  // the tiled watermark goes
  std::variant<Tiled, Centered, Remove> op;

  // from_params: the layout (default "tiled", any letter case) "remove" or "centered", any other
  // word the tiled grid; the text (taken over) defaults to DefaultWatermarkText.
  static PptWatermark from_params(const std::optional<std::string>& layout, std::optional<std::string> text,
                                  const std::optional<std::string>& color,
                                  std::optional<double> transparency);
};

// PptCreateSource is where a new presentation's content comes from.
struct PptCreateSource {
  struct TitleSlide {
    std::string title, subtitle;
  };
  struct Outline {  // a JSON array or markdown-like lines
    std::string text;
  };
  std::variant<TitleSlide, Outline> source;

  // from_params: the outline when present, else a title slide (absent texts empty).
  static PptCreateSource from_params(std::optional<std::string> title, std::optional<std::string> subtitle,
                                     std::optional<std::string> outline);
};

// PptEdit is one slide edit.
struct PptEdit {
  struct ShapeText {
    int32_t slide = 0;
    std::string shape;  // a decimal index or a shape name
    std::string text;
  };
  struct PlaceholderText {
    int32_t slide = 0;
    std::string placeholder;  // "title", "subtitle", "body" or a positive index
    std::string text;
  };
  struct AddSlide {
    std::string title, subtitle;
  };
  struct InsertImage {
    int32_t slide = 0;
    std::string image;
    addressing::PosCm rect;
  };
  std::variant<ShapeText, PlaceholderText, AddSlide, InsertImage> edit;

  // from_params checks, in order: text and image together; exactly one operation; then which one,
  // an image needing a slide, a rectangle and a regular file here. The edit takes the texts over.
  static error::Result<PptEdit> from_params(bool add_slide, std::optional<std::string> title,
                                            std::optional<std::string> subtitle, std::optional<int32_t> slide,
                                            const std::optional<std::string>& shape,
                                            std::optional<std::string> text,
                                            const std::optional<std::string>& placeholder,
                                            const std::optional<std::string>& image,
                                            std::optional<addressing::PosCm> rect);
};

// script_for_target is the read body of a target.
std::string script_for_target(const addressing::PptTarget& target);
// default_ppt_png_output_dir is the folder beside the presentation named after it (deck.pptx:
// deck).
std::string default_ppt_png_output_dir(std::string_view file);

// An operation that takes a source, an edit or a watermark over lets it go once the script's body
// holds its texts, and the body once the script does: an argument of many megabytes is not held in
// all its forms at once.

// ppt_create makes the presentation output from the source.
error::Result<std::string> ppt_create(const base::Context& ctx, CommandContext& c, std::string_view output,
                                      PptCreateSource source);
// ppt_export exports as "md"/"markdown", "pdf", "html" or "png"/"image" (one slide, or every slide
// into a folder). Without an output: output.md, output.pdf, slide.png or the presentation's folder,
// output.html.
error::Result<std::string> ppt_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view format, const std::optional<std::string>& output,
                                      std::optional<int32_t> slide);

// ppt_read runs the read body of the target.
error::Result<std::string> ppt_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    const addressing::PptTarget& target);
// ppt_edit runs the edit's body and saves the presentation.
error::Result<std::string> ppt_edit(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    PptEdit edit);
// ppt_watermark runs the watermark operation on the slide master and saves the presentation.
error::Result<std::string> ppt_watermark(const base::Context& ctx, CommandContext& c, std::string_view file,
                                         PptWatermark watermark);
// ppt_script runs a custom script on the presentation (bound to its argument), or with ui on the
// runner with the suite's window, in the plain wrapper (nothing opened).
error::Result<std::string> ppt_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view script, bool ui);

// run_ppt carries out one ppt action with a context of its own and prints the answer in the success
// envelope unless quiet; dry_run measures the script instead of running it.
error::Result<void> run_ppt(const base::Context& ctx, cli::PptAction action, bool quiet, bool dry_run);

}  // namespace velocli::commands
