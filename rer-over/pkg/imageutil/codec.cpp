#include "rer-over/pkg/imageutil/codec.h"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "base/fmt.h"
#include "rer-over/pkg/imageutil/gif.h"

namespace rer_over::pkg::imageutil {
namespace {

// One Lanczos pass covers at most this reduction; the library refuses much larger factors.
constexpr double kMaxReduceStep = 64.0;

// libError takes the library's pending error text (and clears it).
base::Error libError(std::string_view fallback) {
  char* raw = vips_error_buffer_copy();
  std::string text = raw ? raw : "";
  g_free(raw);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ';');
  if (text.empty()) text = fallback;
  return base::New(std::move(text));
}

void discardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

template <class Op>
base::Result<Image> run(std::string_view what, Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0) {
    if (out) g_object_unref(out);
    return std::unexpected(libError(what));
  }
  return Image(out);
}

// decodePixels runs a decoder to the end on the calling thread, strip by strip, into memory.
// Pulling through the library's thread pool instead can lose a decoder's failure on damaged
// data now and then and hand back a partly invented image.
base::Result<Image> decodePixels(const Image& in) {
  constexpr int kStrip = 128;
  Image out(vips_image_new_memory());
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

base::Result<Image> materialise(const Image& img) {
  VipsImage* m = vips_image_copy_memory(img.get());
  if (!m) return std::unexpected(libError("cannot decode pixels"));
  return Image(m);
}

base::Result<Image> withInterpretation(const Image& img, VipsInterpretation interp) {
  return run("copy",
             [&](VipsImage** out) { return vips_copy(img.get(), out, "interpretation", interp, nullptr); });
}

// normalise brings a decoded image into 8- or 16-bit grey or RGB (with alpha when present), the
// forms both encoders take.
base::Result<Image> normalise(Image img) {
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
base::Result<Image> toRGBA(Image img) {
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
base::Result<Image> exactSize(Image img, int width, int height) {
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

base::Result<Encoded> encoded(int rc, void* buf, size_t len) {
  if (rc != 0) {
    g_free(buf);
    return std::unexpected(libError("cannot encode"));
  }
  return Encoded{std::shared_ptr<const char>(static_cast<const char*>(buf),
                                             [](const char* p) { g_free(const_cast<char*>(p)); }),
                 len};
}

}  // namespace

Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    if (im_) g_object_unref(im_);
    im_ = o.im_;
    o.im_ = nullptr;
  }
  return *this;
}

Image::~Image() {
  if (im_) g_object_unref(im_);
}

int Image::Width() const { return vips_image_get_width(im_); }
int Image::Height() const { return vips_image_get_height(im_); }

base::Error initCodec() {
  static const base::Error err = [] {
    if (VIPS_INIT("quillo") != 0) {
      return base::Errorf("imageutil: init: %w", libError("cannot start the image library"));
    }
    // Inputs are caller buffers viewed without copying: a cached operation keyed on a reused
    // address could answer with stale pixels, and cached results would pin memory.
    vips_cache_set_max(0);
    // Failures are returned as errors; the library's own warnings would only add noise.
    g_log_set_handler("VIPS",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      discardLog, nullptr);
    return base::Error{};
  }();
  return err;
}

base::Result<Image> decodeImage(std::string_view data, std::string_view format, const SizeCheck& check) {
  if (auto err = initCodec()) return std::unexpected(err);
  // Loaders only read the buffer.
  void* buf = const_cast<char*>(data.data());
  const size_t len = data.size();
  auto loaded = run("load", [&](VipsImage** out) {
    // Sequential access streams the file once into the memory copy below; truncated data fails.
    if (format == "jpeg") {
      return vips_jpegload_buffer(buf, len, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "png") {
      return vips_pngload_buffer(buf, len, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                 VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "webp") {
      return vips_webpload_buffer(buf, len, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "tiff") {
      return vips_tiffload_buffer(buf, len, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                  VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    if (format == "bmp") {
      return vips_magickload_buffer(buf, len, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_TRUNCATED, nullptr);
    }
    vips_error("imageutil", "no decoder for %s", std::string(format).c_str());
    return -1;
  });
  if (!loaded) return loaded;
  // The decoder's own header decides how much memory the pixels take; hold it to the same limit.
  if (auto err = check(loaded->Width(), loaded->Height())) return std::unexpected(err);
  auto pixels = decodePixels(*loaded);
  if (!pixels) return pixels;
  return normalise(std::move(*pixels));
}

base::Result<Image> decodeGIFFirstFrame(std::string_view data, const SizeCheck& check) {
  if (auto err = initCodec()) return std::unexpected(err);
  const auto screen = gifLogicalScreen(data);
  if (!screen) return std::unexpected(base::New("gif: can't recognize format"));
  if (auto err = check(screen->Width, screen->Height)) return std::unexpected(err);
  auto loaded = run("load", [&](VipsImage** out) {
    return vips_gifload_buffer(const_cast<char*>(data.data()), data.size(), out, "access",
                               VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr);
  });
  if (!loaded) return loaded;
  // The decoder's canvas may have grown to hold frames reaching past the screen: a bound, too.
  if (auto err = check(loaded->Width(), loaded->Height())) return std::unexpected(err);
  auto drawn = decodePixels(*loaded);
  if (!drawn) return drawn;
  auto frameCanvas = toRGBA(std::move(*drawn));
  if (!frameCanvas) return frameCanvas;
  const auto bounds = gifFirstFrameBounds(data);
  if (!bounds) return std::unexpected(bounds.error());

  // The decoder draws the first frame at its position on a transparent canvas; take the frame's
  // rectangle from it and lay it on the logical screen, which shows the background elsewhere.
  const RGBA bg = gifBackgroundColor(*screen).value_or(RGBA{});
  std::array<double, 4> zero{0, 0, 0, 0};
  std::array<double, 4> fill{double(bg.R), double(bg.G), double(bg.B), double(bg.A)};
  auto black = run("black", [&](VipsImage** out) {
    return vips_black(out, screen->Width, screen->Height, "bands", 4, nullptr);
  });
  if (!black) return black;
  auto canvas = run("linear", [&](VipsImage** out) {
    return vips_linear(black->get(), out, zero.data(), fill.data(), 4, "uchar", TRUE, nullptr);
  });
  if (!canvas) return canvas;
  auto srgb = withInterpretation(*canvas, VIPS_INTERPRETATION_sRGB);
  if (!srgb) return srgb;
  Image result = std::move(*srgb);

  const int x0 = std::min(bounds->Left, screen->Width), y0 = std::min(bounds->Top, screen->Height);
  const int x1 = std::min({bounds->Left + bounds->Width, screen->Width, frameCanvas->Width()});
  const int y1 = std::min({bounds->Top + bounds->Height, screen->Height, frameCanvas->Height()});
  if (x1 > x0 && y1 > y0) {
    auto frame = run("extract", [&](VipsImage** out) {
      return vips_extract_area(frameCanvas->get(), out, x0, y0, x1 - x0, y1 - y0, nullptr);
    });
    if (!frame) return frame;
    auto placed = run("insert", [&](VipsImage** out) {
      return vips_insert(result.get(), frame->get(), out, x0, y0, nullptr);
    });
    if (!placed) return placed;
    result = std::move(*placed);
  }
  return materialise(result);
}

base::Result<Image> applyOrientation(Image img, int orientation) {
  auto rot = [&](const Image& in, VipsAngle a) {
    return run("rot", [&](VipsImage** out) { return vips_rot(in.get(), out, a, nullptr); });
  };
  auto flip = [&](const Image& in, VipsDirection d) {
    return run("flip", [&](VipsImage** out) { return vips_flip(in.get(), out, d, nullptr); });
  };
  base::Result<Image> r = std::unexpected(base::Error{});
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
      return img;
  }
  if (!r) return r;
  return materialise(*r);
}

base::Result<Image> cropImage(const Image& img, const Rect& r) {
  return run("extract", [&](VipsImage** out) {
    return vips_extract_area(img.get(), out, r.X0, r.Y0, r.X1 - r.X0, r.Y1 - r.Y0, nullptr);
  });
}

base::Result<Image> resampleImage(const Image& img, int width, int height) {
  const bool alpha = vips_image_hasalpha(img.get());
  const VipsBandFormat fmt = vips_image_get_format(img.get());
  const VipsInterpretation interp = vips_image_get_interpretation(img.get());
  const double maxAlpha = fmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  auto cur = run("copy", [&](VipsImage** out) { return vips_copy(img.get(), out, nullptr); });
  if (!cur) return cur;
  // Filter premultiplied colours so that transparent pixels do not bleed into their neighbours.
  if (alpha) {
    cur = run("premultiply", [&](VipsImage** out) {
      return vips_premultiply(cur->get(), out, "max_alpha", maxAlpha, nullptr);
    });
    if (!cur) return cur;
  }
  for (;;) {
    const int w = cur->Width(), h = cur->Height();
    const double fx = double(w) / width, fy = double(h) / height;
    const bool last = fx <= kMaxReduceStep && fy <= kMaxReduceStep;
    const int sw = last ? width : std::max(width, int(std::ceil(w / kMaxReduceStep)));
    const int sh = last ? height : std::max(height, int(std::ceil(h / kMaxReduceStep)));
    cur = run("reduce", [&](VipsImage** out) {
      return vips_reduce(cur->get(), out, double(w) / sw, double(h) / sh, "kernel", VIPS_KERNEL_LANCZOS3,
                         nullptr);
    });
    if (!cur) return cur;
    cur = exactSize(std::move(*cur), sw, sh);
    if (!cur) return cur;
    if (last) break;
  }
  if (alpha) {
    cur = run("unpremultiply", [&](VipsImage** out) {
      return vips_unpremultiply(cur->get(), out, "max_alpha", maxAlpha, nullptr);
    });
    if (!cur) return cur;
    cur = run("cast", [&](VipsImage** out) { return vips_cast(cur->get(), out, fmt, nullptr); });
    if (!cur) return cur;
    cur = withInterpretation(*cur, interp);
    if (!cur) return cur;
  }
  return materialise(*cur);
}

bool hasTransparency(const Image& img) {
  if (!vips_image_hasalpha(img.get())) return false;
  const int bands = vips_image_get_bands(img.get());
  VipsImage* alpha = nullptr;
  if (vips_extract_band(img.get(), &alpha, bands - 1, nullptr) != 0) {
    vips_error_clear();
    return true;
  }
  Image a(alpha);
  double lowest = 0;
  if (vips_min(a.get(), &lowest, nullptr) != 0) {
    vips_error_clear();
    return true;
  }
  const double opaque = vips_image_get_format(img.get()) == VIPS_FORMAT_USHORT ? 65535 : 255;
  return lowest < opaque;
}

base::Result<Encoded> encodePNG(const Image& img) {
  void* buf = nullptr;
  size_t len = 0;
  // Adaptive row filters, as most encoders do by default: noticeably smaller files.
  const int rc = vips_pngsave_buffer(img.get(), &buf, &len, "compression", 6, "filter",
                                     VIPS_FOREIGN_PNG_FILTER_ALL, "strip", TRUE, nullptr);
  return encoded(rc, buf, len);
}

base::Result<Encoded> encodeJPEG(const Image& img, int quality) {
  auto cur = run("copy", [&](VipsImage** out) { return vips_copy(img.get(), out, nullptr); });
  if (!cur) return std::unexpected(cur.error());
  if (vips_image_get_format(cur->get()) != VIPS_FORMAT_UCHAR) {
    cur = run("cast", [&](VipsImage** out) {
      return vips_cast(cur->get(), out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
    });
    if (!cur) return std::unexpected(cur.error());
    const int bands = vips_image_get_bands(cur->get());
    cur = withInterpretation(*cur, bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (!cur) return std::unexpected(cur.error());
  }
  // JPEG has no alpha: transparent pixels come out black, as premultiplied colours would.
  if (vips_image_hasalpha(cur->get())) {
    cur = run("flatten", [&](VipsImage** out) { return vips_flatten(cur->get(), out, nullptr); });
    if (!cur) return std::unexpected(cur.error());
  }
  void* buf = nullptr;
  size_t len = 0;
  // Stripped: the pixels are already upright, so a copied orientation tag would turn them again.
  const int rc = vips_jpegsave_buffer(cur->get(), &buf, &len, "Q", quality, "strip", TRUE, nullptr);
  return encoded(rc, buf, len);
}

base::Result<RGBA8> toRGBA8(const Image& img) {
  if (auto err = initCodec()) return std::unexpected(err);
  auto cur = run("copy", [&](VipsImage** out) { return vips_copy(img.get(), out, nullptr); });
  if (!cur) return std::unexpected(cur.error());
  if (vips_image_get_format(cur->get()) != VIPS_FORMAT_UCHAR) {
    cur = run("cast", [&](VipsImage** out) {
      return vips_cast(cur->get(), out, VIPS_FORMAT_UCHAR, "shift", TRUE, nullptr);
    });
    if (!cur) return std::unexpected(cur.error());
    const int bands = vips_image_get_bands(cur->get());
    cur = withInterpretation(*cur, bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    if (!cur) return std::unexpected(cur.error());
  }
  cur = toRGBA(std::move(*cur));
  if (!cur) return std::unexpected(cur.error());
  cur = materialise(*cur);
  if (!cur) return std::unexpected(cur.error());
  size_t len = 0;
  const void* mem = vips_image_get_data(cur->get());
  len = VIPS_IMAGE_SIZEOF_IMAGE(cur->get());
  if (mem == nullptr || vips_image_get_bands(cur->get()) != 4) {
    return std::unexpected(libError("cannot read pixels"));
  }
  RGBA8 px{cur->Width(), cur->Height(), {}};
  const auto* b = static_cast<const uint8_t*>(mem);
  px.Pix.assign(b, b + len);
  return px;
}

base::Result<Image> fromRGBA8(const RGBA8& px) {
  if (auto err = initCodec()) return std::unexpected(err);
  if (px.Width < 1 || px.Height < 1 || px.Pix.size() != size_t(px.Width) * size_t(px.Height) * 4) {
    return std::unexpected(base::Errorf("imageutil: invalid RGBA buffer %dx%d", px.Width, px.Height));
  }
  VipsImage* m = vips_image_new_from_memory_copy(px.Pix.data(), px.Pix.size(), px.Width, px.Height, 4,
                                                 VIPS_FORMAT_UCHAR);
  if (!m) return std::unexpected(libError("cannot make image"));
  Image img(m);
  return withInterpretation(img, VIPS_INTERPRETATION_sRGB);
}

}  // namespace rer_over::pkg::imageutil
