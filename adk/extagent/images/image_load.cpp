#include "adk/extagent/images/image_load.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::common {

const base::Error ErrUnrecognizedImageType = base::New("无法识别的图片类型");

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(30);

const std::map<std::string, std::string, std::less<>>& imageExtFormats() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {".png", "png"}, {".jpg", "jpeg"},  {".jpeg", "jpeg"}, {".gif", "gif"},
      {".bmp", "bmp"}, {".webp", "webp"}, {".ico", "ico"},   {".tiff", "tiff"},
  };
  return m;
}

// mimeFromContentType: "image/png; charset=x" gives "png"; anything not image/... gives nothing.
std::optional<std::string> mimeFromContentType(std::string_view contentType) {
  const std::string media = base::ToLower(contentType.substr(0, contentType.find(';')));
  const std::string_view t = base::TrimSpace(media);
  const size_t slash = t.find('/');
  if (slash == std::string_view::npos || t.substr(0, slash) != "image") return std::nullopt;
  return std::string(t.substr(slash + 1));
}

// parseDataURL reads "data:<media>;base64,<payload>"; nothing when the text is not such a URL.
std::optional<LoadedImage> parseDataURL(std::string_view text) {
  if (text.size() <= 4 || !text.starts_with("data:")) return std::nullopt;
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(5, comma - 5);
  if (header.find(";base64") == std::string_view::npos) return std::nullopt;
  const std::string_view payload = text.substr(comma + 1);
  auto data = rer_over::pkg::encrypt::StdDecode(payload);
  if (!data) data = rer_over::pkg::encrypt::RawStdDecode(payload);
  if (!data || data->empty()) return std::nullopt;
  const std::string_view media = header.substr(0, header.find(';'));
  const size_t slash = media.find('/');
  if (slash != std::string_view::npos && slash + 1 < media.size()) {
    return LoadedImage{std::move(*data), std::string(media.substr(slash + 1))};
  }
  auto sniffed = MimeFromBytes(*data);
  if (!sniffed) return std::nullopt;
  return LoadedImage{std::move(*data), std::move(*sniffed)};
}

struct downloaded {
  std::string Body;
  std::string ContentType;
};

base::Result<downloaded> downloadImageBytes(const base::Context& ctx, std::string_view url,
                                            const ImageLoadOptions& opts) {
  // The model picks the address: only web addresses are fetched, never files or other schemes.
  auto parsed = base::ParseURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  const std::string scheme = base::ToLower(parsed->scheme);
  if ((scheme != "http" && scheme != "https") || parsed->host.empty()) {
    return std::unexpected(base::Errorf("不支持的 url: %s", url));
  }
  const auto client = opts.Client ? opts.Client : rer_over::pkg::httpclient::SharedPublicOnlyClient();
  auto [reqCtx, cancel] = base::WithTimeout(ctx, kDownloadTimeout);
  auto req = rer_over::pkg::httpclient::NewRequest(reqCtx, "GET", url, "");
  if (!req) {
    cancel();
    return std::unexpected(req.error());
  }
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    cancel();
    return std::unexpected(resp.error());
  }
  downloaded out;
  base::Error err;
  if (resp->StatusCode != 200) {
    err = base::Errorf("HTTP %d", resp->StatusCode);
  } else {
    // Read one byte past the limit, never more: an oversized body is detected without keeping it.
    constexpr size_t kLimit = MaxDownloadImageBytes + 1;
    char buf[65536];
    while (out.Body.size() < kLimit) {
      const size_t want = std::min(sizeof buf, kLimit - out.Body.size());
      auto n = resp->Body->Read(std::span<char>(buf, want));
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF)) err = n.error();
        break;
      }
      out.Body.append(buf, *n);
    }
    if (!err && out.Body.size() == kLimit) err = base::Errorf("图片大小超过限制(%dMB)", 40);
  }
  (void)resp->Body->Close();  // the body has been read or is abandoned; a close failure changes nothing
  cancel();
  if (err) return std::unexpected(err);
  out.ContentType = resp->Headers.Get("Content-Type");
  return out;
}

}  // namespace

base::Result<std::string> MimeFromBytes(std::string_view d) {
  if (d.size() < 4) return std::unexpected(ErrUnrecognizedImageType);
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (at(0) == 0x89 && d.substr(1, 3) == "PNG") return "png";
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpeg";
  if (d.starts_with("GIF")) return "gif";
  if (d.starts_with("BM")) return "bmp";
  if (d.size() >= 12 && d.starts_with("RIFF") && d.substr(8, 4) == "WEBP") return "webp";
  if (d.substr(0, 4) == std::string_view("II*\0", 4) || d.substr(0, 4) == std::string_view("MM\0*", 4))
    return "tiff";
  if (d.substr(0, 4) == std::string_view("\0\0\1\0", 4)) return "ico";
  return std::unexpected(ErrUnrecognizedImageType);
}

