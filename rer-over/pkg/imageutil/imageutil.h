// Shrinking images before they are sent to a multimodal model: few enough pixels and bytes,
// in a format every model accepts.
//
// Two modes, chosen by the options:
//   - general (the default): images above a pixel budget are scaled down towards it and
//     re-encoded, PNG as PNG and everything else as JPEG with falling qualities;
//   - model delivery (WithModelDelivery): optionally cropped, long side at most 2000 pixels,
//     at most 5 MiB, JPEG orientation undone, the first frame of a GIF.
// The format and size are read from the file header before anything is decoded, so oversized
// images are refused cheaply.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::pkg::imageutil {

// Rect is a rectangle of pixels from (X0, Y0) inclusive to (X1, Y1) exclusive.
struct Rect {
  int X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  // "(x0,y0)-(x1,y1)"
  std::string String() const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct modelDeliveryConfig {
  std::optional<Rect> Crop;
};

// compressConfig holds the limits; every call starts from these defaults.
struct compressConfig {
  int64_t MaxPixels = 36'000'000;
  int64_t MinPixels = 786'432;
  int64_t MaxBytes = 10'485'760;
  int64_t SafePixelThreshold = 100'000'000;
  double MaxAspectRatio = 90.0;
  int InitQuality = 80;
  int MinQuality = 50;
  double QualityFactor = 0.9;
  double EarlyStopThreshold = 0.03;
  int MaxQualityAttempts = 10;
  std::optional<modelDeliveryConfig> ModelDelivery;
};

using Option = std::function<void(compressConfig&)>;

// WithMinPixels sets the pixel budget images are scaled towards.
Option WithMinPixels(int64_t n);
// WithModelDelivery selects model-delivery mode, cropping to crop when one is given.
Option WithModelDelivery(std::optional<Rect> crop);

struct CompressResult {
  // Data is the image to send. When the original is returned it views the caller's input, which
  // must then outlive the result; otherwise it views memory the result (and its copies) own.
  std::string_view Data;
  int64_t Size = 0;
  std::string Mime;  // "png", "jpeg", or the original's format when Data is the original
  int Width = 0;
  int Height = 0;
  int64_t OriginalSize = 0;
  int OriginalWidth = 0;
  int OriginalHeight = 0;
  std::string OriginalMime;
  std::optional<Rect> Crop;
  bool FirstFrame = false;
  bool OrientationFixed = false;

  std::shared_ptr<const void> Storage;  // keeps an encoded Data alive
};

// CropError reports a crop rectangle that does not lie inside the image.
class CropError : public base::ErrorValue {
 public:
  CropError(Rect crop, int original_width, int original_height)
      : Crop(crop), OriginalWidth(original_width), OriginalHeight(original_height) {}
  std::string Text() const override;
  std::string TypeName() const override { return "imageutil::CropError"; }

  Rect Crop;
  int OriginalWidth;
  int OriginalHeight;
};

// CompressImage shrinks an image given as the bytes of its file. The input is never modified.
base::Result<CompressResult> CompressImage(std::string_view data, std::span<const Option> opts);
base::Result<CompressResult> CompressImage(std::string_view data, std::initializer_list<Option> opts = {});

}  // namespace rer_over::pkg::imageutil
