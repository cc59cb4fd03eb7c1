#include "velocli/commands/pdf.h"

#include "base/fmt.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "velocli/cli/resolve.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/pdf_scripts/pdf_scripts.h"
#include "velocli/textcase/textcase.h"

namespace velocli::commands {

using addressing::PdfTarget;
namespace pdfjs = jsapi::pdf_scripts;

namespace {

// runPdfBody runs a body on the PDF at file, saving it first when save is set.
error::Result<std::string> runPdfBody(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string body, bool save,
                                      std::optional<std::string_view> output = std::nullopt) {
  return internal::RunBody(ctx, c, jsapi::RunnerPdf, jsapi::wrap_pdf_headless, file, std::move(body), save,
                           output);
}

// disabledAction is the refusal of an action the suite's PDF scripting cannot do yet.
std::unexpected<error::VeloCliError> disabledAction(std::string_view action) {
  return internal::Refuse(base::Sprintf(
      "pdf `%s` is temporarily disabled: known-broken in the current VELO PDF JSAPI "
      "(annotate/form/bookmark/edit failed the benchmark); re-enabled after the VELO engine fix",
      action));
}

constexpr std::string_view kPageOptionsMarkdownOnly =
    "--start-page/--end-page are only supported for md/markdown export";

// exportBody chooses the export script by the format (any letter case) for the output.
error::Result<std::string> exportBody(std::string_view format, const std::string& output,
                                      std::optional<int32_t> start_page, std::optional<int32_t> end_page) {
  const std::string f = textcase::lower(format);
  if (f == "md" || f == "markdown") {
    if (!textcase::lower(output).ends_with(".md"))
      return internal::Refuse("pdf markdown export output path must end with .md");
    auto range = resolve_md_page_range(start_page, end_page);
    if (!range) return std::unexpected(std::move(range.error()));
    return pdfjs::export_to_md(output, range->first, range->second);
  }
  const bool images = f == "png" || f == "image" || f == "images";
  if (images || f == "txt" || f == "text") {
    if (start_page || end_page) return internal::Refuse(std::string(kPageOptionsMarkdownOnly));
    // The folder of page images is the suite's to make.
    return images ? pdfjs::export_to_images(output) : pdfjs::export_to_text(output);
  }
  return internal::Refuse("unsupported pdf export format '" + f + "'; use png, txt, or md/markdown");
}

}  // namespace

error::Result<PdfAnnotate> PdfAnnotate::from_params(std::optional<int32_t> page, std::optional<int32_t> start,
                                                    std::optional<int32_t> end, std::optional<double> x,
                                                    std::optional<double> y,
                                                    const std::optional<std::string>& text) {
  if (page && start && end) {
    if (*end <= *start)
      return internal::Refuse(base::Sprintf("invalid highlight range: start=%d, end=%d", *start, *end));
    return PdfAnnotate{Highlight{*page, *start, *end}};
  }
  if (page && text && x && y) return PdfAnnotate{TextNote{*text, *x, *y, *page}};
  return internal::Refuse(
      "specify --page --start --end for highlight, or --page --text --x --y for text note");
}

PdfFormAction PdfFormAction::from_params(const std::optional<std::string>& field,
                                         const std::optional<std::string>& value) {
  if (!field) return {ReadFields{}};
  return {FillField{*field, value.value_or("")}};
}

error::Result<PdfEdit> PdfEdit::from_params(const std::optional<std::string>& merge,
                                            std::optional<int32_t> split,
                                            const std::optional<std::string>& watermark,
                                            const std::optional<std::string>& bookmark,
                                            std::optional<int32_t> bookmark_page,
                                            const std::optional<std::string>& output_dir) {
  if (merge) return PdfEdit{Merge{*merge}};
  if (split) {
    if (*split <= 0) return internal::Refuse("split pages-per-file must be > 0");
    return PdfEdit{Split{*split, output_dir.value_or(".")}};
  }
  if (watermark) return PdfEdit{Watermark{*watermark}};
  if (bookmark) return PdfEdit{Bookmark{*bookmark, bookmark_page.value_or(1)}};
  return internal::Refuse("specify edit operation");
}

std::string script_for_target(const PdfTarget& target) {
  using T = PdfTarget;
  return std::visit(base::Overloaded{
                        [](const T::Full&) { return pdfjs::read_full_text(); },
                        [](const T::Metadata&) { return pdfjs::read_metadata(); },
                        [](const T::Page& p) {
                          if (const auto* r = p.range.as_range())
                            return pdfjs::read_page_range_text(r->start, r->end);
                          return pdfjs::read_page_text(p.range.first());
                        },
                        [](const T::Fields&) { return pdfjs::read_form_fields(); },
                        [](const T::Bookmarks&) { return pdfjs::read_bookmarks(); },
                        // An annotation has no read of its own: the text of its page.
                        [](const T::Annot& a) { return pdfjs::read_page_text(a.page); },
                        [](const T::Find& f) { return pdfjs::search(f.text); },
                    },
                    target.value);
}

error::Result<std::pair<int32_t, int32_t>> resolve_md_page_range(std::optional<int32_t> start_page,
                                                                 std::optional<int32_t> end_page) {
  if (!start_page && !end_page) return std::pair{0, 0};
  if (!start_page || !end_page) {
    return internal::Refuse(
        "pdf markdown export requires both --start-page and --end-page, or omit both for all pages");
  }
  const int32_t start = *start_page, end = *end_page;
  if (start == 0 && end == 0) return std::pair{0, 0};
  if (start <= 0 || end < start) {
    return internal::Refuse(base::Sprintf(
        "invalid page range: start-page=%d, end-page=%d (use both 0 for all pages, or positive 1-based pages "
        "with start <= end)",
        start, end));
  }
  return std::pair{start, end};
}

std::string default_pdf_export_output(std::string_view file, std::string_view format) {
  const std::string f = textcase::lower(format);
  const std::string base = stem_folder(file);
  if (f == "md" || f == "markdown") return base + ".md";
  if (f == "txt" || f == "text") return base + ".txt";
  return base;
}

error::Result<std::string> pdf_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view script, bool ui) {
  // The caller's script is wrapped where it is, never copied first.
  if (ui) return execute_with_retry(ctx, c, jsapi::RunnerUI, file, jsapi::wrap_plain(script), std::nullopt);
  return execute_with_retry(ctx, c, jsapi::RunnerPdf, file, jsapi::wrap_pdf_headless(file, script, false),
                            std::nullopt);
}

