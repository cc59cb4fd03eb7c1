// The image codec library (codec_library.h) on top of the platform's image library: built as a
// shared library that the codec opens on the first image. It links the image library and the
// standard library only.
#include "rer-over/pkg/imageutil/codec_library.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <string>

namespace rer_over::pkg::imageutil::internal {
namespace {

// One Lanczos pass covers at most this reduction; the library refuses much larger factors.
constexpr double kMaxReduceStep = 64.0;

// Returned for a decode the caller's check stopped; the caller answers with its own reason.
constexpr std::string_view kRefused = "refused by the size check";

// Img holds one reference to an image of the library.
class Img {
 public:
  Img() = default;
  explicit Img(VipsImage* adopted) : im_(adopted) {}
  Img(const Img&) = delete;
  Img& operator=(const Img&) = delete;
  Img(Img&& o) noexcept : im_(o.im_) { o.im_ = nullptr; }
  Img& operator=(Img&& o) noexcept {
    if (this != &o) {
      if (im_) g_object_unref(im_);
      im_ = o.im_;
      o.im_ = nullptr;
    }
    return *this;
  }
  ~Img() {
    if (im_) g_object_unref(im_);
  }

  VipsImage* get() const { return im_; }
  VipsImage* release() {
    VipsImage* im = im_;
    im_ = nullptr;
    return im;
  }
  int Width() const { return vips_image_get_width(im_); }
  int Height() const { return vips_image_get_height(im_); }

 private:
  VipsImage* im_ = nullptr;
};

using Result = std::expected<Img, std::string>;

VipsImage* vipsOf(const codecImage* img) {
  return reinterpret_cast<VipsImage*>(const_cast<codecImage*>(img));
}

// borrow makes a second reference to a caller's image.
Img borrow(const codecImage* img) {
  VipsImage* im = vipsOf(img);
  g_object_ref(im);
  return Img(im);
}

// libError takes the library's pending error text (and clears it).
std::string libError(std::string_view fallback) {
  char* raw = vips_error_buffer_copy();
  std::string text = raw ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ';');
  if (text.empty()) text = fallback;
  return text;
}

// hand gives a result to the caller: its image as `out`, or its error text.
std::string hand(Result r, codecImage** out) {
  if (!r) return std::move(r.error());
  *out = reinterpret_cast<codecImage*>(r->release());
  return {};
}

void discardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

template <class Op>
Result run(std::string_view what, Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) {
    if (out) g_object_unref(out);
    return std::unexpected(libError(what));
  }
  return Img(out);
}

// decodePixels runs a decoder to the end on the calling thread, strip by strip, into memory.
// Pulling through the library's thread pool instead can lose a decoder's failure on damaged
// data now and then and hand back a partly invented image.
Result decodePixels(const Img& in) {
  constexpr int kStrip = 128;
  Img out(vips_image_new_memory());
  if (vips_image_pipelinev(out.get(), VIPS_DEMAND_STYLE_THINSTRIP, in.get(), nullptr) != 0 ||
      vips_image_write_prepare(out.get()) != 0) {
    return std::unexpected(libError("cannot decode pixels"));
  }
  VipsRegion* region = vips_region_new(in.get());
  const int w = in.Width(), h = in.Height();
  for (int top = 0; top < h; top += kStrip) {
    VipsRect strip{0, top, w, std::min(kStrip, h - top)};
    bool ok = vips_region_prepare(region, &strip) == 0;
    for (int y = top; ok && y < top + strip.height; ++y) {
      ok = vips_image_write_line(out.get(), y, VIPS_REGION_ADDR(region, 0, y)) == 0;
    }
    if (!ok) {
      g_object_unref(region);
      return std::unexpected(libError("cannot decode pixels"));
    }
  }
  g_object_unref(region);
  return out;
}

Result materialise(const Img& img) {
  VipsImage* m = vips_image_copy_memory(img.get());
  if (!m) return std::unexpected(libError("cannot decode pixels"));
  return Img(m);
}