bool IsAbsPath(std::string_view p) {
  if (p.empty()) return false;
  if (p.starts_with('/') || p.starts_with("\\\\")) return true;
  const bool letter = (p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z');
  return p.size() > 2 && letter && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

base::Result<LoadedImage> LoadImageBytes(const base::Context& ctx, std::string_view sourceType,
                                         std::string_view path, std::string_view url, FileExecutor* fs,
                                         std::string_view workDir, const ImageLoadOptions& opts) {
  std::string_view type = sourceType;
  if (type.empty()) type = url.empty() ? "path" : "url";
  if (type == "url") {
    if (url.empty()) return std::unexpected(base::New("type 为 url 时未提供 url"));
    auto got = downloadImageBytes(ctx, url, opts);
    if (!got) return std::unexpected(got.error());
    if (auto f = mimeFromContentType(got->ContentType))
      return LoadedImage{std::move(got->Body), std::move(*f)};
    auto sniffed = MimeFromBytes(got->Body);
    if (!sniffed) return std::unexpected(base::Errorf("%w: url=%s", sniffed.error(), url));
    return LoadedImage{std::move(got->Body), std::move(*sniffed)};
  }
  if (type != "path") return std::unexpected(base::Errorf("不支持的 type: %s", type));
  if (path.empty()) return std::unexpected(base::New("type 为 path 时未提供 path"));
  if (fs == nullptr) return std::unexpected(base::New("读取图片失败: no file system"));
  std::string full(path);
  if (!IsAbsPath(path) && !workDir.empty()) full = base::fs::Join({workDir, path});
  auto read = Run<ReadFileOp>(*fs, ctx, {.Path = full});
  if (!read) return std::unexpected(base::Errorf("读取图片失败: %w", read.error()));
  if (!read->Err.empty()) return std::unexpected(base::Errorf("读取图片失败: %s", read->Err));
  std::string& content = read->Content;
  if (content.empty()) return std::unexpected(base::New("图片内容为空"));
  const std::string_view trimmed = base::TrimSpace(content);
  if (auto d = parseDataURL(trimmed)) return std::move(*d);

  // The extension of the path as given: from the last dot after the last slash.
  std::optional<std::string> extFormat;
  const size_t lastSlash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (lastSlash == std::string_view::npos || dot > lastSlash)) {
    const auto& m = imageExtFormats();
    if (auto it = m.find(base::ToLower(path.substr(dot))); it != m.end()) extFormat = it->second;
  }
  std::string image;
  if (auto decoded = rer_over::pkg::encrypt::StdDecode(trimmed); decoded && !decoded->empty()) {
    image = std::move(*decoded);
  } else {
    image = std::move(content);
  }
  if (extFormat) return LoadedImage{std::move(image), std::move(*extFormat)};
  auto sniffed = MimeFromBytes(image);
  if (!sniffed) return std::unexpected(base::Errorf("%w: path=%s", sniffed.error(), path));
  return LoadedImage{std::move(image), std::move(*sniffed)};
}

base::Result<rer_over::pkg::imageutil::CompressResult> CompressViewImage(const base::Context& ctx,
                                                                         std::string_view data,
                                                                         int imageCount) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const auto began = std::chrono::steady_clock::now();
  auto r = rer_over::pkg::imageutil::CompressImage(
      data, {rer_over::pkg::imageutil::WithMinPixels(ModelImageMinPixels)});
  if (!r) return std::unexpected(r.error());
  if (auto err = ctx.Err()) return std::unexpected(err);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  rer_over::pkg::logs::Infof(
      "image compressed: %dx%d(%d bytes) -> %dx%d(%d bytes), mime=%s, count=%d, cost=%dms", r->OriginalWidth,
      r->OriginalHeight, r->OriginalSize, r->Width, r->Height, r->Size, r->Mime, imageCount, ms);
  return r;
}

base::Result<LoadedImage> LoadImageForModel(const base::Context& ctx, std::string_view sourceType,
                                            std::string_view path, std::string_view url, int imageCount,
                                            FileExecutor* fs, std::string_view workDir,
                                            const ImageLoadOptions& opts) {
  auto img = LoadImageBytes(ctx, sourceType, path, url, fs, workDir, opts);
  if (!img) return std::unexpected(img.error());
  if (!imageExtFormats().contains("." + img->Format)) {
    return std::unexpected(base::Errorf("不支持的图片类型: %s", img->Format));
  }
  auto c = CompressViewImage(ctx, img->Data, imageCount);
  if (!c) return std::unexpected(base::Errorf("图片压缩失败: %w", c.error()));
  return LoadedImage{std::string(c->Data), c->Mime};
}

base::Result<LoadedImage> LoadImageBase64WithCount(const base::Context& ctx, std::string_view sourceType,
                                                   std::string_view path, std::string_view url,
                                                   int imageCount, FileExecutor* fs, std::string_view workDir,
                                                   const ImageLoadOptions& opts) {
  auto img = LoadImageForModel(ctx, sourceType, path, url, imageCount, fs, workDir, opts);
  if (!img) return std::unexpected(img.error());
  return LoadedImage{rer_over::pkg::encrypt::StdEncode(img->Data), std::move(img->Format)};
}

}  // namespace adk::extagent::common
