#include "rer-over/pkg/imageutil/imageutil.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/fmt.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "rer-over/pkg/imageutil/exif.h"
#include "rer-over/pkg/imageutil/header.h"

namespace rer_over::pkg::imageutil {
namespace {

// Model-delivery limits are fixed: the configuration's byte, pixel and quality settings do not apply.
constexpr int kDeliveryLongSide = 2000;
constexpr int64_t kDeliveryMaxBytes = 5'242'880;
constexpr int64_t kDeliveryMaxPixels = 100'000'000;
constexpr int kDeliveryQuality = 80;
constexpr double kDeliveryShrink = 0.8;
// Resampling that would remove less than this share of the pixels is not worth the blur.
constexpr double kMinResizeSaving = 0.05;

constexpr std::array<std::string_view, 6> kDeliveryFormats = {"png", "jpeg", "gif", "bmp", "webp", "tiff"};

struct Size {
  int W = 0, H = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

CompressResult newOriginalResult(std::string_view data, const ImageConfig& conf) {
  CompressResult r;
  r.Data = data;
  r.Size = static_cast<int64_t>(data.size());
  r.Mime = conf.Format;
  r.Width = conf.Width;
  r.Height = conf.Height;
  r.OriginalSize = r.Size;
  r.OriginalWidth = conf.Width;
  r.OriginalHeight = conf.Height;
  r.OriginalMime = conf.Format;
  return r;
}

void setEncoded(CompressResult& r, const Encoded& enc, std::string mime, Size size) {
  r.Data = enc.View();
  r.Size = static_cast<int64_t>(enc.Size);
  r.Mime = std::move(mime);
  r.Width = size.W;
  r.Height = size.H;
  r.Storage = enc.Bytes;
}

// ---- model delivery ----

base::Error tooLargeForDelivery(int w, int h) {
  // Compared by division so that the product is never formed.
  if (w > kDeliveryMaxPixels / h) {
    return base::Errorf("imageutil: image too large (%dx%d exceeds %d pixels)", w, h, kDeliveryMaxPixels);
  }
  return {};
}

struct Decoded {
  Image Img;
  bool OrientationFixed = false;
};

base::Result<Decoded> decodeForModelDelivery(std::string_view data, const std::string& format) {
  // The decoder's own header gets the same checks as ours; a refusal is returned as it is.
  base::Error refusal;
  const SizeCheck check = [&refusal](int w, int h) {
    refusal = (w < 1 || h < 1) ? base::Errorf("imageutil: invalid image size %dx%d", w, h)
                               : tooLargeForDelivery(w, h);
    return refusal;
  };
  if (format == "gif") {
    auto img = decodeGIFFirstFrame(data, check);
    if (!img)
      return std::unexpected(refusal ? refusal : base::Errorf("imageutil: decode gif: %w", img.error()));
    return Decoded{std::move(*img), false};
  }
  auto img = decodeImage(data, format, check);
  if (!img) return std::unexpected(refusal ? refusal : base::Errorf("imageutil: decode: %w", img.error()));
  const int orientation = format == "jpeg" ? jpegOrientationValue(data) : 0;
  if (orientation < 2 || orientation > 8) return Decoded{std::move(*img), false};
  auto upright = applyOrientation(std::move(*img), orientation);
  if (!upright) return std::unexpected(base::Errorf("imageutil: decode: %w", upright.error()));
  return Decoded{std::move(*upright), true};
}

base::Error validateCropRect(const Rect& r, int width, int height) {
  if (r.X0 < 0 || r.Y0 < 0 || r.X0 >= r.X1 || r.Y0 >= r.Y1 || r.X1 > width || r.Y1 > height) {
    return base::Error(std::make_shared<CropError>(r, width, height));
  }
  return {};
}

Size fitLongSide(Size s, int longSide) {
  if (s.W <= longSide && s.H <= longSide) return s;
  if (s.W >= s.H) return {longSide, std::max(1, int(int64_t{s.H} * longSide / s.W))};
  return {std::max(1, int(int64_t{s.W} * longSide / s.H)), longSide};
}

base::Result<CompressResult> compressForModelDelivery(std::string_view data, const ImageConfig& conf,
                                                      const modelDeliveryConfig& md) {
  if (std::find(kDeliveryFormats.begin(), kDeliveryFormats.end(), conf.Format) == kDeliveryFormats.end()) {
    return std::unexpected(base::Errorf("imageutil: unsupported format %q", conf.Format));
  }
  if (conf.Width < 1 || conf.Height < 1) {
    return std::unexpected(base::Errorf("imageutil: invalid image size %dx%d", conf.Width, conf.Height));
  }
  if (auto err = tooLargeForDelivery(conf.Width, conf.Height)) return std::unexpected(err);

  auto decoded = decodeForModelDelivery(data, conf.Format);
  if (!decoded) return std::unexpected(decoded.error());
  Image img = std::move(decoded->Img);

  CompressResult res;
  res.OriginalWidth = img.Width();
  res.OriginalHeight = img.Height();
  res.OriginalSize = static_cast<int64_t>(data.size());
  res.OriginalMime = conf.Format;
  res.FirstFrame = conf.Format == "gif";
  res.OrientationFixed = decoded->OrientationFixed;

  if (md.Crop) {
    if (auto err = validateCropRect(*md.Crop, img.Width(), img.Height())) return std::unexpected(err);
    auto cropped = cropImage(img, *md.Crop);
    if (!cropped) return std::unexpected(base::Errorf("imageutil: crop: %w", cropped.error()));
    img = std::move(*cropped);
    res.Crop = md.Crop;
  }

  const Size current{img.Width(), img.Height()};
  Size target = fitLongSide(current, kDeliveryLongSide);

  if (!md.Crop && conf.Format != "gif" && conf.Format != "tiff" && !res.OrientationFixed &&
      res.OriginalSize <= kDeliveryMaxBytes && target == current) {
    res.Data = data;
    res.Size = res.OriginalSize;
    res.Mime = conf.Format;
    res.Width = current.W;
    res.Height = current.H;
    return res;
  }

  const bool png = conf.Format == "png" || conf.Format == "gif" || hasTransparency(img);
  for (;;) {
    Image resized;
    const Image* src = &img;
    if (target != current) {
      auto r = resampleImage(img, target.W, target.H);
      if (!r) return std::unexpected(base::Errorf("imageutil: resample: %w", r.error()));
      resized = std::move(*r);
      src = &resized;
    }
    auto enc = png ? encodePNG(*src) : encodeJPEG(*src, kDeliveryQuality);
    if (!enc) return std::unexpected(base::Errorf("imageutil: encode: %w", enc.error()));
    if (static_cast<int64_t>(enc->Size) <= kDeliveryMaxBytes) {
      setEncoded(res, *enc, png ? "png" : "jpeg", target);
      return res;
    }
    if (target.W == 1 && target.H == 1) {
      return std::unexpected(base::Errorf("imageutil: cannot fit image into %d bytes", kDeliveryMaxBytes));
    }
    target = {std::max(1, int(target.W * kDeliveryShrink)), std::max(1, int(target.H * kDeliveryShrink))};
  }
}

// ---- general mode ----

base::Error validateOriginal(int64_t size, int64_t pixels, const compressConfig& cfg) {
  if (size > cfg.MaxBytes) return base::Errorf("original size %d exceeds limit", size);
  if (pixels > cfg.MaxPixels)
    return base::Errorf("original pixels %d exceeds limit %d", pixels, cfg.MaxPixels);
  return {};
}

Size calcResizeTarget(Size s, int64_t budget) {
  const double scale = std::sqrt(double(std::max<int64_t>(budget, 1)) / (double(s.W) * double(s.H)));
  return {std::max(1, int(s.W * scale)), std::max(1, int(s.H * scale))};
}

base::Result<Encoded> compressJPEG(const Image& img, const compressConfig& cfg) {
  auto cur = encodeJPEG(img, cfg.InitQuality);
  if (!cur) return std::unexpected(base::Errorf("imageutil: encode jpeg: %w", cur.error()));
  int q = cfg.InitQuality;
  for (int attempt = 0; attempt < cfg.MaxQualityAttempts; ++attempt) {
    q = std::max(cfg.MinQuality, int(q * cfg.QualityFactor));
    if (q == cfg.InitQuality) break;
    auto next = encodeJPEG(img, q);
    if (!next) break;
    if (cur->Size > 0 &&
        (double(cur->Size) - double(next->Size)) / double(cur->Size) < cfg.EarlyStopThreshold) {
      break;
    }
    cur = std::move(next);
    if (q <= cfg.MinQuality) break;
  }
  return cur;
}

base::Result<CompressResult> compress(std::string_view data, const ImageConfig& conf,
                                      const compressConfig& cfg) {
  // The decoder's own header gets the same threshold as ours; a refusal is returned as it is.
  base::Error refusal;
  const SizeCheck check = [&cfg, &refusal](int w, int h) {
    const int64_t pixels = int64_t{w} * h;
    if (pixels > cfg.SafePixelThreshold) {
      refusal = base::Errorf("imageutil: image too large (%dx%d = %d pixels, threshold %d)", w, h, pixels,
                             cfg.SafePixelThreshold);
    }
    return refusal;
  };
  auto decoded =
      conf.Format == "gif" ? decodeGIFFirstFrame(data, check) : decodeImage(data, conf.Format, check);
  if (!decoded) {
    return std::unexpected(refusal ? refusal : base::Errorf("imageutil: decode: %w", decoded.error()));
  }
  Image img = std::move(*decoded);
  if (const int o = conf.Format == "jpeg" ? jpegOrientationValue(data) : 0; o >= 2 && o <= 8) {
    auto upright = applyOrientation(std::move(img), o);
    if (!upright) return std::unexpected(base::Errorf("imageutil: decode: %w", upright.error()));
    img = std::move(*upright);
  }

  CompressResult res = newOriginalResult(data, conf);
  res.OriginalWidth = img.Width();
  res.OriginalHeight = img.Height();

  const Size decodedSize{img.Width(), img.Height()};
  const int64_t pixels = int64_t{decodedSize.W} * decodedSize.H;
  const int64_t budget = std::min(cfg.MaxPixels, cfg.MinPixels);
  Size target = decodedSize;
  if (pixels > budget) target = calcResizeTarget(decodedSize, budget);
  if (pixels > 0 && 1.0 - double(int64_t{target.W} * target.H) / double(pixels) >= kMinResizeSaving) {
    auto r = resampleImage(img, target.W, target.H);
    if (!r) return std::unexpected(base::Errorf("imageutil: resample: %w", r.error()));
    img = std::move(*r);
  } else {
    target = decodedSize;
  }

  const bool png = conf.Format == "png";
  base::Result<Encoded> enc = png ? encodePNG(img) : compressJPEG(img, cfg);
  if (!enc) {
    return std::unexpected(png ? base::Errorf("imageutil: encode png: %w", enc.error()) : enc.error());
  }
  if (static_cast<int64_t>(enc->Size) <= cfg.MaxBytes) {
    setEncoded(res, *enc, png ? "png" : "jpeg", target);
    return res;
  }
  const int64_t originalPixels = int64_t{conf.Width} * conf.Height;
  if (auto err = validateOriginal(res.OriginalSize, originalPixels, cfg)) {
    return std::unexpected(
        base::Errorf("imageutil: compressed image exceeds %d bytes: %w", cfg.MaxBytes, err));
  }
  return newOriginalResult(data, conf);
}

base::Result<CompressResult> compressGeneral(std::string_view data, const ImageConfig& conf,
                                             const compressConfig& cfg) {
  const int64_t pixels = int64_t{conf.Width} * conf.Height;
  const int longer = std::max(conf.Width, conf.Height), shorter = std::min(conf.Width, conf.Height);
  const bool elongated = shorter > 0 && double(longer) / double(shorter) > cfg.MaxAspectRatio;
  if (pixels < cfg.MinPixels || elongated) {
    if (auto err = validateOriginal(static_cast<int64_t>(data.size()), pixels, cfg)) {
      return std::unexpected(err);
    }
    return newOriginalResult(data, conf);
  }
  if (pixels > cfg.SafePixelThreshold) {
    return std::unexpected(base::Errorf("imageutil: image too large (%dx%d = %d pixels, threshold %d)",
                                        conf.Width, conf.Height, pixels, cfg.SafePixelThreshold));
  }
  return compress(data, conf, cfg);
}

}  // namespace

std::string Rect::String() const { return base::Sprintf("(%d,%d)-(%d,%d)", X0, Y0, X1, Y1); }

std::string CropError::Text() const {
  return base::Sprintf("imageutil: crop %v out of image bounds %dx%d", Crop, OriginalWidth, OriginalHeight);
}

Option WithMinPixels(int64_t n) {
  return [n](compressConfig& c) { c.MinPixels = n; };
}

Option WithModelDelivery(std::optional<Rect> crop) {
  return [crop](compressConfig& c) { c.ModelDelivery = modelDeliveryConfig{crop}; };
}

base::Result<CompressResult> CompressImage(std::string_view data, std::span<const Option> opts) {
  if (data.empty()) return std::unexpected(base::New("imageutil: empty input"));
  compressConfig cfg;
  for (const auto& opt : opts) {
    if (opt) opt(cfg);
  }
  auto conf = decodeConfig(data);
  if (!conf) return std::unexpected(base::Errorf("imageutil: decode config: %w", conf.error()));
  if (cfg.ModelDelivery) return compressForModelDelivery(data, *conf, *cfg.ModelDelivery);
  return compressGeneral(data, *conf, cfg);
}

base::Result<CompressResult> CompressImage(std::string_view data, std::initializer_list<Option> opts) {
  return CompressImage(data, std::span<const Option>(opts.begin(), opts.size()));
}

}  // namespace rer_over::pkg::imageutil
