#include "velocli/commands/sheet.h"

#include "base/overloaded.h"
#include "velocli/cli/resolve.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/jsapi/sheet_scripts/sheet_scripts.h"

namespace velocli::commands {

using addressing::SheetTarget;
using error::VeloCliError;
namespace sheetjs = jsapi::sheet_scripts;

namespace {

// runWorkbook runs a body on the workbook at file, saving it first when save is set.
error::Result<std::string> runWorkbook(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string body, bool save,
                                       std::optional<std::string_view> output = std::nullopt) {
  return internal::RunBody(ctx, c, jsapi::RunnerSheet, jsapi::wrap_sheet_headless, file, std::move(body),
                           save, output);
}

}  // namespace

error::Result<SheetCreateSource> SheetCreateSource::from_params(std::optional<std::string> data,
                                                                std::optional<std::string> csv_path) {
  if (data) return SheetCreateSource{Json{std::move(*data)}};
  if (csv_path) return SheetCreateSource{Csv{std::move(*csv_path)}};
  return internal::Refuse("specify --from-json or --from-csv");
}

error::Result<SheetEdit> SheetEdit::from_params(std::string range, std::optional<std::string> value,
                                                std::optional<std::string> formula,
                                                std::optional<std::string> sheet) {
  if (value) return SheetEdit{std::move(range), std::move(sheet), Value{std::move(*value)}};
  if (formula) return SheetEdit{std::move(range), std::move(sheet), Formula{std::move(*formula)}};
  return internal::Refuse("specify --value or --formula");
}

std::string csv_create_script(std::string_view source, std::string_view output) {
  return sheetjs::csv_create(source, output);
}

std::string script_for_target(const SheetTarget& target) {
  using T = SheetTarget;
  return std::visit(base::Overloaded{
                        [](const T::AllSheets&) { return std::string(sheetjs::SheetList); },
                        [](const T::SheetList&) { return std::string(sheetjs::SheetList); },
                        [](const T::UsedRange& u) { return sheetjs::used_range(u.sheet); },
                        [](const T::Charts& ch) { return sheetjs::read_charts(ch.sheet); },
                        [](const T::Range& r) { return sheetjs::read_range(r.range, r.sheet); },
                        [](const T::Formula& f) { return sheetjs::read_with_formula(f.range, f.sheet); },
                        [](const T::Shape& s) { return sheetjs::read_range(s.name, s.sheet); },
                        // One chart has no read of its own: the range of its name on the active sheet.
                        [](const T::Chart& ch) {
                          const auto* index = std::get_if<addressing::StringOrIndex::Index>(&ch.chart.value);
                          const std::string name =
                              index ? "Chart" + std::to_string(index->index)
                                    : std::get<addressing::StringOrIndex::Name>(ch.chart.value).text;
                          return sheetjs::read_range(name, std::nullopt);
                        },
                    },
                    target.value);
}

error::Result<std::string> sheet_create(const base::Context& ctx, CommandContext& c, std::string_view output,
                                        SheetCreateSource source) {
  if (const auto* csv = std::get_if<SheetCreateSource::Csv>(&source.source)) {
    const std::string path = resolve_local_path(csv->path);
    return execute_with_retry(ctx, c, jsapi::RunnerSheet, path, csv_create_script(path, output), output);
  }
  std::string body = sheetjs::write_data(std::get<SheetCreateSource::Json>(source.source).data);
  internal::Release(source);  // the body holds the rows
  const std::string script = sheetjs::workbook_create_script(body, output);
  internal::Release(body);
  return execute_with_retry(ctx, c, jsapi::RunnerSheet, "", script, output);
}

error::Result<std::string> sheet_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                        std::string_view format, const std::optional<std::string>& sheet,
                                        const std::optional<std::string>& output,
                                        const std::optional<std::string>& range) {
  const bool markdown = format == "md" || format == "markdown";
  const bool picture = format == "png" || format == "image";
  // A picture without an output gets a name of its own rather than the CSV export's.
  const std::string out = output ? *output
                                 : resolve_local_path(markdown  ? "output.md"
                                                      : picture ? "output.png"
                                                                : "output.csv");
  std::string body;
  if (markdown) {
    body = sheetjs::export_to_md(out);
  } else if (format == "csv") {
    body = sheetjs::export_to_csv(out, sheet);
  } else if (picture) {
    if (!range) return internal::Refuse("sheet PNG export requires --range");
    body = sheetjs::export_range_to_png(*range, out, sheet);
  } else {
    return internal::Refuse("unsupported sheet export format: " + std::string(format));
  }
  return runWorkbook(ctx, c, file, std::move(body), false, out);
}