error::Result<std::string> pdf_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    const PdfTarget& target) {
  return runPdfBody(ctx, c, file, script_for_target(target), false);
}

error::Result<std::string> pdf_search(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string query) {
  if (base::TrimSpace(query).empty()) return internal::Refuse("pdf search query must not be empty");
  std::string body = pdfjs::search(query);
  internal::Release(query);
  return runPdfBody(ctx, c, file, std::move(body), false);
}

error::Result<std::string> pdf_extract(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string_view pages, std::string_view output) {
  if (base::TrimSpace(pages).empty()) return internal::Refuse("extract requires a non-empty --pages range");
  return runPdfBody(ctx, c, file, pdfjs::extract_pages(pages, output), false, output);
}

error::Result<std::string> pdf_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view format, const std::optional<std::string>& output,
                                      std::optional<int32_t> start_page, std::optional<int32_t> end_page) {
  const std::string out =
      resolve_local_path(output && !output->empty() ? *output : default_pdf_export_output(file, format));
  auto body = exportBody(format, out, start_page, end_page);
  if (!body) return std::unexpected(std::move(body.error()));
  return runPdfBody(ctx, c, file, std::move(*body), false, out);
}

error::Result<std::string> pdf_edit(const PdfEdit&, const std::optional<std::string>&) {
  return disabledAction("edit");
}
error::Result<std::string> pdf_form(const PdfFormAction&) { return disabledAction("form"); }
error::Result<std::string> pdf_annotate(const PdfAnnotate&) { return disabledAction("annotate"); }

