// The presentation scripts: bodies that read, edit, export and watermark the presentation `pres`
// (opened by wrap_ppt_headless, or made by the creation wrapper), and the creation wrapper itself.
// Texts enter double-quoted literals escaped by js_escape, numbers as js_number writes them; every
// template is filled in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velocli/error/error.h"

namespace velocli::jsapi::ppt_scripts {

// Reads.
// read_all_slides answers {"ok","slideCount","slides":[{index,name,shapeCount,shapes}]}.
std::string read_all_slides();
// read_slide reads one slide's shapes with their positions (a negative index counts from the end).
std::string read_slide(int32_t index);
// read_slide_shapes lists one slide's shapes with hasText and positions (the index as given).
std::string read_slide_shapes(int32_t index);
// The ranges are resolved from the end and put in order before they are checked.
std::string read_slide_range(int32_t start, int32_t end);
std::string read_slide_notes_range(int32_t start, int32_t end);

// Exports.
std::string export_to_md(std::string_view output);
std::string export_to_pdf(std::string_view output);
std::string export_to_html(std::string_view output);
std::string export_slide_to_image(int32_t slide, std::string_view output);
// export_slides_to_images writes slide<N>.png of every slide into dir.
std::string export_slides_to_images(std::string_view dir);

// Edits. edit_shape_text addresses the shape by position when the reference, as given, is a 32-bit
// integer, else by name.
std::string edit_shape_text(int32_t slide, std::string_view shape, std::string_view text);
// edit_placeholder_text takes "title", "subtitle"/"body" (any letter case) or a positive index;
// anything else is a Command error.
error::Result<std::string> edit_placeholder_text(int32_t slide, std::string_view placeholder,
                                                 std::string_view text);
// edit_insert_image places a picture; the rectangle is in centimetres.
std::string edit_insert_image(int32_t slide, std::string_view image, double left, double top, double width,
                              double height);
// create_title_slide inserts a title slide as the first slide.
std::string create_title_slide(std::string_view title, std::string_view subtitle);
// create_from_outline replaces every slide by those of a JSON array or of markdown-like lines.
std::string create_from_outline(std::string_view outline);

// Watermarks on the slide master. A colour is "RRGGBB" or "RGB" (a "#" before it allowed), grey
// without one; a transparency above 1 is a percentage, 0.5 without one.
std::string watermark_tiled(std::string_view text, const std::optional<std::string>& color,
                            std::optional<double> transparency);
std::string watermark_centered(std::string_view text, const std::optional<std::string>& color,
                               std::optional<double> transparency);
std::string watermark_tiled_remove();

// creation_script runs body on a new presentation saved as output (a whole script).
std::string creation_script(std::string_view body, std::string_view output);

}  // namespace velocli::jsapi::ppt_scripts