error::Result<std::string> sheet_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      const SheetTarget& target) {
  return runWorkbook(ctx, c, file, script_for_target(target), false);
}

error::Result<std::string> sheet_edit(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      SheetEdit edit) {
  std::string body = std::visit(
      base::Overloaded{
          [&](const SheetEdit::Value& v) { return sheetjs::edit_cell(edit.range, v.text, edit.sheet); },
          [&](const SheetEdit::Formula& f) { return sheetjs::edit_formula(edit.range, f.text, edit.sheet); }},
      edit.content);
  internal::Release(edit);  // the body holds its texts
  return runWorkbook(ctx, c, file, std::move(body), true);
}

error::Result<std::string> sheet_chart(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string_view range, std::string_view chart_type) {
  auto body = sheetjs::create_chart(range, chart_type);
  if (!body) return std::unexpected(std::move(body.error()));
  return runWorkbook(ctx, c, file, std::move(*body), true);
}

error::Result<std::string> sheet_clean(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string operations) {
  std::string body = sheetjs::clean(operations);
  internal::Release(operations);
  return runWorkbook(ctx, c, file, std::move(body), true);
}

error::Result<std::string> sheet_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                        std::string_view script, bool ui) {
  // The caller's script is wrapped where it is, never copied first.
  if (ui) return execute_with_retry(ctx, c, jsapi::RunnerUI, file, jsapi::wrap_plain(script), std::nullopt);
  return execute_with_retry(ctx, c, jsapi::RunnerSheet, file, jsapi::wrap_sheet_headless(file, script, false),
                            std::nullopt);
}

error::Result<void> run_sheet(const base::Context& ctx, cli::SheetAction action, bool quiet, bool dry_run) {
  using A = cli::SheetAction;
  return internal::RunHandler(quiet, dry_run, [&](CommandContext& c) {
    return std::visit(base::Overloaded{
                          [&](A::Read& a) -> error::Result<std::string> {
                            SheetTarget target;
                            if (a.path) {
                              auto segs = addressing::parse_path(*a.path);
                              if (!segs) return std::unexpected(std::move(segs.error()));
                              target = addressing::path_to_sheet_target(*segs);
                            } else if (a.range) {
                              target = {SheetTarget::Range{a.sheet, *a.range}};
                            } else if (a.what == "used_range" || a.what == "range") {
                              target = {SheetTarget::UsedRange{a.sheet}};
                            } else if (a.what == "charts") {
                              target = {SheetTarget::Charts{a.sheet}};
                            } else if (a.what == "all_sheets" || a.what == "sheets") {
                              target = {SheetTarget::AllSheets{}};
                            } else {
                              return internal::Refuse(
                                  "unsupported --what '" + a.what +
                                  "' without --range; use used_range, charts, all_sheets, or pass --range");
                            }
                            return sheet_read(ctx, c, a.file, target);
                          },
                          [&](A::Create& a) -> error::Result<std::string> {
                            auto data = cli::resolve_inline_data("--from-json", a.from_json);
                            if (!data) return std::unexpected(std::move(data.error()));
                            std::optional<std::string> csv;
                            if (a.from_csv) {
                              // Checked also when JSON data is given.
                              auto path = csv_path_arg(*a.from_csv);
                              if (!path) return std::unexpected(std::move(path.error()));
                              csv = std::move(*path);
                            }
                            auto source = SheetCreateSource::from_params(std::move(*data), std::move(csv));
                            if (!source) return std::unexpected(std::move(source.error()));
                            return sheet_create(ctx, c, a.output, std::move(*source));
                          },
                          [&](A::Edit& a) -> error::Result<std::string> {
                            auto edit = SheetEdit::from_params(std::move(a.range), std::move(a.value),
                                                               std::move(a.formula), std::move(a.sheet));
                            if (!edit) return std::unexpected(std::move(edit.error()));
                            return sheet_edit(ctx, c, a.file, std::move(*edit));
                          },
                          [&](A::Export& a) -> error::Result<std::string> {
                            return sheet_export(ctx, c, a.file, a.format, a.sheet, a.output, a.range);
                          },
                          [&](A::Chart& a) -> error::Result<std::string> {
                            return sheet_chart(ctx, c, a.file, a.range, a.chart_type);
                          },
                          [&](A::Clean& a) -> error::Result<std::string> {
                            return sheet_clean(ctx, c, a.file, std::move(a.operations));
                          },
                          [&](A::Script& a) -> error::Result<std::string> {
                            auto script = cli::resolve_script(a.script, a.script_file);
                            if (!script) return std::unexpected(std::move(script.error()));
                            return sheet_script(ctx, c, a.file, *script, a.ui);
                          },
                      },
                      action.action);
  });
}

}  // namespace velocli::commands