error::Result<void> run_pdf(const base::Context& ctx, cli::PdfAction action, bool quiet, bool dry_run) {
  using A = cli::PdfAction;
  return internal::RunHandler(quiet, dry_run, [&](CommandContext& c) {
    return std::visit(
        base::Overloaded{
            [&](A::Read& a) -> error::Result<std::string> {
              PdfTarget target;
              if (a.path) {
                auto segs = addressing::parse_path(*a.path);
                if (!segs) return std::unexpected(std::move(segs.error()));
                auto t = addressing::path_to_pdf_target(*segs);
                if (!t) return std::unexpected(std::move(t.error()));
                target = std::move(*t);
              } else if (a.page) {
                auto r = addressing::parse_range_or_index(*a.page);
                if (!r) return std::unexpected(std::move(r.error()));
                target = {PdfTarget::Page{*r}};
              } else if (a.what == "metadata") {
                target = {PdfTarget::Metadata{}};
              } else if (a.what == "form" || a.what == "fields" || a.what == "form_fields") {
                target = {PdfTarget::Fields{}};
              } else if (a.what == "bookmark" || a.what == "bookmarks") {
                target = {PdfTarget::Bookmarks{}};
              } else {
                target = {PdfTarget::Full{}};
              }
              return pdf_read(ctx, c, a.file, target);
            },
            [&](A::Annotate& a) -> error::Result<std::string> {
              auto made = PdfAnnotate::from_params(a.page, a.start, a.end, a.x, a.y, a.text);
              if (!made) return std::unexpected(std::move(made.error()));
              return pdf_annotate(*made);
            },
            [&](A::Form& a) -> error::Result<std::string> {
              return pdf_form(PdfFormAction::from_params(a.fill, a.value));  // every form is accepted
            },
            [&](A::Edit& a) -> error::Result<std::string> {
              auto made = PdfEdit::from_params(a.merge, a.split, a.watermark, a.bookmark, a.bookmark_page,
                                               a.output_dir);
              if (!made) return std::unexpected(std::move(made.error()));
              return pdf_edit(*made, a.output_dir);
            },
            [&](A::Merge& a) -> error::Result<std::string> {
              if (a.files.size() < 2) return internal::Refuse("merge requires at least two PDF files");
              // The merge script opens its first file itself.
              return execute_with_retry(ctx, c, jsapi::RunnerPdf, a.files[0],
                                        jsapi::wrap_plain(pdfjs::merge_files(a.files, a.output)), a.output);
            },
            [&](A::Split& a) -> error::Result<std::string> {
              if (a.pages < 1) return internal::Refuse("pages-per-file must be > 0");
              return runPdfBody(ctx, c, a.file, pdfjs::split_pages(a.pages, a.output_dir), false);
            },
            [&](A::Extract& a) -> error::Result<std::string> {
              return pdf_extract(ctx, c, a.file, a.pages, a.output);
            },
            [&](A::Bookmark& a) -> error::Result<std::string> {
              if (!a.read && !a.add) return internal::Refuse("specify --read or --add <TITLE>");
              return disabledAction("bookmark");
            },
            [&](A::Watermark& a) -> error::Result<std::string> {
              std::string body = pdfjs::add_watermark_text_to_output(a.text, a.output);
              std::optional<std::string_view> out;
              if (a.output) out = *a.output;
              return runPdfBody(ctx, c, a.file, std::move(body), !a.output, out);
            },
            [&](A::Export& a) -> error::Result<std::string> {
              return pdf_export(ctx, c, a.file, a.format, a.output, a.start_page, a.end_page);
            },
            [&](A::Search& a) -> error::Result<std::string> {
              return pdf_search(ctx, c, a.file, std::move(a.query));
            },
            [&](A::Script& a) -> error::Result<std::string> {
              auto script = cli::resolve_script(a.script, a.script_file);
              if (!script) return std::unexpected(std::move(script.error()));
              return pdf_script(ctx, c, a.file, *script, a.ui);
            },
        },
        action.action);
  });
}

}  // namespace velocli::commands
