#include "adk/sandbox/preview/preview.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>

#include "adk/sandbox/preview/embedded.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::sandbox::preview {

const base::Error ErrEmptyScreenshot = base::New("浏览器返回空截图");

namespace {

using namespace std::string_view_literals;

constexpr std::array imageExts = {".png"sv, ".jpg"sv, ".jpeg"sv, ".gif"sv, ".webp"sv,
                                  ".bmp"sv, ".tif"sv, ".tiff"sv, ".ico"sv};
constexpr std::array markdownExts = {".md"sv, ".mkd"sv, ".mdown"sv, ".markdown"sv};

template <size_t N>
bool hasExtension(std::string_view path, const std::array<std::string_view, N>& exts) {
  const std::string ext = base::ToLower(base::fs::Ext(path));
  return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

int64_t orDefault(int64_t v, int64_t def, int64_t lo, int64_t hi) { return v == 0 ? def : std::clamp(v, lo, hi); }

std::string requestFormat(std::string_view f) {
  return base::ToLower(base::TrimSpace(f)) == "jpeg" ? "jpeg" : "png";
}

// quoteCut is %q of text cut to its first 64 bytes and "..." when longer.
std::string quoteCut(std::string_view s) {
  if (s.size() <= 64) return base::Sprintf("%q", s);
  return base::Sprintf("%q", std::string(s.substr(0, 64)) + "...");
}

// shotOutputHint: " (executor output: <the last 400 characters>)" when the program printed anything.
std::string shotOutputHint(const Json& result) {
  const Json* out = base::json::FindMember(result, "output");
  if (!out || !out->is_string()) return "";
  std::string text(base::TrimSpace(out->get_ref<const std::string&>()));
  if (text.empty()) return "";
  if (base::utf8::RuneCount(text) > 400) {
    size_t at = text.size();
    for (int n = 0; n < 400; ++n) at -= base::utf8::DecodeLastRune(std::string_view(text).substr(0, at)).size;
    text = "..." + text.substr(at);
  }
  return " (executor output: " + text + ")";
}

// programLiteral writes text as one double-quoted Python string literal.
std::string programLiteral(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += base::Sprintf("\\x%02x", int(c));
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// runRequest hands one request to the executor and reads the image out of its answer.
base::Result<Shot> runRequest(const base::Context& ctx, const ExecutorFunc& exec, internal::shotRequest req) {
  if (!exec) return std::unexpected(base::New("渲染预览: Python 执行器不可用"));
  if (base::TrimSpace(req.Path).empty()) return std::unexpected(base::New("渲染预览: 文件路径为空"));
  auto encoded = internal::EncodeShotRequest(std::move(req));
  if (!encoded) return std::unexpected(base::Errorf("渲染预览: 编码入参失败: %w", encoded.error()));
  auto result = exec(ctx, PreviewProgram(), Env{{"QU_PREVIEW_ARGS", *encoded}});
  if (!result) return std::unexpected(base::Errorf("渲染预览: 执行失败: %w", result.error()));
  return internal::decodeShotResult(&*result);
}

}  // namespace

bool IsImagePath(std::string_view path) { return hasExtension(base::TrimSpace(path), imageExts); }
bool IsMarkdownPath(std::string_view path) { return hasExtension(path, markdownExts); }
bool IsTextPath(std::string_view path) { return base::ToLower(base::fs::Ext(path)) == ".txt"; }
bool IsHTMLPath(std::string_view path) {
  const std::string ext = base::ToLower(base::fs::Ext(path));
  return ext == ".htm" || ext == ".html";
}

const std::string& PreviewProgram() {
  static const std::string program = [] {
    const std::string_view source = internal::RendererSource();
    // The renderer is the server's own code run as a cell: the modules it loads (PIL) come from the
    // runtime, never from the working folder the cell's search path ends with.
    return "import sys as _qu_sys\n"
           "_qu_sys.path[:] = [_qu_p for _qu_p in _qu_sys.path if _qu_p]\n"
           "_qu_mod = _qu_sys.modules.get(\"qu_preview_renderer\")\n"
           "if _qu_mod is None:\n"
           "    import types as _qu_types\n"
           "    _qu_mod = _qu_types.ModuleType(\"qu_preview_renderer\")\n"
           "    _qu_mod.__file__ = \"<qu_preview_renderer>\"\n"
           "    exec(compile(" +
           programLiteral(source) +
           ", \"<qu_preview_renderer>\", \"exec\"), _qu_mod.__dict__)\n"
           "    _qu_sys.modules[\"qu_preview_renderer\"] = _qu_mod\n"
           "from __executor_display__ import capture_image as _qu_capture_image\n"
           "import os as _qu_os\n"
           "_qu_data, _qu_mime = _qu_mod.render(_qu_os.environ.get(\"QU_PREVIEW_ARGS\", \"\"))\n"
           "_qu_capture_image(_qu_data, _qu_mime)\n"
           "del _qu_mod, _qu_data, _qu_mime, _qu_capture_image\n";
  }();
  return program;
}

namespace internal {

ShotOptions CompleteShotOptions(ShotOptions o) {
  o.Width = orDefault(o.Width, 1000, 320, 3840);
  o.Height = orDefault(o.Height, 800, 200, 4000);
  o.DeviceScaleFactor = o.DeviceScaleFactor <= 0 ? 1 : std::min(o.DeviceScaleFactor, 3.0);
  o.Quality = orDefault(o.Quality, 85, 1, 100);
  o.MaxPageHeight = orDefault(o.MaxPageHeight, 12000, 1, 30000);
  return o;
}

ResizeOptions CompleteResizeOptions(ResizeOptions o) {
  o.Width = orDefault(o.Width, 400, 64, 4096);
  o.Height = orDefault(o.Height, 219, 64, 4096);
  o.MaxEdge = orDefault(o.MaxEdge, 400, 64, 4096);
  o.Quality = orDefault(o.Quality, 85, 1, 100);
  return o;
}

std::string_view RendererSource() {
  auto text = PythonSources().ReadFile("renderer.py");
  return text ? *text : std::string_view();  // the build carries it
}

}  // namespace internal
}  // namespace adk::sandbox::preview

template <>
struct base::record::RecordTraits<adk::sandbox::preview::internal::shotRequest> {
  static constexpr std::string_view Name = "shotRequest";
  static constexpr std::string_view TypeName = "preview.shotRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("width", s.Width);
    v("height", s.Height);
    v("device_scale_factor", s.DeviceScaleFactor);
    v("format", s.Format);
    v("quality", s.Quality);
    v("full_page", s.FullPage);
    v("ready_timeout_ms", s.ReadyTimeoutMS);
    v("max_page_height", s.MaxPageHeight);
    v("max_edge", s.MaxEdge, base::record::OmitEmpty);
  }
};

