#include "velocli/commands/doc.h"

#include <sys/stat.h>

#include "base/overloaded.h"
#include "velocli/cli/resolve.h"
#include "velocli/jsapi/doc_scripts/doc_scripts.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/textcase/textcase.h"

namespace velocli::commands {

using addressing::DocTarget;
using addressing::InsertPoint;
using error::VeloCliError;
namespace docjs = jsapi::doc_scripts;

namespace {

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// runWriter runs a body on the document at file, saving it first when save is set.
error::Result<std::string> runWriter(const base::Context& ctx, CommandContext& c, std::string_view file,
                                     std::string body, bool save,
                                     std::optional<std::string_view> output = std::nullopt) {
  return internal::RunBody(ctx, c, jsapi::RunnerDoc, jsapi::wrap_doc_headless, file, std::move(body), save,
                           output);
}

// createBody is the body of a Text or Data source.
std::string createBody(const DocCreateSource& source) {
  return std::visit(
      base::Overloaded{[](const DocCreateSource::Text& t) { return docjs::create_from_text(t.text); },
                       [](const DocCreateSource::Data& d) { return docjs::fill_template(d.json); },
                       // Never here: a text file has a whole script of its own.
                       [](const DocCreateSource::TextFile&) { return std::string(); }},
      source.source);
}

}  // namespace

error::Result<DocCreateSource> DocCreateSource::from_params(std::optional<std::string> text,
                                                            std::optional<std::string> data) {
  if (text) return DocCreateSource{Text{std::move(*text)}};
  if (data) return DocCreateSource{Data{std::move(*data)}};
  return internal::Refuse("specify --text, --from-file, or --data");
}

error::Result<DocEdit> DocEdit::from_params(std::optional<std::string> find,
                                            std::optional<std::string> replace, bool regex,
                                            std::optional<std::string> append,
                                            const std::optional<std::string>& insert_at,
                                            std::optional<std::string> text,
                                            const std::optional<std::string>& image,
                                            const nlohmann::ordered_json* target) {
  if (text && image) return internal::Refuse("--text and --image cannot be used together");
  std::optional<InsertPoint> point;
  if (insert_at) {
    auto p = addressing::parse_insert_at(*insert_at);
    if (!p) return std::unexpected(std::move(p.error()));
    point = *p;
  }
  if (target) {
    auto t = DocTarget::from_json(*target);
    if (!t) return std::unexpected(std::move(t.error()));
    auto p = addressing::insert_point_from_target(*t);
    if (!p) return std::unexpected(std::move(p.error()));
    if (point && *point != *p) {
      return std::unexpected(VeloCliError::Addressing("--insert-at and target disagree"));
    }
    point = *p;
  }
  const bool findReplace = find && replace;
  const int operations = (point ? 1 : 0) + (append ? 1 : 0) + (findReplace ? 1 : 0);
  if (operations > 1) return internal::Refuse("specify exactly one edit operation");
  if (findReplace) return DocEdit{FindReplace{std::move(*find), std::move(*replace), regex}};
  if (append) return DocEdit{Append{std::move(*append)}};
  if (!point) return internal::Refuse("specify edit operation flags");
  if (text) return DocEdit{InsertText{std::move(*text), *point}};
  if (!image) return internal::Refuse("specify --text or --image with --insert-at / target");
  if (!isRegularFile(*image)) return internal::Refuse("image file not found or not readable: " + *image);
  return DocEdit{InsertImage{*image, *point}};
}

std::string script_for_target(const DocTarget& target) {
  using D = DocTarget;
  return std::visit(
      base::Overloaded{
          [](const D::Full&) { return std::string(docjs::ReadFullText); },
          [](const D::Outline&) { return std::string(docjs::ReadOutline); },
          [](const D::Metadata&) { return std::string(docjs::ReadMetadata); },
          [](const D::Tables&) { return std::string(docjs::ReadTables); },
          [](const D::Paragraph& p) {
            if (const auto* r = p.range.as_range()) return docjs::read_paragraph_range(r->start, r->end);
            return docjs::read_paragraph(p.range.first());
          },
          [](const D::Find& f) { return docjs::read_find(f.text); },
          [&](const auto&) { return docjs::read_element(addressing::to_jsapi_accessor(target)); },
      },
      target.value);
}

error::Result<std::string> normalize_doc_export_format(std::string_view format) {
  const std::string word = textcase::lower(format);
  if (word == "txt" || word == "text") return std::string("txt");
  if (word == "html") return std::string("html");
  if (word == "md" || word == "markdown") return std::string("md");
  if (word == "png" || word == "image" || word == "images") return std::string("png");
  return internal::Refuse("unsupported doc export format '" + word + "'; use txt, html, md/markdown, or png");
}

error::Result<void> validate_export_page(std::string_view format, std::optional<int32_t> page) {
  if (!page) return {};
  if (format != "png") return internal::Refuse("--page is only supported for png export");
  if (*page < 1) return internal::Refuse("--page must be >= 1 (all pages when omitted)");
  return {};
}

std::string default_doc_export_output(std::string_view file, std::string_view format) {
  if (format == "png") return stem_folder(file);
  return "output." + std::string(format);
}

std::string build_create_body_script(const DocCreateSource& source, std::string_view output) {
  return docjs::new_document_script(createBody(source), output);
}

error::Result<std::string> doc_check(const base::Context& ctx, CommandContext& c, std::string_view file) {
  return runWriter(ctx, c, file, std::string(docjs::CheckBody), false);
}

error::Result<std::string> doc_create(const base::Context& ctx, CommandContext& c, DocCreateSource source,
                                      std::string_view output) {
  if (const auto* f = std::get_if<DocCreateSource::TextFile>(&source.source)) {
    const std::string path = resolve_local_path(f->path);
    return execute_with_retry(ctx, c, jsapi::RunnerDoc, path, docjs::create_from_text_file(path, output),
                              output);
  }
  std::string body = createBody(source);
  internal::Release(source);  // the body holds its text
  const std::string script = docjs::new_document_script(body, output);
  internal::Release(body);
  return execute_with_retry(ctx, c, jsapi::RunnerDoc, "", script, output);
}

error::Result<std::string> doc_edit(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    DocEdit edit) {
  std::string body = std::visit(
      base::Overloaded{
          [](const DocEdit::FindReplace& e) { return docjs::edit_find_replace(e.find, e.replace, e.regex); },
          [](const DocEdit::Append& e) { return docjs::edit_append(e.text); },
          [](const DocEdit::InsertText& e) {
            return e.at.kind == InsertPoint::Kind::Char ? docjs::edit_insert_at_char(e.at.index, e.text)
                                                        : docjs::edit_insert_at_paragraph(e.at.index, e.text);
          },
          [](const DocEdit::InsertImage& e) {
            return docjs::edit_insert_image(e.at.kind == InsertPoint::Kind::Char ? "char" : "paragraph",
                                            e.at.index, e.image);
          },
      },
      edit.edit);
  internal::Release(edit);  // the body holds its texts
  return runWriter(ctx, c, file, std::move(body), true);
}

error::Result<std::string> doc_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view format, const std::optional<std::string>& output,
                                      std::optional<int32_t> page) {
  auto canonical = normalize_doc_export_format(format);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (auto ok = validate_export_page(*canonical, page); !ok) return std::unexpected(std::move(ok.error()));
  const std::string out = output && !output->empty()
                              ? resolve_local_path(*output)
                              : resolve_local_path(default_doc_export_output(file, *canonical));
  std::string body;
  if (*canonical == "txt") {
    body = docjs::export_to_txt(out);
  } else if (*canonical == "html") {
    body = docjs::export_to_html(out);
  } else if (*canonical == "md") {
    body = docjs::export_to_md(out);
  } else {
    if (auto made = ensure_output_dir(out); !made) return std::unexpected(std::move(made.error()));
    body = docjs::export_to_images(out, page);
  }
  return runWriter(ctx, c, file, std::move(body), false, out);
}

