// Loading the plain form's images: the crop argument and its checks, the raw read through the
// host, the model-delivery preparation with its source note, and the split into images, notes and
// failure lines. The images are handled one after another, so a call holds one raw file at a time.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "adk/extagent/hostops/files.h"
#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::media {

namespace {

namespace loadLogs = ::rer_over::pkg::logs;

constexpr int64_t kMaxCoordinate = std::numeric_limits<int32_t>::max();

std::string cropInvalid(std::string_view reason) { return prompt::ViewImageCropInvalidResp(reason); }

// rawImage is what a raw read gave: the file's bytes and the path the host reported, or the
// failure text.
struct rawImage {
  std::string Bytes;
  std::string Path;
  std::string Failure;
};

rawImage readRawImage(const ViewImageTool* tool, const base::Context& ctx, const std::string& ref) {
  if (!tool || !tool->Files) return {.Failure = "image context is not available"};
  auto got = common::Run<common::ReadFileOp>(*tool->Files, ctx, {.Path = ref, .Raw = true});
  if (!got) return {.Failure = got.error().Text()};
  if (!got->Err.empty()) return {.Failure = got->Err};
  if (!got->Raw) return {.Failure = prompt::ViewImageRawUnsupportedResp(ref)};
  if (got->IsTruncated) return {.Failure = prompt::ViewImageContentEmptyResp(ref)};
  auto bytes = rer_over::pkg::encrypt::StdDecode(base::TrimSpace(got->Content));
  if (!bytes || bytes->empty()) return {.Failure = prompt::ViewImageContentEmptyResp(ref)};
  std::string path(base::TrimSpace(got->Path));
  return {.Bytes = std::move(*bytes), .Path = path.empty() ? ref : std::move(path)};
}

std::string dataURI(std::string_view format, std::string_view bytes) {
  std::string out = "data:image/";
  out += format;
  out += ";base64,";
  out += rer_over::pkg::encrypt::StdEncode(bytes);
  return out;
}

std::string sourceNote(const std::string& path, const imageutil::CompressResult& r) {
  prompt::ViewImageSourceInfo info{.Path = path,
                                   .OriginalWidth = r.OriginalWidth,
                                   .OriginalHeight = r.OriginalHeight,
                                   .OriginalSize = r.OriginalSize,
                                   .Width = r.Width,
                                   .Height = r.Height,
                                   .Size = r.Size,
                                   .Mime = r.Mime,
                                   .FirstFrame = r.FirstFrame,
                                   .OrientationFixed = r.OrientationFixed};
  if (r.Crop)
    info.Crop = prompt::ViewImageCrop{
        .X = r.Crop->X0, .Y = r.Crop->Y0, .Width = r.Crop->X1 - r.Crop->X0, .Height = r.Crop->Y1 - r.Crop->Y0};
  return prompt::ViewImageSourceNote(info);
}

}  // namespace

quilloImageLoader::quilloImageLoader(const ViewImageTool* tool) : tool_(tool) {}

base::Result<std::vector<LoadedImage>> quilloImageLoader::Load(const base::Context& ctx,
                                                               const std::vector<std::string>& refs) {
  return LoadWithCrop(ctx, refs, std::nullopt);
}

std::vector<LoadedImage> quilloImageLoader::LoadWithCrop(const base::Context& ctx, const std::vector<std::string>& refs,
                                                         const std::optional<imageutil::Rect>& crop) const {
  auto log = loadLogs::WithContext(ctx);
  std::vector<LoadedImage> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    if (auto err = ctx.Err()) {
      out.push_back({.Ref = ref, .Err = err});
      break;
    }
    rawImage raw = readRawImage(tool_, ctx, ref);
    if (auto err = ctx.Err()) {
      out.push_back({.Ref = ref, .Err = err});
      break;
    }
    if (!raw.Failure.empty()) {
      log->Errorf("read image file from local failed: %s: %s", ref, raw.Failure);
      out.push_back({.Ref = ref, .Err = base::New(raw.Failure)});
      continue;
    }
    auto prepared = imageutil::CompressImage(raw.Bytes, {imageutil::WithModelDelivery(crop)});
    if (!prepared) {
      log->WithError(prepared.error())->Warnf("prepare image for model failed: %s", ref);
      out.push_back({.Ref = ref, .Err = base::New(internal::cropFailureReason(prepared.error()))});
      continue;
    }
    if (auto err = ctx.Err()) {
      out.push_back({.Ref = ref, .Err = err});
      break;
    }
    // The delivered bytes may be the raw ones: the data URI is made before they go.
    out.push_back({.Ref = ref, .Image = dataURI(prepared->Mime, prepared->Data), .Description = sourceNote(raw.Path, *prepared)});
  }
  return out;
}