namespace adk::sandbox::preview {
namespace internal {

base::Result<std::string> EncodeShotRequest(shotRequest r) {
  if (r.Width <= 0) r.Width = 1000;
  if (r.Height <= 0) r.Height = 800;
  if (r.DeviceScaleFactor <= 0) r.DeviceScaleFactor = 1;
  r.Format = requestFormat(r.Format);
  if (r.Quality <= 0) r.Quality = 85;
  if (r.ReadyTimeoutMS <= 0) r.ReadyTimeoutMS = 20000;
  if (r.MaxPageHeight <= 0) r.MaxPageHeight = 12000;
  if (r.MaxEdge <= 0) r.MaxEdge = 400;
  return base::record::Marshal(r);
}

base::Result<Shot> parseImageDataURI(std::string_view uri) {
  std::string_view s = base::TrimSpace(uri);
  if (!s.starts_with("data:")) return std::unexpected(base::Errorf("渲染预览: 非法的图片数据 %s", quoteCut(s)));
  s.remove_prefix(5);
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos) return std::unexpected(base::New("渲染预览: 图片数据缺少分隔符"));
  const std::string meta = base::ToLower(s.substr(0, comma));
  if (!meta.ends_with(";base64")) return std::unexpected(base::Errorf("渲染预览: 不支持的图片编码 %s", quoteCut(meta)));
  Shot out;
  out.MimeType = meta.substr(0, meta.size() - 7);
  if (out.MimeType.empty()) out.MimeType = "image/png";
  auto data = rer_over::pkg::encrypt::StdDecode(s.substr(comma + 1));
  if (!data) return std::unexpected(base::Errorf("渲染预览: 解码截图失败: %w", data.error()));
  if (data->empty()) return std::unexpected(ErrEmptyScreenshot);
  out.Data = std::move(*data);
  return out;
}

base::Result<Shot> decodeShotResult(const Json* result) {
  if (!result || result->is_null()) return std::unexpected(base::New("渲染预览: 执行器无返回"));
  if (const Json* err = base::json::FindMember(*result, "err"); err && err->is_string()) {
    const std::string_view text = base::TrimSpace(err->get_ref<const std::string&>());
    if (!text.empty()) return std::unexpected(base::Errorf("渲染预览: %s%s", text, shotOutputHint(*result)));
  }
  if (const Json* images = base::json::FindMember(*result, "images"); images && images->is_array() && !images->empty()) {
    const Json& first = images->front();
    return parseImageDataURI(first.is_string() ? first.get_ref<const std::string&>() : std::string());
  }
  return std::unexpected(base::Errorf("%w%s", ErrEmptyScreenshot, shotOutputHint(*result)));
}

}  // namespace internal

