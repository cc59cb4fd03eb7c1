// The program's image codec, on top of the platform's image library: decoding, encoding and the
// operations the shrinking needs. Other packages decode and encode through it too (the image marks
// of the agent kit); pixels leave it as plain 8-bit RGBA buffers (toRGBA8, fromRGBA8). The image
// library is not linked into the program: the codec opens a shared library of its own
// (codec_library.h) on the first image, so that starting a program costs nothing of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rer-over/pkg/imageutil/imageutil.h"

namespace rer_over::pkg::imageutil {

namespace internal {
struct codecImage;
}

// Image holds one reference to an image of the library.
class Image {
 public:
  Image() = default;
  explicit Image(internal::codecImage* adopted) : im_(adopted) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& o) noexcept : im_(o.im_) { o.im_ = nullptr; }
  Image& operator=(Image&& o) noexcept;
  ~Image();

  const internal::codecImage* get() const { return im_; }
  int Width() const;
  int Height() const;

 private:
  internal::codecImage* im_ = nullptr;
};

// Encoded is an encoded file whose bytes are shared by its copies.
struct Encoded {
  std::shared_ptr<const char> Bytes;
  size_t Size = 0;
  std::string_view View() const { return {Bytes.get(), Size}; }
};

// SizeCheck refuses an image by the size its decoder reports, before its pixels are decoded.
using SizeCheck = std::function<base::Error(int width, int height)>;

// initCodec opens the codec library and starts the image library once per process; later calls
// return the first outcome. Every operation that makes an image from nothing calls it.
base::Error initCodec();

// decodeImage decodes data of the given format ("png", "jpeg", "bmp", "webp", "tiff") into
// memory, without applying any orientation.
base::Result<Image> decodeImage(std::string_view data, std::string_view format, const SizeCheck& check);

// decodeGIFFirstFrame draws the first frame of a GIF at its own position on a canvas of the
// logical-screen size, filled with the screen's background colour where the frame does not reach.
base::Result<Image> decodeGIFFirstFrame(std::string_view data, const SizeCheck& check);

// applyOrientation undoes an EXIF orientation (2 to 8); other values return the image as it is.
base::Result<Image> applyOrientation(Image img, int orientation);

base::Result<Image> cropImage(const Image& img, const Rect& r);

// resampleImage scales to exactly width × height with the Lanczos filter (support 3).
base::Result<Image> resampleImage(const Image& img, int width, int height);

// hasTransparency reports whether the image has an alpha channel with a pixel that is not fully
// opaque. An image whose alpha cannot be read counts as transparent.
bool hasTransparency(const Image& img);

base::Result<Encoded> encodePNG(const Image& img);
base::Result<Encoded> encodeJPEG(const Image& img, int quality);

// RGBA8 is an image as 8-bit, non-premultiplied RGBA samples, rows top to bottom, 4 bytes a pixel.
struct RGBA8 {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pix;
};

// toRGBA8 gives the pixels of a decoded image in sRGB; grey gains colour, a missing alpha is opaque
// and 16-bit samples keep their top 8 bits.
base::Result<RGBA8> toRGBA8(const Image& img);
// fromRGBA8 makes an sRGB image with alpha of the pixels, ready for the encoders.
base::Result<Image> fromRGBA8(const RGBA8& px);

}  // namespace rer_over::pkg::imageutil
