#include "rer-over/pkg/imageutil/codec.h"

#include <atomic>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/shared_library.h"
#include "rer-over/pkg/imageutil/codec_library.h"
#include "rer-over/pkg/imageutil/gif.h"

// The build names the library's file; the fallback keeps a bare compile working.
#ifndef QUILLO_IMAGE_CODEC_LIBRARY
#define QUILLO_IMAGE_CODEC_LIBRARY "libquillo_imagecodec.so"
#endif

namespace rer_over::pkg::imageutil {
namespace {

using internal::codecImage;
using internal::CodecLibrary;

// openLibrary opens the codec library of this build. It is never closed: images and encoded
// buffers of it may live until the process ends.
base::Result<const CodecLibrary*> openLibrary() {
  return base::OpenTable<CodecLibrary>("image codec library", QUILLO_IMAGE_CODEC_LIBRARY, internal::kCodecEntry,
                                       internal::kCodecABI);
}

// The opened and started library. Set once by initCodec, which every maker of an image calls
// first, so an Image, or an Encoded buffer, always finds it.
std::atomic<const CodecLibrary*> started{nullptr};

const CodecLibrary& library() { return *started.load(std::memory_order_acquire); }

// refusal runs the caller's size check for the library and keeps its reason.
struct refusal {
  const SizeCheck& check;
  base::Error reason;
  internal::codecCheck Check() {
    return [this](int w, int h) {
      reason = check(w, h);
      return !reason;
    };
  }
};

// image takes a made image; the call that makes it runs first, as a statement of its own, since
// the order in which a call's arguments are evaluated is unspecified.
base::Result<Image> image(const std::string& text, codecImage* out) {
  if (!text.empty()) return std::unexpected(base::New(text));
  return Image(out);
}

base::Result<Encoded> encoded(const std::string& text, void* buf, size_t len) {
  if (!text.empty()) return std::unexpected(base::New(text));
  auto release = library().FreeBuffer;
  return Encoded{std::shared_ptr<const char>(static_cast<const char*>(buf),
                                             [release](const char* p) { release(const_cast<char*>(p)); }),
                 len};
}

}  // namespace

Image& Image::operator=(Image&& o) noexcept {
  if (this != &o) {
    if (im_) library().Release(im_);
    im_ = o.im_;
    o.im_ = nullptr;
  }
  return *this;
}

Image::~Image() {
  if (im_) library().Release(im_);
}

int Image::Width() const { return library().Width(im_); }
int Image::Height() const { return library().Height(im_); }

base::Error initCodec() {
  static const base::Error err = []() -> base::Error {
    auto lib = openLibrary();
    if (!lib) return base::Errorf("imageutil: init: %w", lib.error());
    if (auto text = (*lib)->Init(); !text.empty())
      return base::Errorf("imageutil: init: %w", base::New(text));
    started.store(*lib, std::memory_order_release);
    return base::Error{};
  }();
  return err;
}

base::Result<Image> decodeImage(std::string_view data, std::string_view format, const SizeCheck& check) {
  if (auto err = initCodec()) return std::unexpected(err);
  refusal r{check, {}};
  codecImage* out = nullptr;
  const std::string text = library().Decode(data, format, r.Check(), &out);
  if (r.reason) return std::unexpected(r.reason);
  return image(text, out);
}

base::Result<Image> decodeGIFFirstFrame(std::string_view data, const SizeCheck& check) {
  if (auto err = initCodec()) return std::unexpected(err);
  const auto screen = gifLogicalScreen(data);
  if (!screen) return std::unexpected(base::New("gif: can't recognize format"));
  if (auto err = check(screen->Width, screen->Height)) return std::unexpected(err);
  refusal r{check, {}};
  codecImage* drawn = nullptr;
  const std::string decoded = library().DecodeGIFCanvas(data, r.Check(), &drawn);
  if (r.reason) return std::unexpected(r.reason);
  auto canvas = image(decoded, drawn);
  if (!canvas) return canvas;
  const auto bounds = gifFirstFrameBounds(data);
  if (!bounds) return std::unexpected(bounds.error());
  const RGBA bg = gifBackgroundColor(*screen).value_or(RGBA{});
  const uint8_t fill[4] = {bg.R, bg.G, bg.B, bg.A};
  codecImage* out = nullptr;
  const std::string text =
      library().ComposeGIF(canvas->get(), screen->Width, screen->Height, fill, bounds->Left, bounds->Top,
                           bounds->Width, bounds->Height, &out);
  return image(text, out);
}

base::Result<Image> applyOrientation(Image img, int orientation) {
  if (orientation < 2 || orientation > 8) return img;
  codecImage* out = nullptr;
  const std::string text = library().Orient(img.get(), orientation, &out);
  return image(text, out);
}

base::Result<Image> cropImage(const Image& img, const Rect& r) {
  codecImage* out = nullptr;
  const std::string text = library().Crop(img.get(), r.X0, r.Y0, r.X1, r.Y1, &out);
  return image(text, out);
}

base::Result<Image> resampleImage(const Image& img, int width, int height) {
  codecImage* out = nullptr;
  const std::string text = library().Resample(img.get(), width, height, &out);
  return image(text, out);
}

bool hasTransparency(const Image& img) { return library().HasTransparency(img.get()); }

base::Result<Encoded> encodePNG(const Image& img) {
  void* buf = nullptr;
  size_t len = 0;
  const std::string text = library().EncodePNG(img.get(), &buf, &len);
  return encoded(text, buf, len);
}

base::Result<Encoded> encodeJPEG(const Image& img, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  const std::string text = library().EncodeJPEG(img.get(), quality, &buf, &len);
  return encoded(text, buf, len);
}

base::Result<RGBA8> toRGBA8(const Image& img) {
  if (auto err = initCodec()) return std::unexpected(err);
  RGBA8 px;
  const std::string text = library().ToRGBA8(img.get(), &px.Width, &px.Height, &px.Pix);
  if (!text.empty()) return std::unexpected(base::New(text));
  return px;
}

base::Result<Image> fromRGBA8(const RGBA8& px) {
  if (auto err = initCodec()) return std::unexpected(err);
  if (px.Width < 1 || px.Height < 1 || px.Pix.size() != size_t(px.Width) * size_t(px.Height) * 4) {
    return std::unexpected(base::Errorf("imageutil: invalid RGBA buffer %dx%d", px.Width, px.Height));
  }
  codecImage* out = nullptr;
  const std::string text = library().FromRGBA8(px.Pix.data(), px.Pix.size(), px.Width, px.Height, &out);
  return image(text, out);
}

}  // namespace rer_over::pkg::imageutil