namespace internal {

std::optional<int64_t> toIntStrict(const nlohmann::ordered_json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double f = value.get<double>();
    if (std::isnan(f) || f != std::trunc(f) || f < -2147483648.0 || f > 2147483647.0) return std::nullopt;
    return int64_t(f);
  }
  return std::nullopt;
}

std::pair<std::optional<std::vector<int64_t>>, std::string> parseCropArgument(const nlohmann::ordered_json& value,
                                                                              bool present) {
  if (!present) return {std::nullopt, ""};
  if (value.is_null()) return {std::nullopt, cropInvalid("crop 不能为 null，省略该参数表示读取整图")};
  if (!value.is_array()) return {std::nullopt, cropInvalid("crop 必须是整数数组")};
  if (value.size() != 4) return {std::nullopt, cropInvalid(base::Sprintf("需要 4 个整数，实际 %d 个", value.size()))};
  std::vector<int64_t> out;
  for (size_t i = 0; i < value.size(); ++i) {
    auto n = toIntStrict(value[i]);
    if (!n) return {std::nullopt, cropInvalid(base::Sprintf("第 %d 个元素必须是整数", i + 1))};
    out.push_back(*n);
  }
  return {std::move(out), ""};
}

std::pair<std::optional<imageutil::Rect>, std::string> prepareCrop(const std::vector<std::string>& refs,
                                                                   const std::optional<std::vector<int64_t>>& crop) {
  if (!crop) return {std::nullopt, ""};
  const auto& c = *crop;
  if (c.size() != 4) return {std::nullopt, cropInvalid(base::Sprintf("需要 4 个整数，实际 %d 个", c.size()))};
  if (refs.size() != 1) return {std::nullopt, cropInvalid("crop 只支持一张图片")};
  const int64_t x = c[0], y = c[1], w = c[2], h = c[3];
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return {std::nullopt, cropInvalid("x/y 必须 ≥0，width/height 必须 >0")};
  // Each part is at most the limit here, so the sums cannot overflow.
  if (x > kMaxCoordinate || y > kMaxCoordinate || w > kMaxCoordinate || h > kMaxCoordinate ||
      x + w > kMaxCoordinate || y + h > kMaxCoordinate)
    return {std::nullopt, cropInvalid("区域超出支持的坐标范围")};
  return {imageutil::Rect{.X0 = int(x), .Y0 = int(y), .X1 = int(x + w), .Y1 = int(y + h)}, ""};
}

base::Result<std::vector<LoadedImage>> loadWithCrop(const ViewImageTool& t, const base::Context& ctx,
                                                    const std::vector<std::string>& refs,
                                                    const std::optional<imageutil::Rect>& crop) {
  if (t.Loader) {
    if (const auto* builtin = t.Loader->Builtin()) return builtin->LoadWithCrop(ctx, refs, crop);
    if (crop) return std::unexpected(base::New("crop is only supported by the builtin image loader"));
    return t.Loader->Load(ctx, refs);
  }
  return quilloImageLoader(&t).LoadWithCrop(ctx, refs, crop);
}

std::string cropFailureReason(const base::Error& err) {
  if (const auto* c = base::As<imageutil::CropError>(err)) {
    return prompt::ViewImageCropOutOfBoundsResp(
        base::Sprintf("区域 %s 超出原图 %d×%d", c->Crop.String(), c->OriginalWidth, c->OriginalHeight));
  }
  return err.Text();
}

splitImages splitLoaded(const std::vector<LoadedImage>& loaded) {
  splitImages out;
  for (const auto& l : loaded) {
    if (l.Err) {
      out.Failures.push_back(base::Sprintf("%s: %s", l.Ref, l.Err.Text()));
    } else if (!l.Image.empty()) {
      out.Images.push_back(l.Image);
      out.Notes.push_back(l.Description);
    } else {
      out.Failures.push_back(base::Sprintf("%s: content empty", l.Ref));
    }
  }
  return out;
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::media
