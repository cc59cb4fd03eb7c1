#include "adk/extagent/pptxtemplate/pptx_template.h"

#include <chrono>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/url.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace adk::extagent::common {

namespace {

constexpr int kMaxParallelDownloads = 3;

const auto pptxTemplatePrepareDuration =
    rer_over::pkg::metrics::api::RegisterLatency("quillo_agents_pptx_template_prepare_duration_seconds",
                                                 {"phase", "result"}, {0.5, 1, 2, 5, 10, 20, 30, 60, 120});

base::Duration since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - t);
}

std::string roundedMillis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d + std::chrono::microseconds(500));
  return base::FormatDuration(ms);
}

void observePhase(std::string_view phase, base::Duration d, bool failed) {
  pptxTemplatePrepareDuration->Collect(d, {std::string(phase), failed ? "failure" : "success"});
}

std::string pageTypesJSON(const std::vector<PptxTemplatePageType>& types) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& t : types) {
    w.BeginObject().Key("type").String(t.Type).Key("pages").BeginArray();
    for (int64_t p : t.Pages) w.Int(p);
    w.EndArray().EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace

namespace internal {

std::string pptxTemplateExtractCode(std::string_view sourceURL, std::string_view rawDir) {
  return base::Sprintf(
      "import io, urllib.request, zipfile\n"
      "zipfile.ZipFile(io.BytesIO(urllib.request.urlopen(%q, timeout=120).read())).extractall(%q)",
      sourceURL, rawDir);
}

}  // namespace internal

base::Error FetchPptxTemplate(const base::Context& ctx, PptxTemplateAssetsProvider* provider,
                              FileExecutor* fs, PythonCodeExecutor* python, const PptxTemplate& tmpl,
                              std::span<const PptxTemplateOptions> opts) {
  const PptxTemplateOptions opt = opts.empty() ? PptxTemplateOptions{} : opts.front();
  if (!tmpl.Valid()) return base::New("invalid pptx template identity");
  if (fs == nullptr) return base::New("host does not provide template workspace I/O");
  if (provider == nullptr) return base::New("host does not provide pptx template assets");

  const auto assetsStart = std::chrono::steady_clock::now();
  auto assets = provider->GetPptxTemplateAssets(ctx, tmpl.Source, tmpl.ThemeID);
  const base::Duration assetsCost = since(assetsStart);
  if (!assets) return base::Errorf("get pptx template assets: %w", assets.error());
  if (!*assets || (*assets)->SourceURL.empty()) return base::New("host returned empty pptx template assets");
  const PptxTemplateAssets& a = **assets;

  struct download {
    std::string url, path;
  };
  std::vector<download> downloads;
  if (!opt.ExtractOriginal) downloads.push_back({a.SourceURL, tmpl.SourcePath()});
  for (size_t i = 0; i < a.ScreenshotURLs.size(); ++i) {
    downloads.push_back({a.ScreenshotURLs[i], tmpl.ScreenshotPath(int(i) + 1)});
  }

  std::string extractCode;
  if (opt.ExtractOriginal) {
    if (python == nullptr) return base::New("host does not provide template Python execution");
    if (opt.Workspace.empty()) return base::New("workspace dir is empty");
    // The address goes into code that runs with full access, where urlopen would also read local
    // files: only web addresses are accepted, and they are quoted, never spliced.
    auto u = base::ParseURL(a.SourceURL);
    const std::string scheme = u ? base::ToLower(u->scheme) : "";
    if ((scheme != "http" && scheme != "https") || u->host.empty()) {
      return base::Errorf("extract source: source address is not an http(s) URL: %q", a.SourceURL);
    }
    extractCode =
        internal::pptxTemplateExtractCode(a.SourceURL, base::fs::Join({opt.Workspace, tmpl.RawDir()}));
  }

  base::Duration extractCost{0}, batchCost{0};
  std::vector<base::Duration> fileCosts(downloads.size(), base::Duration{0});
  // The extraction and the downloads run side by side; the first failure of either stops both.
  base::BoundedTaskGroup tasks(ctx);
  if (opt.ExtractOriginal) {
    tasks.Go([&](const base::Context& scope) -> base::Error {
      const auto start = std::chrono::steady_clock::now();
      auto r = Run<JupyterExecOp>(*python, scope, {.Code = extractCode});
      extractCost = since(start);
      if (!r) return base::Errorf("extract source: %w", r.error());
      if (!r->Err.empty()) return base::Errorf("extract source: %s", r->Err);
      return {};
    });
  }
  tasks.Go([&](const base::Context& scope) -> base::Error {
    const auto start = std::chrono::steady_clock::now();
    base::BoundedTaskGroup files(scope, kMaxParallelDownloads);
    for (size_t i = 0; i < downloads.size(); ++i) {
      files.Go([&, i](const base::Context& fileScope) -> base::Error {
        if (fileScope.Err()) return {};  // stopped by a failure reported already
        const auto one = std::chrono::steady_clock::now();
        auto r = Run<DownloadFileOp>(*fs, fileScope, {.URL = downloads[i].url, .Path = downloads[i].path});
        fileCosts[i] = since(one);
        if (!r) return base::Errorf("download %s: %w", downloads[i].url, r.error());
        if (!r->Err.empty()) return base::Errorf("download %s: %s", downloads[i].url, r->Err);
        return {};
      });
    }
    base::Error err = files.Wait();
    batchCost = since(start);
    return err;
  });
  base::Error err = tasks.Wait();
  base::Duration fileMax{0};
  for (auto d : fileCosts) fileMax = std::max(fileMax, d);
  rer_over::pkg::logs::Infof(
      "[pptx_template] fetch cost theme_id=%s assets=%s extract=%s files=%d files_cost=%s file_max=%s "
      "failed=%t",
      tmpl.ThemeID, roundedMillis(assetsCost), roundedMillis(extractCost), int(downloads.size()),
      roundedMillis(batchCost), roundedMillis(fileMax), bool(err));

  if (!err && !a.PageTypes.empty()) {
    auto w = Run<WriteFileOp>(
        *fs, ctx, {.Path = tmpl.PageTypesPath(), .Content = pageTypesJSON(a.PageTypes), .Mode = "write"});
    if (!w) {
      err = base::Errorf("write page types: %w", w.error());
    } else if (!w->Err.empty()) {
      err = base::Errorf("write page types: %s", w->Err);
    }
  }
  const bool failed = bool(err);
  observePhase("assets", assetsCost, failed);
  if (opt.ExtractOriginal) observePhase("extract", extractCost, failed);
  observePhase("shots", batchCost, failed);
  return err;
}

void PreparePptxTemplate(const base::Context& ctx, const EmitFunc& send, const IDFunc& id,
                         const std::string& parentID, PptxTemplateAssetsProvider* provider, FileExecutor* fs,
                         PythonCodeExecutor* python, const PptxTemplate& tmpl,
                         std::span<const PptxTemplateOptions> opts) {
  rer_over::ollmagent::agui::v3::Component c(id ? id() : std::string(), parentID,
                                             std::string(PptxTemplateComponentType));
  base::json::Writer start;
  start.BeginObject()
      .Key("theme_id")
      .String(tmpl.ThemeID)
      .Key("theme_name")
      .String(tmpl.ThemeName)
      .EndObject();
  if (send) send(c.Start(rer_over::ollmagent::agui::v3::RawJSON{start.Take()}));

  const auto began = std::chrono::steady_clock::now();
  const base::Error err = FetchPptxTemplate(ctx, provider, fs, python, tmpl, opts);
  observePhase("total", since(began), bool(err));
  std::string endErr;
  if (err) {
    rer_over::pkg::logs::WithError(err)->Warnf("[pptx_template] fetch failed source=%s theme_id=%s",
                                               tmpl.Source, tmpl.ThemeID);
    endErr = "pptx template unavailable";
  }
  base::json::Writer end;
  end.BeginObject().Key("err").String(endErr).EndObject();
  if (send) send(c.End(rer_over::ollmagent::agui::v3::RawJSON{end.Take()}));
}

}  // namespace adk::extagent::common