base::Result<Shot> Resize(const base::Context& ctx, const ExecutorFunc& exec, const std::string& path,
                          const ResizeOptions& opts) {
  return runRequest(ctx, exec,
                    {.Path = std::string(base::TrimSpace(path)),
                     .Width = opts.Width,
                     .Height = opts.Height,
                     .Format = opts.Format,
                     .Quality = opts.Quality,
                     .MaxEdge = opts.MaxEdge});
}

base::Result<Shot> Screenshot(const base::Context& ctx, const ExecutorFunc& exec, const std::string& path,
                              const ShotOptions& opts) {
  return runRequest(ctx, exec,
                    {.Path = path,
                     .Width = opts.Width,
                     .Height = opts.Height,
                     .DeviceScaleFactor = opts.DeviceScaleFactor,
                     .Format = opts.Format,
                     .Quality = opts.Quality,
                     .FullPage = opts.FullPage,
                     .ReadyTimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(opts.ReadyTimeout).count(),
                     .MaxPageHeight = opts.MaxPageHeight,
                     .MaxEdge = opts.MaxEdge});
}

base::Result<Image> Render(const base::Context& ctx, const ExecutorFunc& exec, const std::string& path,
                           const ShotOptions& shot, const ResizeOptions& resize, const PageIO* pages) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string p(base::TrimSpace(path));
  if (p.empty() || p.find("://") != std::string::npos) {
    return std::unexpected(base::New("preview requires a local file path"));
  }
  // A page made through pages reads its file there, and its size is known once read.
  if (!pages || !(IsMarkdownPath(p) || IsTextPath(p))) {
    auto st = base::fs::Stat(p);
    if (!st) return std::unexpected(st.error());
    if (st->IsDir() || st->size > MaxSourceBytes) {
      return std::unexpected(base::New("preview requires a file no larger than 10 MiB"));
    }
  }

  base::Result<Shot> got = std::unexpected(base::Error());
  if (IsImagePath(p)) {
    auto [rctx, cancel] = base::WithTimeout(ctx, ImageTimeLimit);
    got = Resize(rctx, exec, p, internal::CompleteResizeOptions(resize));
    cancel();
  } else {
    std::string page = p;
    std::string tempDir;
    struct remover {
      const std::string& dir;
      ~remover() {
        if (!dir.empty()) (void)base::fs::RemoveAll(dir);  // best effort: a page of one render
      }
    } removeAtEnd{tempDir};
    std::string made;  // the page made through pages
    struct done {
      const PageIO* pages;
      const std::string& page;
      ~done() {
        if (!page.empty()) pages->Done(page);
      }
    } doneAtEnd{pages, made};
    if (pages && (IsMarkdownPath(p) || IsTextPath(p))) {
      auto data = pages->Read(p);
      if (!data) return std::unexpected(data.error());
      if (int64_t(data->size()) > MaxSourceBytes)
        return std::unexpected(base::New("preview requires a file no larger than 10 MiB"));
      // A text page shows its first MaxTextBytes; one byte more tells that the file was cut.
      if (IsTextPath(p) && int64_t(data->size()) > MaxTextBytes + 1) data->resize(size_t(MaxTextBytes) + 1);
      auto html = IsMarkdownPath(p) ? RenderMarkdownToHTML(*data, p) : RenderTextToHTML(*data);
      if (!html) return std::unexpected(html.error());
      auto written = pages->Write(*html);
      if (!written) return std::unexpected(written.error());
      made = page = *written;
    } else if (IsMarkdownPath(p) || IsTextPath(p)) {
      auto dir = base::fs::MakeTempDir("qu-preview-");
      if (!dir) return std::unexpected(dir.error());
      tempDir = *dir;
      page = base::fs::Join({tempDir, "preview.html"});
      if (auto err = IsMarkdownPath(p) ? WriteMarkdownAsHTML(p, page) : WriteTextAsHTML(p, page)) {
        return std::unexpected(err);
      }
    } else if (!IsHTMLPath(p)) {
      return std::unexpected(base::Errorf("unsupported preview file: %s", base::fs::Ext(p)));
    }
    auto [rctx, cancel] = base::WithTimeout(ctx, DocumentTimeLimit);
    got = Screenshot(rctx, exec, page, internal::CompleteShotOptions(shot));
    cancel();
  }
  if (!got) return std::unexpected(got.error());
  if (int64_t(got->Data.size()) > MaxImageBytes) return std::unexpected(base::New("preview exceeds 8 MiB"));
  return Image{.Base64 = rer_over::pkg::encrypt::StdEncode(got->Data),
               .MimeType = std::move(got->MimeType),
               .Bytes = int64_t(got->Data.size())};
}

}  // namespace adk::sandbox::preview