Result withInterpretation(const Img& img, VipsInterpretation interp) {
  return run("copy",
             [&](VipsImage** out) { return vips_copy(img.get(), out, "interpretation", interp, nullptr); });
}

// normalise brings a decoded image into 8- or 16-bit grey or RGB (with alpha when present), the
// forms both encoders take.
Result normalise(Img img) {
  const VipsInterpretation interp = vips_image_guess_interpretation(img.get());
  if (interp != VIPS_INTERPRETATION_B_W && interp != VIPS_INTERPRETATION_sRGB &&
      interp != VIPS_INTERPRETATION_GREY16 && interp != VIPS_INTERPRETATION_RGB16) {
    auto rgb = run("colourspace", [&](VipsImage** out) {
      return vips_colourspace(img.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!rgb) return rgb;
    img = std::move(*rgb);
  }
  const VipsBandFormat fmt = vips_image_get_format(img.get());
  if (fmt != VIPS_FORMAT_UCHAR && fmt != VIPS_FORMAT_USHORT) {
    auto cast =
        run("cast", [&](VipsImage** out) { return vips_cast(img.get(), out, VIPS_FORMAT_UCHAR, nullptr); });
    if (!cast) return cast;
    img = std::move(*cast);
  }
  return materialise(img);
}

// toRGBA makes a 4-band 8-bit sRGB image.
Result toRGBA(Img img) {
  if (vips_image_get_bands(img.get()) < 3) {
    auto rgb = run("colourspace", [&](VipsImage** out) {
      return vips_colourspace(img.get(), out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (!rgb) return rgb;
    img = std::move(*rgb);
  }
  if (vips_image_get_bands(img.get()) == 3) {
    auto a =
        run("bandjoin", [&](VipsImage** out) { return vips_bandjoin_const1(img.get(), out, 255, nullptr); });
    if (!a) return a;
    img = std::move(*a);
  }
  return run("cast", [&](VipsImage** out) { return vips_cast(img.get(), out, VIPS_FORMAT_UCHAR, nullptr); });
}

// exactSize trims or extends by edge pixels when the library's rounding missed the target.
Result exactSize(Img img, int width, int height) {
  if (img.Width() == width && img.Height() == height) return img;
  if (img.Width() >= width && img.Height() >= height) {
    return run("extract", [&](VipsImage** out) {
      return vips_extract_area(img.get(), out, 0, 0, width, height, nullptr);
    });
  }
  return run("embed", [&](VipsImage** out) {
    return vips_embed(img.get(), out, 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr);
  });
}

// eightBit casts 16-bit samples down to their top 8 bits, as grey or sRGB.
Result eightBit(Img cur) {
  if (vips_image_get_format(cur.get()) == VIPS_FORMAT_UCHAR) return cur;
  auto cast = run("cast", [&](VipsImage** out) {
    return vips_cast(cur.get(), out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
  });
  if (!cast) return cast;
  const int bands = vips_image_get_bands(cast->get());
  return withInterpretation(*cast, bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

std::string encoded(int rc, void* buf, size_t len, void** outBuf, size_t* outLen) {
  if (rc != 0) {
    g_free(buf);
    return libError("cannot encode");
  }
  *outBuf = buf;
  *outLen = len;
  return {};
}

// ---- the table's operations

std::string initLibrary() {
  if (VIPS_INIT("quillo") != 0) return libError("cannot start the image library");
  // Inputs are caller buffers viewed without copying: a cached operation keyed on a reused
  // address could answer with stale pixels, and cached results would pin memory.
  vips_cache_set_max(0);
  // Failures are returned as errors; the library's own warnings would only add noise.
  g_log_set_handler("VIPS",
                    static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                                G_LOG_LEVEL_DEBUG),
                    discardLog, nullptr);
  return {};
}

void release(codecImage* img) {
  if (img) g_object_unref(vipsOf(img));
}

int width(const codecImage* img) { return vips_image_get_width(vipsOf(img)); }
int height(const codecImage* img) { return vips_image_get_height(vipsOf(img)); }

std::string decode(std::string_view data, std::string_view format, const codecCheck& check,
                   codecImage** out) {
  // Loaders only read the buffer.
  void* buf = const_cast<char*>(data.data());
  const size_t len = data.size();
  auto loaded = run("load", [&](VipsImage** o) {
    // Sequential access streams the file once into the memory copy below; truncated data fails.
    if (format == "jpeg") {
      return vips_jpegload_buffer(buf, len, o, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "png") {
      return vips_pngload_buffer(buf, len, o, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                 VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "webp") {
      return vips_webpload_buffer(buf, len, o, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "tiff") {
      return vips_tiffload_buffer(buf, len, o, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "bmp") {
      return vips_magickload_buffer(buf, len, o, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    vips_error("imageutil", "no decoder for %s", std::string(format).c_str());
    return -1;
  });
  if (!loaded) return std::move(loaded.error());
  // The decoder's own header decides how much memory the pixels take; the caller holds it to its limit.
  if (!check(loaded->Width(), loaded->Height())) return std::string(kRefused);
  auto pixels = decodePixels(*loaded);
  if (!pixels) return std::move(pixels.error());
  return hand(normalise(std::move(*pixels)), out);
}

std::string decodeGIFCanvas(std::string_view data, const codecCheck& check, codecImage** out) {
  auto loaded = run("load", [&](VipsImage** o) {
    return vips_gifload_buffer(const_cast<char*>(data.data()), data.size(), o, "access",
                               VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  });
  if (!loaded) return std::move(loaded.error());
  // The decoder's canvas may have grown to hold frames reaching past the screen: a bound, too.
  if (!check(loaded->Width(), loaded->Height())) return std::string(kRefused);
  auto drawn = decodePixels(*loaded);
  if (!drawn) return std::move(drawn.error());
  return hand(toRGBA(std::move(*drawn)), out);
}

std::string composeGIF(const codecImage* canvasIn, int screenW, int screenH, const uint8_t bg[4], int left,
                       int top, int frameW, int frameH, codecImage** out) {
  // The decoder draws the first frame at its position on a transparent canvas; take the frame's
  // rectangle from it and lay it on the logical screen, which shows the background elsewhere.
  Img frameCanvas = borrow(canvasIn);
  std::array<double, 4> zero{0, 0, 0, 0};
  std::array<double, 4> fill{double(bg[0]), double(bg[1]), double(bg[2]), double(bg[3])};
  auto black =
      run("black", [&](VipsImage** o) { return vips_black(o, screenW, screenH, "bands", 4, nullptr); });
  if (!black) return std::move(black.error());
  auto canvas = run("linear", [&](VipsImage** o) {
    return vips_linear(black->get(), o, zero.data(), fill.data(), 4, "uchar", TRUE, nullptr);
  });
  if (!canvas) return std::move(canvas.error());
  auto srgb = withInterpretation(*canvas, VIPS_INTERPRETATION_sRGB);
  if (!srgb) return std::move(srgb.error());
  Img result = std::move(*srgb);

  const int x0 = std::min(left, screenW), y0 = std::min(top, screenH);
  const int x1 = std::min({left + frameW, screenW, frameCanvas.Width()});
  const int y1 = std::min({top + frameH, screenH, frameCanvas.Height()});
  if (x1 > x0 && y1 > y0) {
    auto frame = run("extract", [&](VipsImage** o) {
      return vips_extract_area(frameCanvas.get(), o, x0, y0, x1 - x0, y1 - y0, nullptr);
    });
    if (!frame) return std::move(frame.error());
    auto placed = run(
        "insert", [&](VipsImage** o) { return vips_insert(result.get(), frame->get(), o, x0, y0, nullptr); });
    if (!placed) return std::move(placed.error());
    result = std::move(*placed);
  }
  return hand(materialise(result), out);
}

std::string orient(const codecImage* in, int orientation, codecImage** out) {
  Img img = borrow(in);
  auto rot = [&](const Img& i, VipsAngle a) {
    return run("rot", [&](VipsImage** o) { return vips_rot(i.get(), o, a, nullptr); });
  };
  auto flip = [&](const Img& i, VipsDirection d) {
    return run("flip", [&](VipsImage** o) { return vips_flip(i.get(), o, d, nullptr); });
  };
  Result r = std::unexpected(std::string("orientation out of range"));
  switch (orientation) {
    case 2:
      r = flip(img, VIPS_DIRECTION_HORIZONTAL);
      break;
    case 3:
      r = rot(img, VIPS_ANGLE_D180);
      break;
    case 4:
      r = flip(img, VIPS_DIRECTION_VERTICAL);
      break;
    case 5:  // transpose: a quarter turn clockwise, then mirrored left-right
      r = rot(img, VIPS_ANGLE_D90);
      if (r) r = flip(*r, VIPS_DIRECTION_HORIZONTAL);
      break;
    case 6:
      r = rot(img, VIPS_ANGLE_D90);
      break;
    case 7:  // transverse: a quarter turn clockwise, then mirrored top-bottom
      r = rot(img, VIPS_ANGLE_D90);
      if (r) r = flip(*r, VIPS_DIRECTION_VERTICAL);
      break;
    case 8:
      r = rot(img, VIPS_ANGLE_D270);
      break;
    default:
      break;
  }
  if (!r) return std::move(r.error());
  return hand(materialise(*r), out);
}

std::string crop(const codecImage* in, int x0, int y0, int x1, int y1, codecImage** out) {
  return hand(
      run("extract",
          [&](VipsImage** o) { return vips_extract_area(vipsOf(in), o, x0, y0, x1 - x0, y1 - y0, nullptr); }),
      out);
}

std::string resample(const codecImage* in, int width, int height, codecImage** out) {
  VipsImage* img = vipsOf(in);
  const bool alpha = vips_image_hasalpha(img);
  const VipsBandFormat fmt = vips_image_get_format(img);
  const VipsInterpretation interp = vips_image_get_interpretation(img);
  const double maxAlpha = fmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  auto cur = run("copy", [&](VipsImage** o) { return vips_copy(img, o, nullptr); });
  if (!cur) return std::move(cur.error());
  // Filter premultiplied colours so that transparent pixels do not bleed into their neighbours.
  if (alpha) {
    cur = run("premultiply",
              [&](VipsImage** o) { return vips_premultiply(cur->get(), o, "max_alpha", maxAlpha, nullptr); });
    if (!cur) return std::move(cur.error());
  }
  for (;;) {
    const int w = cur->Width(), h = cur->Height();
    const double fx = double(w) / width, fy = double(h) / height;
    const bool last = fx <= kMaxReduceStep && fy <= kMaxReduceStep;
    const int sw = last ? width : std::max(width, int(std::ceil(w / kMaxReduceStep)));
    const int sh = last ? height : std::max(height, int(std::ceil(h / kMaxReduceStep)));
    cur = run("reduce", [&](VipsImage** o) {
      return vips_reduce(cur->get(), o, double(w) / sw, double(h) / sh, "kernel", VIPS_KERNEL_LANCZOS3,
                         nullptr);
    });
    if (!cur) return std::move(cur.error());
    cur = exactSize(std::move(*cur), sw, sh);
    if (!cur) return std::move(cur.error());
    if (last) break;
  }
  if (alpha) {
    cur = run("unpremultiply", [&](VipsImage** o) {
      return vips_unpremultiply(cur->get(), o, "max_alpha", maxAlpha, nullptr);
    });
    if (!cur) return std::move(cur.error());
    cur = run("cast", [&](VipsImage** o) { return vips_cast(cur->get(), o, fmt, nullptr); });
    if (!cur) return std::move(cur.error());
    cur = withInterpretation(*cur, interp);
    if (!cur) return std::move(cur.error());
  }
  return hand(materialise(*cur), out);
}

bool hasTransparency(const codecImage* in) {
  VipsImage* img = vipsOf(in);
  if (!vips_image_hasalpha(img)) return false;
  const int bands = vips_image_get_bands(img);
  VipsImage* alpha = nullptr;
  if (vips_extract_band(img, &alpha, bands - 1, nullptr) != 0) {
    vips_error_clear();
    return true;
  }
  Img a(alpha);
  double lowest = 0;
  if (vips_min(a.get(), &lowest, nullptr) != 0) {
    vips_error_clear();
    return true;
  }
  const double opaque = vips_image_get_format(img) == VIPS_FORMAT_USHORT ? 65535 : 255;
  return lowest < opaque;
}

std::string encodePNG(const codecImage* img, void** outBuf, size_t* outLen) {
  void* buf = nullptr;
  size_t len = 0;
  // Adaptive row filters, as most encoders do by default: noticeably smaller files.
  const int rc = vips_pngsave_buffer(vipsOf(img), &buf, &len, "compression", 6, "filter",
                                     VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr);
  return encoded(rc, buf, len, outBuf, outLen);
}

std::string encodeJPEG(const codecImage* img, int quality, void** outBuf, size_t* outLen) {
  auto cur = run("copy", [&](VipsImage** o) { return vips_copy(vipsOf(img), o, nullptr); });
  if (!cur) return std::move(cur.error());
  cur = eightBit(std::move(*cur));
  if (!cur) return std::move(cur.error());
  // JPEG has no alpha: transparent pixels come out black, as premultiplied colours would.
  if (vips_image_hasalpha(cur->get())) {
    cur = run("flatten", [&](VipsImage** o) { return vips_flatten(cur->get(), o, nullptr); });
    if (!cur) return std::move(cur.error());
  }
  void* buf = nullptr;
  size_t len = 0;
  // Stripped: the pixels are already upright, so a copied orientation tag would turn them again.
  const int rc = vips_jpegsave_buffer(cur->get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr);
  return encoded(rc, buf, len, outBuf, outLen);
}

void freeBuffer(void* buf) { g_free(buf); }

std::string toRGBA8(const codecImage* img, int* width, int* height, std::vector<uint8_t>* pix) {
  auto cur = run("copy", [&](VipsImage** o) { return vips_copy(vipsOf(img), o, nullptr); });
  if (!cur) return std::move(cur.error());
  cur = eightBit(std::move(*cur));
  if (!cur) return std::move(cur.error());
  cur = toRGBA(std::move(*cur));
  if (!cur) return std::move(cur.error());
  cur = materialise(*cur);
  if (!cur) return std::move(cur.error());
  const void* mem = vips_image_get_data(cur->get());
  const size_t len = VIPS_IMAGE_SIZEOF_IMAGE(cur->get());
  if (mem == nullptr || vips_image_get_bands(cur->get()) != 4) return libError("cannot read pixels");
  *width = cur->Width();
  *height = cur->Height();
  const auto* b = static_cast<const uint8_t*>(mem);
  pix->assign(b, b + len);
  return {};
}

std::string fromRGBA8(const uint8_t* pix, size_t len, int width, int height, codecImage** out) {
  VipsImage* m = vips_image_new_from_memory_copy(pix, len, width, height, 4, VIPS_FORMAT_UCHAR);
  if (!m) return libError("cannot make image");
  Img img(m);
  return hand(withInterpretation(img, VIPS_INTERPRETATION_sRGB), out);
}

const CodecLibrary kTable{
    .ABI = kCodecABI,
    .Init = initLibrary,
    .Release = release,
    .Width = width,
    .Height = height,
    .Decode = decode,
    .DecodeGIFCanvas = decodeGIFCanvas,
    .ComposeGIF = composeGIF,
    .Orient = orient,
    .Crop = crop,
    .Resample = resample,
    .HasTransparency = hasTransparency,
    .EncodePNG = encodePNG,
    .EncodeJPEG = encodeJPEG,
    .FreeBuffer = freeBuffer,
    .ToRGBA8 = toRGBA8,
    .FromRGBA8 = fromRGBA8,
};

}  // namespace
}  // namespace rer_over::pkg::imageutil::internal

extern "C" __attribute__((visibility("default"))) const rer_over::pkg::imageutil::internal::CodecLibrary*
QuilloImageCodec() {
  return &rer_over::pkg::imageutil::internal::kTable;
}
