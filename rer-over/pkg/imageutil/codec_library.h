// What the image codec library offers the codec (codec.h): the image library and everything it
// loads (X11, cairo, pango, HDF5, OpenEXR, a second HTTP stack: a hundred shared libraries) live in
// a shared library of our own that the codec opens on the first image, so that a process that
// never touches an image never maps them. Both sides are built together from this header; the
// library only needs the standard library, so it links nothing of the program twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rer_over::pkg::imageutil::internal {

// The library's image; one reference, given back with Release.
struct codecImage;

// codecCheck sees the size a decoder reports before the pixels are decoded; false stops the decode
// (the caller keeps its reason).
using codecCheck = std::function<bool(int width, int height)>;

// Raised whenever a signature below changes: a library of another build is refused.
inline constexpr int kCodecABI = 1;

// The symbol the library exports: `const CodecLibrary* QuilloImageCodec()`.
inline constexpr const char* kCodecEntry = "QuilloImageCodec";

// CodecLibrary is the library's table. A text result is empty on success and holds the library's
// error otherwise; `out` is set on success only. Semantics are those of the codec.h operation of
// the same name.
struct CodecLibrary {
  int ABI = 0;
  std::string (*Init)() = nullptr;
  void (*Release)(codecImage* img) = nullptr;
  int (*Width)(const codecImage* img) = nullptr;
  int (*Height)(const codecImage* img) = nullptr;
  // Decode runs the loader of format, the check, then the pixels into memory, normalised.
  std::string (*Decode)(std::string_view data, std::string_view format, const codecCheck& check,
                        codecImage** out) = nullptr;
  // DecodeGIFCanvas runs the GIF loader, the check, and gives the canvas the decoder drew the
  // first frame on, as 8-bit RGBA.
  std::string (*DecodeGIFCanvas)(std::string_view data, const codecCheck& check, codecImage** out) = nullptr;
  // ComposeGIF lays the frame's rectangle of canvas (left, top, width, height as the file gives
  // them) on a logical screen of screenW × screenH filled with bg (RGBA).
  std::string (*ComposeGIF)(const codecImage* canvas, int screenW, int screenH, const uint8_t bg[4], int left,
                            int top, int width, int height, codecImage** out) = nullptr;
  // Orient undoes an EXIF orientation of 2 to 8.
  std::string (*Orient)(const codecImage* img, int orientation, codecImage** out) = nullptr;
  std::string (*Crop)(const codecImage* img, int x0, int y0, int x1, int y1, codecImage** out) = nullptr;
  std::string (*Resample)(const codecImage* img, int width, int height, codecImage** out) = nullptr;
  bool (*HasTransparency)(const codecImage* img) = nullptr;
  // The encoders hand out a buffer that FreeBuffer gives back.
  std::string (*EncodePNG)(const codecImage* img, void** buf, size_t* len) = nullptr;
  std::string (*EncodeJPEG)(const codecImage* img, int quality, void** buf, size_t* len) = nullptr;
  void (*FreeBuffer)(void* buf) = nullptr;
  std::string (*ToRGBA8)(const codecImage* img, int* width, int* height, std::vector<uint8_t>* pix) = nullptr;
  std::string (*FromRGBA8)(const uint8_t* pix, size_t len, int width, int height, codecImage** out) = nullptr;
};

}  // namespace rer_over::pkg::imageutil::internal
