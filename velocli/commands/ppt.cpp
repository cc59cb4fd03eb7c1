#include "velocli/commands/ppt.h"

#include <sys/stat.h>

#include "base/overloaded.h"
#include "velocli/cli/resolve.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/ppt_scripts/ppt_scripts.h"
#include "velocli/textcase/textcase.h"

namespace velocli::commands {

using addressing::PptTarget;
using error::VeloCliError;
namespace pptjs = jsapi::ppt_scripts;

namespace {

// runPresentation runs a body on the presentation at file, saving it first when save is set.
error::Result<std::string> runPresentation(const base::Context& ctx, CommandContext& c, std::string_view file,
                                           std::string body, bool save,
                                           std::optional<std::string_view> output = std::nullopt) {
  return internal::RunBody(ctx, c, jsapi::RunnerPpt, jsapi::wrap_ppt_headless, file, std::move(body), save,
                           output);
}

constexpr std::string_view kEditIncomplete =
    "specify --add-slide, or slide/shape/text, or slide/placeholder/text, or --slide/--image/--pos";

}  // namespace

PptWatermark PptWatermark::from_params(const std::optional<std::string>& layout,
                                       std::optional<std::string> text,
                                       const std::optional<std::string>& color,
                                       std::optional<double> transparency) {
  const std::string word = textcase::lower(layout.value_or("tiled"));
  if (word == "remove") return {Remove{}};
  std::string t = text ? std::move(*text) : std::string(DefaultWatermarkText);
  if (word == "centered") return {Centered{std::move(t), color, transparency}};
  return {Tiled{std::move(t), color, transparency}};
}

PptCreateSource PptCreateSource::from_params(std::optional<std::string> title,
                                             std::optional<std::string> subtitle,
                                             std::optional<std::string> outline) {
  if (outline) return {Outline{std::move(*outline)}};
  return {TitleSlide{std::move(title).value_or(""), std::move(subtitle).value_or("")}};
}

error::Result<PptEdit> PptEdit::from_params(bool add_slide, std::optional<std::string> title,
                                            std::optional<std::string> subtitle, std::optional<int32_t> slide,
                                            const std::optional<std::string>& shape,
                                            std::optional<std::string> text,
                                            const std::optional<std::string>& placeholder,
                                            const std::optional<std::string>& image,
                                            std::optional<addressing::PosCm> rect) {
  if (text && image) return internal::Refuse("--text and --image cannot be used together");
  const bool shapeEdit = slide && text && shape;
  const bool placeholderEdit = slide && text && placeholder;
  const int operations =
      (shapeEdit ? 1 : 0) + (add_slide ? 1 : 0) + (placeholderEdit ? 1 : 0) + (image ? 1 : 0);
  if (operations > 1) return internal::Refuse("specify exactly one edit operation");
  if (!image) {
    if (add_slide) return PptEdit{AddSlide{std::move(title).value_or(""), std::move(subtitle).value_or("")}};
    if (!text) return internal::Refuse(std::string(kEditIncomplete));
    if (slide && shape) return PptEdit{ShapeText{*slide, *shape, std::move(*text)}};
    if (slide && placeholder) return PptEdit{PlaceholderText{*slide, *placeholder, std::move(*text)}};
    return internal::Refuse(std::string(kEditIncomplete));
  }
  if (!slide) return internal::Refuse("PPT --image requires --slide");
  if (!rect) return internal::Refuse("PPT --image requires --pos left,top,width,height (cm)");
  struct stat st {};
  if (::stat(image->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return internal::Refuse("image file not found or not readable: " + *image);
  }
  return PptEdit{InsertImage{*slide, *image, *rect}};
}

std::string script_for_target(const PptTarget& target) {
  using T = PptTarget;
  return std::visit(
      base::Overloaded{
          [](const T::AllSlides&) { return pptjs::read_all_slides(); },
          [](const T::Slide& s) {
            if (const auto* r = s.range.as_range()) return pptjs::read_slide_range(r->start, r->end);
            return pptjs::read_slide(s.range.first());
          },
          [](const T::Shapes& s) { return pptjs::read_slide_shapes(s.slide); },
          [](const T::Notes& n) {
            if (const auto* r = n.range.as_range()) return pptjs::read_slide_notes_range(r->start, r->end);
            return pptjs::read_slide_notes_range(n.range.first(), n.range.first());
          },
          // A placeholder has no read of its own: the notes of its slide.
          [](const T::Placeholder& p) { return pptjs::read_slide_notes_range(p.slide, p.slide); },
          [](const T::Table& t) { return pptjs::read_slide(t.slide); },
      },
      target.value);
}

std::string default_ppt_png_output_dir(std::string_view file) { return stem_folder(file); }

error::Result<std::string> ppt_create(const base::Context& ctx, CommandContext& c, std::string_view output,
                                      PptCreateSource source) {
  std::string body = std::visit(
      base::Overloaded{
          [](const PptCreateSource::TitleSlide& t) { return pptjs::create_title_slide(t.title, t.subtitle); },
          [](const PptCreateSource::Outline& o) { return pptjs::create_from_outline(o.text); }},
      source.source);
  internal::Release(source);  // the body holds its texts
  const std::string script = pptjs::creation_script(body, output);
  internal::Release(body);
  return execute_with_retry(ctx, c, jsapi::RunnerPpt, "", script, output);
}

error::Result<std::string> ppt_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view format, const std::optional<std::string>& output,
                                      std::optional<int32_t> slide) {
  const bool markdown = format == "md" || format == "markdown";
  const bool picture = format == "png" || format == "image";
  std::string out;
  if (output) {
    out = *output;
  } else if (markdown) {
    out = resolve_local_path("output.md");
  } else if (picture) {
    out = resolve_local_path(slide ? std::string("slide.png") : default_ppt_png_output_dir(file));
  } else if (format == "pdf") {
    // A PDF without an output gets a name of its own rather than the HTML export's.
    out = resolve_local_path("output.pdf");
  } else {
    out = resolve_local_path("output.html");
  }
  std::string body;
  if (markdown) {
    body = pptjs::export_to_md(out);
  } else if (format == "pdf") {
    body = pptjs::export_to_pdf(out);
  } else if (format == "html") {
    body = pptjs::export_to_html(out);
  } else if (picture && slide) {
    body = pptjs::export_slide_to_image(*slide, out);
  } else if (picture) {
    if (textcase::lower(out).ends_with(".png")) {
      return internal::Refuse(
          "omitting --slide exports every slide into a directory: pass a directory for --output "
          "(got '" +
          out + "'), or add --slide N to export a single PNG");
    }
    if (auto made = ensure_output_dir(out); !made) return std::unexpected(std::move(made.error()));
    body = pptjs::export_slides_to_images(out);
  } else {
    return internal::Refuse("unsupported ppt export format: " + std::string(format));
  }
  return runPresentation(ctx, c, file, std::move(body), false, out);
}

error::Result<std::string> ppt_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    const PptTarget& target) {
  return runPresentation(ctx, c, file, script_for_target(target), false);
}