error::Result<std::string> doc_fill(const base::Context& ctx, CommandContext& c,
                                    std::string_view template_path, std::string json,
                                    std::string_view output) {
  std::string body = docjs::fill_template(json);
  internal::Release(json);
  const std::string script = docjs::template_fill_script(template_path, output, body);
  internal::Release(body);
  return execute_with_retry(ctx, c, jsapi::RunnerDoc, template_path, script, output);
}

error::Result<std::string> doc_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view script, bool ui) {
  // The caller's script is wrapped where it is, never copied first.
  if (ui) return execute_with_retry(ctx, c, jsapi::RunnerUI, file, jsapi::wrap_plain(script), std::nullopt);
  return execute_with_retry(ctx, c, jsapi::RunnerDoc, file, jsapi::wrap_doc_headless(file, script, false),
                            std::nullopt);
}

error::Result<std::string> doc_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    const addressing::DocTarget& target) {
  return runWriter(ctx, c, file, script_for_target(target), false);
}

error::Result<std::string> doc_compare(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string_view other) {
  return runWriter(ctx, c, file, docjs::compare_body(other), false);
}

error::Result<void> run_doc(const base::Context& ctx, cli::DocAction action, bool quiet, bool dry_run) {
  using A = cli::DocAction;
  return internal::RunHandler(quiet, dry_run, [&](CommandContext& c) {
    return std::visit(
        base::Overloaded{
            [&](A::Read& a) -> error::Result<std::string> {
              auto target = cli::resolve_doc_target(a.what, a.paragraph, a.table, a.find, a.bookmark,
                                                    a.section, a.path);
              if (!target) return std::unexpected(std::move(target.error()));
              return doc_read(ctx, c, a.file, *target);
            },
            [&](A::Create& a) -> error::Result<std::string> {
              auto text = cli::resolve_create_text(a.text, a.from_file);
              if (!text) return std::unexpected(std::move(text.error()));
              auto data = cli::resolve_inline_data("--data", a.data);
              if (!data) return std::unexpected(std::move(data.error()));
              auto source = DocCreateSource::from_params(std::move(*text), std::move(*data));
              if (!source) return std::unexpected(std::move(source.error()));
              return doc_create(ctx, c, std::move(*source), a.output);
            },
            [&](A::Edit& a) -> error::Result<std::string> {
              auto edit =
                  DocEdit::from_params(std::move(a.find), std::move(a.replace), a.regex, std::move(a.append),
                                       a.insert_at, std::move(a.text), a.image, nullptr);
              if (!edit) return std::unexpected(std::move(edit.error()));
              return doc_edit(ctx, c, a.file, std::move(*edit));
            },
            [&](A::Export& a) -> error::Result<std::string> {
              return doc_export(ctx, c, a.file, a.format, a.output, a.page);
            },
            [&](A::Check& a) -> error::Result<std::string> { return doc_check(ctx, c, a.file); },
            [&](A::Compare& a) -> error::Result<std::string> {
              return doc_compare(ctx, c, a.file1, a.file2);
            },
            [&](A::Fill& a) -> error::Result<std::string> {
              auto data = data_arg_from(a.data);
              if (!data) return std::unexpected(std::move(data.error()));
              return doc_fill(ctx, c, a.template_, inline_data_arg("--data", *data), a.output);
            },
            [&](A::Script& a) -> error::Result<std::string> {
              auto script = cli::resolve_script(a.script, a.script_file);
              if (!script) return std::unexpected(std::move(script.error()));
              return doc_script(ctx, c, a.file, *script, a.ui);
            },
        },
        action.action);
  });
}

}  // namespace velocli::commands
