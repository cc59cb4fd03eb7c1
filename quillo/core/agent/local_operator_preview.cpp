// The preview family of the local operator: a workspace file rendered to an image.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "adk/sandbox/preview/preview.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::agent {

namespace {

struct opPreview {
  std::string Format;
  std::optional<bool> FullPage;
  internal::FloatOnly DeviceScaleFactor;
  internal::LenientInt Quality, Width, Height, MaxHeight, MaxEdge;
  std::string URL, Path;
  static constexpr std::string_view kRecordName = "opPreview";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("format", s.Format);
    v("full_page", s.FullPage);
    v("device_scale_factor", s.DeviceScaleFactor);
    v("quality", s.Quality);
    v("width", s.Width);
    v("height", s.Height);
    v("max_height", s.MaxHeight);
    v("max_edge", s.MaxEdge);
    v("url", s.URL);
    v("path", s.Path);
  }
};

int64_t clampOption(const std::optional<int64_t>& v, int64_t def, int64_t lo, int64_t hi) {
  if (!v) return def;
  return std::clamp(*v, lo, hi);
}

// previewRequestOf reads a preview payload as leniently as the operator always has: a number of
// the wrong kind is left out.
adk::extagent::common::RenderFilePreviewParams previewRequestOf(const opPreview& m) {
  return {.Path = m.Path,
          .URL = m.URL,
          .Format = m.Format,
          .FullPage = m.FullPage,
          .DeviceScaleFactor = m.DeviceScaleFactor.Value,
          .Quality = m.Quality.Value,
          .Width = m.Width.Value,
          .Height = m.Height.Value,
          .MaxHeight = m.MaxHeight.Value,
          .MaxEdge = m.MaxEdge.Value};
}

}  // namespace

PreviewOptions PreviewOptionsFor(const adk::extagent::common::RenderFilePreviewParams& m) {
  PreviewOptions o;
  o.Format = base::EqualFold(m.Format, "jpeg") || base::EqualFold(m.Format, "jpg") ? "jpeg" : "png";
  o.ImageFormat = o.Format;
  o.FullPage = m.FullPage.value_or(true);
  o.DeviceScaleFactor = 1.0;
  if (m.DeviceScaleFactor) o.DeviceScaleFactor = std::max(1.0, std::min(3.0, *m.DeviceScaleFactor));
  o.Quality = clampOption(m.Quality, 85, 1, 100);
  o.ImageQuality = o.Quality;
  o.PageWidth = clampOption(m.Width, 1000, 320, 3840);
  o.PageHeight = clampOption(m.Height, 800, 200, 4000);
  o.MaxPageHeight = clampOption(m.MaxHeight, 12000, 1, 30000);
  o.ImageWidth = clampOption(m.Width, 400, 1, 4096);
  o.ImageHeight = clampOption(m.Height, 219, 1, 4096);
  o.ImageMaxEdge = clampOption(m.MaxEdge, 400, 1, 4096);
  return o;
}

PreviewOptions PreviewOptionsFor(const Json& payload) {
  return PreviewOptionsFor(previewRequestOf(internal::DocRecord<opPreview>(payload)));
}

template <>
base::Result<adk::extagent::common::RenderFilePreviewResult>
LocalOperator::typed<adk::extagent::common::RenderFilePreviewOp>(
    const base::Context& ctx, const adk::extagent::common::RenderFilePreviewParams& p) {
  return runTyped<adk::extagent::common::RenderFilePreviewResult>(
      ctx, adk::extagent::common::RenderFilePreviewOp::Kind,
      [&](base::Error& metricErr) { return renderFilePreview(ctx, p, metricErr); });
}

adk::extagent::common::RenderFilePreviewResult LocalOperator::renderFilePreview(
    const base::Context& ctx, const adk::extagent::common::RenderFilePreviewParams& p, base::Error& metricErr) {
  adk::extagent::common::RenderFilePreviewResult out;
  if (!base::TrimSpace(p.URL).empty()) {
    out.Err = "URL previews are not supported by this local operation";
    return out;
  }
  if (base::TrimSpace(p.Path).empty() || !fileOps_) {
    out.Err = "render_file_preview requires an available local path";
    return out;
  }
  StatResult st = fileOps_->StatDetailed(ctx, p.Path);
  if (!st.Err.empty()) {
    out.Err = std::move(st.Err);
    return out;
  }
  if (!st.Exists) {
    out.Err = "file does not exist";
    return out;
  }
  const std::shared_ptr<PreviewWorker>& worker = previewWorker_;
  auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
  // A Markdown or text page is read and made through the session's file operations, which open
  // with the sandbox's rights and in its view: the renderer, in the sandbox, sees the page in the
  // session's own /tmp (the host's temporary folder is no folder it sees), and the server reads
  // nothing the sandbox may not, nor what a link swapped in after the look-up leads to.
  std::unique_lock previewing(previewMu_, std::defer_lock);
  adk::sandbox::preview::PageIO pages;
  PreviewOptions options = PreviewOptionsFor(p);
  if (adk::sandbox::preview::IsMarkdownPath(st.Path) || adk::sandbox::preview::IsTextPath(st.Path)) {
    previewing.lock();
    if (previewPage_.empty()) previewPage_ = "/tmp/.quillo-preview-" + base::NewV4() + ".html";
    const std::string page = previewPage_;
    pages.Read = [this, &rctx](const std::string& path) -> base::Result<std::string> {
      FileReadResult read = fileOps_->ReadFileDetailed(rctx, path, std::nullopt, std::nullopt, true);
      if (!read.Err.empty()) return std::unexpected(base::New(read.Err));
      return rer_over::pkg::encrypt::StdDecode(read.Content);
    };
    pages.Write = [this, &rctx, page](const std::string& html) -> base::Result<std::string> {
      FileWriteResult w = fileOps_->WriteFileDetailed(rctx, page, html, "write");
      if (!w.Err.empty()) return std::unexpected(base::New(w.Err));
      return page;
    };
    // The page stays, emptied: the next preview writes it again.
    pages.Done = [this, &ctx](const std::string& at) {
      (void)fileOps_->WriteFileDetailed(ctx, at, "", "write");
    };
    options.Pages = &pages;
  }
  PageExecutor exec;
  if (worker) {
    exec = [worker](const base::Context& c, const std::string& program,
                    const std::map<std::string, std::string>& env) { return worker->Run(c, program, env); };
  }
  base::Result<RenderedPreview> r =
      renderer_ ? renderer_(rctx, exec, st.Path, options)
                : base::Result<RenderedPreview>(std::unexpected(base::New("渲染预览: Python 执行器不可用")));
  cancel();
  if (!r) {
    out.Err = r.error().Text();
    metricErr = r.error();
    return out;
  }
  out.Base64 = std::move(r->Base64);
  out.MimeType = std::move(r->MimeType);
  out.Bytes = r->Bytes;
  return out;
}

template <>
void LocalOperator::serve(op<adk::extagent::common::RenderFilePreviewOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const Json* doc = payload.Doc();
  if (!doc || !doc->is_object()) return f.resolveMap(Json{{"err", "render_file_preview requires a path"}});
  base::Error metricErr;
  auto r = renderFilePreview(ctx, previewRequestOf(internal::DocRecord<opPreview>(*doc)), metricErr);
  if (!r.Err.empty()) return f.resolveMap(Json{{"err", std::move(r.Err)}}, metricErr);
  f.resolveMap(Json{{"err", ""}, {"base64", std::move(r.Base64)}, {"mime_type", std::move(r.MimeType)}, {"bytes", r.Bytes}});
}

}  // namespace quillo::core::agent