error::Result<std::string> ppt_edit(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    PptEdit edit) {
  auto body = std::visit(base::Overloaded{
                             [](const PptEdit::ShapeText& e) -> error::Result<std::string> {
                               return pptjs::edit_shape_text(e.slide, e.shape, e.text);
                             },
                             [](const PptEdit::PlaceholderText& e) -> error::Result<std::string> {
                               return pptjs::edit_placeholder_text(e.slide, e.placeholder, e.text);
                             },
                             [](const PptEdit::AddSlide& e) -> error::Result<std::string> {
                               return pptjs::create_title_slide(e.title, e.subtitle);
                             },
                             [](const PptEdit::InsertImage& e) -> error::Result<std::string> {
                               return pptjs::edit_insert_image(e.slide, e.image, e.rect.left, e.rect.top,
                                                               e.rect.width, e.rect.height);
                             },
                         },
                         edit.edit);
  internal::Release(edit);  // the body holds its texts
  if (!body) return std::unexpected(std::move(body.error()));
  return runPresentation(ctx, c, file, std::move(*body), true);
}

error::Result<std::string> ppt_watermark(const base::Context& ctx, CommandContext& c, std::string_view file,
                                         PptWatermark watermark) {
  std::string body = std::visit(
      base::Overloaded{[](const PptWatermark::Tiled& t) {
                         return pptjs::watermark_tiled(t.text, t.color, t.transparency);
                       },
                       [](const PptWatermark::Centered& t) {
                         return pptjs::watermark_centered(t.text, t.color, t.transparency);
                       },
                       [](const PptWatermark::Remove&) { return pptjs::watermark_tiled_remove(); }},
      watermark.op);
  internal::Release(watermark);  // the body holds its text
  return runPresentation(ctx, c, file, std::move(body), true);
}

