// The tools outside the document families: file information, image text, the three raw-script
// tools, the file search, the browser commands and the installation's status.
#include <sys/stat.h>

#include <cerrno>

#include "base/json.h"
#include "velocli/commands/common.h"
#include "velocli/doctor/report.h"
#include "velocli/jsapi/jsapi.h"
#include "velocli/server/internal.h"
#include "velocli/server/records.h"
#include "velocli/server/tools.h"

namespace velocli::server::internal {

namespace {

std::optional<std::string_view> opt(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

ToolOutcome fileInfo(const FileInfoInput& in) {
  struct stat st {};
  if (::stat(in.input.c_str(), &st) != 0) return ToolOutcome::Fail("io error: " + base::Errno(errno).Text());
  base::json::Writer w(Minimal);
  w.BeginObject().Key("extension").String(commands::extension_of(in.input).value_or(""));
  w.Key("file").String(in.input).Key("size").Uint(static_cast<uint64_t>(st.st_size));
  w.Key("success").Bool(true).EndObject();
  return ToolOutcome::Ok(Pretty(w.str()));
}

// rawScript is a raw-script tool: the caller's script inside the component's wrapper (never
// saving), sent as {"script": …} on the shared bridge.
// A script of many megabytes is held at most twice: the caller's with the wrapped one, then the
// wrapped one with the request's args.
template <class R>
ToolOutcome rawScript(const base::Context& ctx, const VeloCliServer& s, R& in, std::string_view runner,
                      std::string (*wrap)(std::string_view, std::string_view, bool)) {
  auto body = VeloCliServer::resolve_script(std::move(in.script), in.script_file);
  if (!body) return ToolOutcome::Fail(std::move(body.error()));
  std::string args = "{\"script\":";
  {
    const std::string wrapped = wrap(in.input, *body, false);
    std::string().swap(*body);
    base::json::AppendString(args, wrapped, base::json::Escaping::Minimal);
  }
  args += "}";
  return s.execute_bridge(ctx, runner, in.input, opt(in.output), args);
}

ToolOutcome status(const base::Context& ctx, const VeloCliServer& s) {
  auto report = doctor::collect_report(ctx, {.Bridge = s.options().Bridge}).indented();
  if (!report) return ToolOutcome::Fail(report.error().Text());
  return ToolOutcome::Ok(std::move(*report));
}

}  // namespace

void AddGeneralTools(std::vector<Tool>& tools) {
  tools.push_back(Route<FileInfoInput>(
      "velo_file_info",
      "Get file metadata: size, type, extension, creation/modification dates. Works with any file format.",
      [](const base::Context&, const VeloCliServer&, const FileInfoInput& in) { return fileInfo(in); }));
  tools.push_back(Route<ImageExtractInput>(
      "velo_image_extract",
      "Extract text from an image file using OCR (optical character recognition). Supports png, jpg, bmp "
      "formats.",
      [](const base::Context& ctx, const VeloCliServer& s, const ImageExtractInput& in) {
        return s.run_doc([&](commands::CommandContext& c) {
          return commands::execute_with_retry(ctx, c, jsapi::RunnerUI, in.input,
                                              jsapi::image_extract_script(in.input), std::nullopt);
        });
      }));
  tools.push_back(Route<SpreadsheetInput>(
      "velo_spreadsheet",
      "[Legacy] Run raw JSAPI on spreadsheet. Prefer velo_sheet_* tools instead. Provide 'script' or "
      "'script_file'.",
      [](const base::Context& ctx, const VeloCliServer& s, SpreadsheetInput in) {
        return rawScript(ctx, s, in, jsapi::RunnerSheet, jsapi::wrap_sheet_headless);
      }));
  tools.push_back(
      Route<WriterInput>("velo_writer",
                         "[Legacy] Run raw JSAPI on document. Prefer velo_doc_* tools instead. Provide "
                         "'script' or 'script_file'.",
                         [](const base::Context& ctx, const VeloCliServer& s, WriterInput in) {
                           return rawScript(ctx, s, in, jsapi::RunnerDoc, jsapi::wrap_doc_headless);
                         }));
  tools.push_back(Route<PresentationInput>(
      "velo_presentation",
      "[Legacy] Run raw JSAPI on presentation. Prefer velo_ppt_* tools instead. Provide 'script' or "
      "'script_file'.",
      [](const base::Context& ctx, const VeloCliServer& s, PresentationInput in) {
        return rawScript(ctx, s, in, jsapi::RunnerPpt, jsapi::wrap_ppt_headless);
      }));
  tools.push_back(Route<SearchInput>(
      "velo_search",
      "Search for files on disk by name or content keyword. Returns matching file paths up to 'max' results.",
      [](const base::Context& ctx, const VeloCliServer& s, const SearchInput& in) {
        base::json::Writer args(Minimal);
        args.BeginArray()
            .String("--query")
            .String(in.query)
            .String("--max")
            .String(std::to_string(in.max))
            .EndArray();
        return s.execute_bridge(ctx, "everythingsearchcli", "", std::nullopt, args.str());
      }));
  tools.push_back(Route<BrowserInput>(
      "velo_browser",
      "Browser automation via Chrome DevTools Protocol (CDP). Commands include 'screenshot', 'navigate', "
      "'evaluate'. "
      "Requires a running browser with remote debugging.",
      [](const base::Context& ctx, const VeloCliServer& s, const BrowserInput& in) {
        const auto args = in.args ? std::optional<std::string>(SortedText(*in.args)) : std::nullopt;
        return s.execute_bridge(ctx, in.command, in.input, opt(in.output),
                                args ? std::optional<std::string_view>(*args) : std::nullopt);
      }));
  tools.push_back(Tool{"velo_status",
                       "Check Velo Office installation, engine connectivity, file version (> 12.1.0.27880), "
                       "and API authorization. "
                       "Same report as CLI doctor.",
                       EmptyObjectSchema(),
                       [](const base::Context& ctx, const VeloCliServer& s, CallArguments& args)
                           -> std::expected<ToolOutcome, std::string> {
                         args.Release();  // any arguments are ignored
                         return status(ctx, s);
                       }});
}

}  // namespace velocli::server::internal
