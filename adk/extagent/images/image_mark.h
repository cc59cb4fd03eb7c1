// Marks on images the agent generates: the implicit AIGC label (XMP in a PNG iTXt chunk or a JPEG
// APP1 segment, written without decoding the image) and the visible "AI生成" badge in the
// bottom-right corner. Everything works on bytes in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rer-over/pkg/imageutil/codec.h"

namespace adk::extagent::common {

// The labelling identities written into every implicit mark: the organisation's registration code
// with the role digit 1 (producer) or 2 (propagator).
inline constexpr std::string_view AIGCContentProducer = "001000000000000000000000000";
inline constexpr std::string_view AIGCContentPropagator = "002000000000000000000000000";

struct MarkedImage {
  std::string Data;
  std::string Ext;  // "png" or "jpg"
};

// AddImplicitMarkBytesWithOptions labels a PNG (iTXt chunk after the header) or a JPEG (APP1
// segment after the APP0 segments) without touching the pixels; any other format is decoded and
// written as PNG, or as JPEG on white when flattenToJPEG.
base::Result<MarkedImage> AddImplicitMarkBytesWithOptions(std::string_view data, std::string_view fileID,
                                                          bool flattenToJPEG);
// AddImplicitMark labels a PNG file.
base::Result<std::string> AddImplicitMark(std::string_view png, std::string_view fileID);
// ImplicitMarkOutputExtForWithOptions is the extension AddImplicitMarkBytesWithOptions will produce.
std::string ImplicitMarkOutputExtForWithOptions(std::string_view data, bool flattenToJPEG);

// AddWaterMarkToImageWithOptions draws the badge; the result is PNG, or JPEG when flattenToJPEG and
// the source is not a PNG.
base::Result<MarkedImage> AddWaterMarkToImageWithOptions(std::string_view data, bool flattenToJPEG);
// AddWaterMarkAndImplicitMarkWithOptions applies both marks, the badge first.
base::Result<MarkedImage> AddWaterMarkAndImplicitMarkWithOptions(std::string_view data,
                                                                 std::string_view fileID, bool flattenToJPEG);
// FlattenImageToJPEG draws the image on opaque white and encodes it as JPEG at quality 95.
base::Result<std::string> FlattenImageToJPEG(const rer_over::pkg::imageutil::RGBA8& img);

namespace internal {

// watermarkMetrics are the badge's sizes for an image, in pixels.
struct watermarkMetrics {
  int FontSize = 0;
  int HPad = 0;
  int VPad = 0;
  int Radius = 0;
  int Margin = 0;
  int GlyphSize = 0;
  friend bool operator==(const watermarkMetrics&, const watermarkMetrics&) = default;
};
watermarkMetrics computeWatermarkMetrics(int width, int height);

// pickWatermarkDark reports whether the corner the badge covers is bright (brightness above 128),
// which calls for the dark badge.
bool pickWatermarkDark(const rer_over::pkg::imageutil::RGBA8& img, const watermarkMetrics& m);

// buildAIGCXmp is the XMP packet labelling fileID.
std::string buildAIGCXmp(std::string_view fileID);
// addXmpToJpeg inserts the packet as an APP1 segment.
base::Result<std::string> addXmpToJpeg(std::string_view jpeg, std::string_view xmp);

}  // namespace internal

}  // namespace adk::extagent::common