error::Result<std::string> ppt_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view script, bool ui) {
  // The caller's script is wrapped where it is, never copied first.
  if (ui) return execute_with_retry(ctx, c, jsapi::RunnerUI, file, jsapi::wrap_plain(script), std::nullopt);
  return execute_with_retry(ctx, c, jsapi::RunnerPpt, file, jsapi::wrap_ppt_headless(file, script, false),
                            std::nullopt);
}

error::Result<void> run_ppt(const base::Context& ctx, cli::PptAction action, bool quiet, bool dry_run) {
  using A = cli::PptAction;
  return internal::RunHandler(quiet, dry_run, [&](CommandContext& c) {
    return std::visit(
        base::Overloaded{
            [&](A::Read& a) -> error::Result<std::string> {
              PptTarget target;
              if (a.path) {
                auto segs = addressing::parse_path(*a.path);
                if (!segs) return std::unexpected(std::move(segs.error()));
                auto t = addressing::path_to_ppt_target(*segs);
                if (!t) return std::unexpected(std::move(t.error()));
                target = std::move(*t);
              } else if (a.what == "notes") {
                if (!a.slide) return internal::Refuse("--what notes requires --slide N or --slide N:M");
                auto r = addressing::parse_range_or_index(*a.slide);
                if (!r) return std::unexpected(std::move(r.error()));
                target = {PptTarget::Notes{*r}};
              } else if (a.slide) {
                auto r = addressing::parse_range_or_index(*a.slide);
                if (!r) return std::unexpected(std::move(r.error()));
                target = {PptTarget::Slide{*r}};
              } else if (a.what == "content" || a.what.empty()) {
                target = {PptTarget::AllSlides{}};
              } else {
                return internal::Refuse("unsupported --what '" + a.what + "'; use content or notes");
              }
              return ppt_read(ctx, c, a.file, target);
            },
            [&](A::Create& a) -> error::Result<std::string> {
              auto outline = cli::resolve_inline_data("--from-outline", a.from_outline);
              if (!outline) return std::unexpected(std::move(outline.error()));
              return ppt_create(ctx, c, a.output,
                                PptCreateSource::from_params(std::move(a.title), std::move(a.subtitle),
                                                             std::move(*outline)));
            },
            [&](A::Edit& a) -> error::Result<std::string> {
              std::optional<addressing::PosCm> rect;
              if (a.pos) {
                // Read first, also without an image.
                auto p = addressing::parse_pos_cm(*a.pos);
                if (!p) return std::unexpected(std::move(p.error()));
                rect = *p;
              }
              auto edit =
                  PptEdit::from_params(a.add_slide, std::move(a.title), std::move(a.subtitle), a.slide,
                                       a.shape, std::move(a.text), a.placeholder, a.image, rect);
              if (!edit) return std::unexpected(std::move(edit.error()));
              return ppt_edit(ctx, c, a.file, std::move(*edit));
            },
            [&](A::Export& a) -> error::Result<std::string> {
              return ppt_export(ctx, c, a.file, a.format, a.output, a.slide);
            },
            [&](A::Script& a) -> error::Result<std::string> {
              auto script = cli::resolve_script(a.script, a.script_file);
              if (!script) return std::unexpected(std::move(script.error()));
              return ppt_script(ctx, c, a.file, *script, a.ui);
            },
            [&](A::Watermark& a) -> error::Result<std::string> {
              return ppt_watermark(
                  ctx, c, a.file,
                  PptWatermark::from_params(a.layout, std::move(a.text), a.color, a.transparency));
            },
        },
        action.action);
  });
}

}  // namespace velocli::commands
