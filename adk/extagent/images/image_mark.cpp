#include "adk/extagent/images/image_mark.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "adk/sandbox/errs/errs.h"
#include "base/embed.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/shared_library.h"
#include "base/utf8.h"
#include "rer-over/pkg/imageutil/header.h"

namespace adk::extagent::common {

namespace internal {
// The fonts folder, embedded by the build.
const base::embed::Tree& Fonts();
}  // namespace internal

namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kXMPKeyword = "XML:com.adobe.xmp";
constexpr std::string_view kXMPJPEGNamespace("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kRDFNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kTC260Namespace = "http://www.tc260.org.cn/ns/AIGC/1.0/";
constexpr std::string_view kWatermarkText = "AI生成";
constexpr int kPunchThreshold = 200;
constexpr uint32_t kBlendAlpha = 115;
constexpr int64_t kMaxDecodePixels = 100'000'000;

void xmlEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto d = base::utf8::DecodeRune(s.substr(i));
    const std::string_view raw = s.substr(i, d.size);
    i += d.size;
    switch (d.rune) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (d.rune == base::utf8::RuneError && d.size == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out += raw;
        }
    }
  }
}

std::string aigcMetadataJSON(std::string_view fileID) {
  base::json::Writer w;
  w.BeginObject()
      .Key("Label")
      .String("1")
      .Key("ContentProducer")
      .String(AIGCContentProducer)
      .Key("ProduceID")
      .String(fileID)
      .Key("ReservedCode1")
      .String("")
      .Key("ContentPropagator")
      .String(AIGCContentPropagator)
      .Key("PropagateID")
      .String(fileID)
      .Key("ReservedCode2")
      .String("")
      .EndObject();
  return w.Take();
}

void putU32(std::string& out, uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

uint32_t getU32(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

std::string itxtChunk(std::string_view xmp) {
  std::string data(kXMPKeyword);
  data.append(5, '\0');  // keyword end, uncompressed, method 0, empty language, empty translation
  data += xmp;
  std::string chunk;
  putU32(chunk, uint32_t(data.size()));
  std::string typed = "iTXt" + data;
  chunk += typed;
  putU32(chunk, uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typed.data()),
                               uInt(typed.size()))));
  return chunk;
}

// buildChunkSlices splits a PNG into its chunks (whole: length, type, data, CRC).
base::Result<std::vector<std::string_view>> buildChunkSlices(std::string_view png) {
  if (!png.starts_with(kPNGSignature)) return std::unexpected(base::New("not a PNG file"));
  std::vector<std::string_view> chunks;
  size_t at = kPNGSignature.size();
  while (at < png.size()) {
    if (png.size() - at < 12) return std::unexpected(base::ErrUnexpectedEOF);
    const uint64_t len = getU32(png, at);
    if (len > png.size() - at - 12) return std::unexpected(base::ErrUnexpectedEOF);
    chunks.push_back(png.substr(at, size_t(len) + 12));
    at += size_t(len) + 12;
  }
  return chunks;
}

// decodeAny decodes any image the codec reads (a GIF's first frame) into RGBA pixels.
base::Result<rer_over::pkg::imageutil::RGBA8> decodeAny(std::string_view data,
                                                        std::string* format = nullptr) {
  namespace iu = rer_over::pkg::imageutil;
  auto conf = iu::decodeConfig(data);
  if (!conf) return std::unexpected(conf.error());
  if (format) *format = conf->Format;
  const iu::SizeCheck check = [](int w, int h) {
    if (w < 1 || h < 1 || int64_t(w) * h > kMaxDecodePixels)
      return base::Errorf("image too large: %dx%d", w, h);
    return base::Error{};
  };
  auto img = conf->Format == "gif" ? iu::decodeGIFFirstFrame(data, check)
                                   : iu::decodeImage(data, conf->Format, check);
  if (!img) return std::unexpected(img.error());
  return iu::toRGBA8(*img);
}

base::Result<std::string> encodePNGPixels(const rer_over::pkg::imageutil::RGBA8& px) {
  namespace iu = rer_over::pkg::imageutil;
  auto img = iu::fromRGBA8(px);
  if (!img) return std::unexpected(img.error());
  auto enc = iu::encodePNG(*img);
  if (!enc) return std::unexpected(enc.error());
  return std::string(enc->View());
}

// Drawing. Canvases are premultiplied RGBA, 4 bytes a pixel, as the compositing rules expect.
struct canvas {
  int W = 0, H = 0;
  std::vector<uint8_t> Pix;
  canvas(int w, int h) : W(w), H(h), Pix(size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 4, 0) {}
  uint8_t* at(int x, int y) { return &Pix[(size_t(y) * W + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &Pix[(size_t(y) * W + x) * 4]; }
};

// The build names the font engine's library (its soname); the fallback keeps a bare compile working.
#ifndef QUILLO_FREETYPE_SONAME
#define QUILLO_FREETYPE_SONAME "libfreetype.so.6"
#endif

// fontEngine is the font engine's functions that drawing uses. The engine is opened when the first
// text is drawn, so that a process that draws none never maps it and the libraries it loads.
struct fontEngine {
  decltype(&::FT_Init_FreeType) InitFreeType = nullptr;
  decltype(&::FT_New_Memory_Face) NewMemoryFace = nullptr;
  decltype(&::FT_Set_Char_Size) SetCharSize = nullptr;
  decltype(&::FT_Get_Char_Index) GetCharIndex = nullptr;
  decltype(&::FT_Load_Glyph) LoadGlyph = nullptr;
};

base::Result<fontEngine> openFontEngine() {
  auto lib = base::SharedLibrary::Open("text drawing", {QUILLO_FREETYPE_SONAME});
  if (!lib) return std::unexpected(lib.error());
  fontEngine e{.InitFreeType = lib->Function<decltype(e.InitFreeType)>("FT_Init_FreeType"),
               .NewMemoryFace = lib->Function<decltype(e.NewMemoryFace)>("FT_New_Memory_Face"),
               .SetCharSize = lib->Function<decltype(e.SetCharSize)>("FT_Set_Char_Size"),
               .GetCharIndex = lib->Function<decltype(e.GetCharIndex)>("FT_Get_Char_Index"),
               .LoadGlyph = lib->Function<decltype(e.LoadGlyph)>("FT_Load_Glyph")};
  if (!e.InitFreeType || !e.NewMemoryFace || !e.SetCharSize || !e.GetCharIndex || !e.LoadGlyph)
    return std::unexpected(base::Errorf("text drawing: %s lacks a function drawing needs", lib->Path()));
  return e;
}

struct watermarkFont {
  base::Error err;
  fontEngine ft;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::mutex mu;  // a face keeps its size and glyph slot: one user at a time
};

// loadWatermarkFont opens the font engine and parses the font once per process, and keeps the face
// or the error.
watermarkFont& loadWatermarkFont() {
  static watermarkFont* f = [] {
    auto* wf = new watermarkFont;  // lives for the process
    auto engine = openFontEngine();
    if (engine) wf->ft = *engine;
    auto data = internal::Fonts().ReadFile("watermark-bold.otf");
    if (!engine) {
      wf->err = base::Errorf("watermark font: %w", engine.error());
    } else if (!data) {
      wf->err = base::Errorf("watermark font: %w", data.error());
    } else if (wf->ft.InitFreeType(&wf->lib) != 0) {
      wf->err = base::New("watermark font: cannot start the font engine");
    } else if (wf->ft.NewMemoryFace(wf->lib, reinterpret_cast<const FT_Byte*>(data->data()), FT_Long(data->size()),
                                    0, &wf->face) != 0) {
      wf->err = base::New("watermark font: cannot parse the font");
    }
    return wf;
  }();
  return *f;
}

// bilinearScale resamples src to w×h (pixel centres aligned, edges clamped).
canvas bilinearScale(const canvas& src, int w, int h) {
  canvas dst(w, h);
  const double xs = double(src.W) / w, ys = double(src.H) / h;
  auto axis = [](double s, int n, int& i0, int& i1, double& f0) {
    i0 = int(s);
    f0 = s - i0;
    i1 = i0 + 1;
    if (s < 0) {
      i0 = i1 = 0;
      f0 = 0;
    } else if (i1 >= n) {
      i0 = i1 = n - 1;
      f0 = 0;
    }
  };
  for (int y = 0; y < h; ++y) {
    int y0, y1;
    double fy;
    axis((y + 0.5) * ys - 0.5, src.H, y0, y1, fy);
    for (int x = 0; x < w; ++x) {
      int x0, x1;
      double fx;
      axis((x + 0.5) * xs - 0.5, src.W, x0, x1, fx);
      for (int c = 0; c < 4; ++c) {
        const double s00 = src.at(x0, y0)[c] * 257.0, s10 = src.at(x1, y0)[c] * 257.0;
        const double s01 = src.at(x0, y1)[c] * 257.0, s11 = src.at(x1, y1)[c] * 257.0;
        const double top = (1 - fx) * s00 + fx * s10, bottom = (1 - fx) * s01 + fx * s11;
        dst.at(x, y)[c] = uint8_t(uint32_t((1 - fy) * top + fy * bottom) >> 8);
      }
    }
  }
  return dst;
}

base::Result<canvas> drawWatermarkText(int fontSize, int letterSpacing, const uint8_t color[4]) {
  watermarkFont& font = loadWatermarkFont();
  if (font.err) return std::unexpected(font.err);
  std::lock_guard lock(font.mu);
  const int s = std::max(int(double(fontSize) / 1.2), 1);
  const fontEngine& ft = font.ft;
  if (ft.SetCharSize(font.face, 0, FT_F26Dot6(s) * 64, 72, 72) != 0) {
    return std::unexpected(base::New("watermark font: cannot set the size"));
  }
  std::vector<char32_t> runes;
  for (size_t i = 0; i < kWatermarkText.size();) {
    const auto d = base::utf8::DecodeRune(kWatermarkText.substr(i));
    runes.push_back(d.rune);
    i += d.size;
  }
  int width = 0;
  for (char32_t r : runes) {
    const FT_UInt gi = ft.GetCharIndex(font.face, r);
    if (gi == 0 || ft.LoadGlyph(font.face, gi, FT_LOAD_DEFAULT) != 0) {
      width += s;
    } else {
      width += int((font.face->glyph->advance.x + 63) / 64);
    }
  }
  width = std::max(width + 3 * letterSpacing, s);
  const int height = s * 5 / 4;
  canvas c(width, height);
  const int baseline = height * 4 / 5;
  FT_Pos pen = 0;  // 26.6
  for (char32_t r : runes) {
    const FT_UInt gi = ft.GetCharIndex(font.face, r);
    if (gi == 0 || ft.LoadGlyph(font.face, gi, FT_LOAD_DEFAULT | FT_LOAD_RENDER) != 0) {
      pen += FT_Pos(s) * 64 + FT_Pos(letterSpacing) * 64;
      continue;
    }
    const FT_GlyphSlot g = font.face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int ox = int((pen + 32) >> 6) + g->bitmap_left, oy = baseline - g->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      for (unsigned col = 0; col < bm.width; ++col) {
        const int x = ox + int(col), y = oy + int(row);
        if (x < 0 || y < 0 || x >= c.W || y >= c.H) continue;
        const uint32_t m = bm.buffer[row * bm.pitch + col] * 0x101u;  // coverage, 16-bit
        if (m == 0) continue;
        uint8_t* d = c.at(x, y);
        // Over with a uniform colour through the coverage mask.
        for (int k = 0; k < 4; ++k) {
          const uint32_t sv = color[k] * 0x101u;
          const uint32_t sa = color[3] * 0x101u;
          const uint32_t a = 0xFFFF - sa * m / 0xFFFF;
          const uint32_t dv = d[k] * 0x101u;
          d[k] = uint8_t((dv * a / 0xFFFF + sv * m / 0xFFFF) >> 8);
        }
      }
    }
    pen += g->advance.x + FT_Pos(letterSpacing) * 64;
  }
  // Crop to the drawn pixels and stretch them vertically.
  int x0 = c.W, y0 = c.H, x1 = -1, y1 = -1;
  for (int y = 0; y < c.H; ++y) {
    for (int x = 0; x < c.W; ++x) {
      if (c.at(x, y)[3] != 0) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
    }
  }
  if (x1 < 0) return c;
  canvas cropped(x1 - x0 + 1, y1 - y0 + 1);
  for (int y = 0; y < cropped.H; ++y) {
    std::copy_n(c.at(x0, y0 + y), size_t(cropped.W) * 4, cropped.at(0, y));
  }
  return bilinearScale(cropped, cropped.W, std::max(int(double(cropped.H) * 1.2), 1));
}

bool pointInRoundedRect(int dx, int dy, int w, int h, int r) {
  if (dx < 0 || dy < 0 || dx >= w || dy >= h) return false;
  if ((dx >= r && dx < w - r) || (dy >= r && dy < h - r)) return true;
  const int cx = dx >= w - r ? w - r : r;
  const int cy = dy >= h - r ? h - r : r;
  return (dx - cx) * (dx - cx) + (dy - cy) * (dy - cy) <= r * r;
}

void drawRoundedRect(canvas& c, int radius, const uint8_t color[4]) {
  const int r = std::min({std::max(radius, 1), c.W / 2, c.H / 2});
  for (int y = 0; y < c.H; ++y) {
    for (int x = 0; x < c.W; ++x) {
      if (pointInRoundedRect(x, y, c.W, c.H, r)) std::copy_n(color, 4, c.at(x, y));
    }
  }
}

base::Result<canvas> drawWatermarkBadge(const internal::watermarkMetrics& m, int letterSpacing,
                                        const uint8_t color[4]) {
  static constexpr uint8_t kWhite[4] = {255, 255, 255, 255};
  auto text = drawWatermarkText(m.FontSize, letterSpacing, kWhite);
  if (!text) return std::unexpected(text.error());
  canvas badge(text->W + 2 * m.HPad, text->H + 2 * m.VPad);
  drawRoundedRect(badge, m.Radius, color);
  for (int y = 0; y < text->H; ++y) {
    for (int x = 0; x < text->W; ++x) {
      const int a = text->at(x, y)[3];
      if (a == 0) continue;
      uint8_t* p = badge.at(m.HPad + x, m.VPad + y);
      if (a >= kPunchThreshold) {
        std::fill_n(p, 4, 0);
        continue;
      }
      const int t = p[3];
      const int u = (255 - a) * t / 255;
      if (t > 0) {
        const int v = u * 255 / t;
        for (int k = 0; k < 3; ++k) p[k] = uint8_t(p[k] * v / 255);
      }
      p[3] = uint8_t(u);
    }
  }
  return badge;
}

}  // namespace

namespace internal {

watermarkMetrics computeWatermarkMetrics(int width, int height) {
  watermarkMetrics m;
  const int minSide = std::min(width, height);
  m.FontSize = std::max(minSide * 5 / 100, 1);
  m.HPad = std::max(m.FontSize * 12 / 100, 1);
  m.VPad = std::max(m.FontSize * 8 / 100, 1);
  m.Radius = (m.FontSize + 2 * m.VPad) / 8;
  m.Margin = minSide > 1536 ? 10 : (minSide > 1024 ? 14 : 19);
  m.GlyphSize = std::max(int(double(m.FontSize) / 1.2), 1);
  return m;
}

bool pickWatermarkDark(const rer_over::pkg::imageutil::RGBA8& img, const watermarkMetrics& m) {
  const int rw = std::min(2 * m.HPad + 4 * m.FontSize + m.Margin, img.Width);
  const int rh = std::min(m.FontSize + 2 * m.VPad + m.Margin, img.Height);
  uint64_t sr = 0, sg = 0, sb = 0, n = 0;
  for (int y = img.Height - rh; y < img.Height; ++y) {
    for (int x = img.Width - rw; x < img.Width; ++x) {
      const uint8_t* p = &img.Pix[(size_t(y) * img.Width + x) * 4];
      // The colours as premultiplied values, as a colour model that reports RGBA gives them.
      sr += p[0] * p[3] / 255;
      sg += p[1] * p[3] / 255;
      sb += p[2] * p[3] / 255;
      ++n;
    }
  }
  if (n == 0) return false;
  return (299 * sr + 587 * sg + 114 * sb) / (n * 1000) > 128;
}

std::string buildAIGCXmp(std::string_view fileID) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  x += "  <rdf:RDF xmlns:rdf=\"";
  xmlEscape(x, kRDFNamespace);
  x += "\">\n";
  x += "    <rdf:Description rdf:about=\"\" xmlns:TC260=\"";
  xmlEscape(x, kTC260Namespace);
  x += "\">\n";
  x += "      <TC260:AIGC>";
  xmlEscape(x, aigcMetadataJSON(fileID));
  x += "</TC260:AIGC>\n";
  x += "    </rdf:Description>\n";
  x += "  </rdf:RDF>\n";
  x += "</x:xmpmeta>";
  return x;
}

base::Result<std::string> addXmpToJpeg(std::string_view data, std::string_view xmp) {
  if (data.size() < 3 || uint8_t(data[0]) != 0xFF || uint8_t(data[1]) != 0xD8 || uint8_t(data[2]) != 0xFF) {
    return std::unexpected(
        adk::sandbox::errs::New(adk::sandbox::errs::Code::InvalidArgument, "not a jpeg image"));
  }
  const size_t payloadLen = kXMPJPEGNamespace.size() + xmp.size();
  if (payloadLen + 2 > 65535) {
    return std::unexpected(adk::sandbox::errs::New(adk::sandbox::errs::Code::OperationFailed,
                                                   "xmp payload too large for a single APP1 segment"));
  }
  size_t p = 2;
  while (data.size() - p >= 4 && uint8_t(data[p]) == 0xFF && uint8_t(data[p + 1]) == 0xE0) {
    const size_t l = size_t(uint8_t(data[p + 2])) << 8 | uint8_t(data[p + 3]);
    if (l < 2)
      return std::unexpected(adk::sandbox::errs::New(adk::sandbox::errs::Code::InvalidArgument,
                                                     "malformed jpeg: invalid APP0 segment length"));
    p += 2 + l;
    if (p > data.size()) {
      return std::unexpected(adk::sandbox::errs::New(adk::sandbox::errs::Code::InvalidArgument,
                                                     "malformed jpeg: truncated APP0 segment"));
    }
  }
  std::string out;
  out.reserve(data.size() + payloadLen + 4);
  out.append(data.substr(0, p));
  out.push_back(char(0xFF));
  out.push_back(char(0xE1));
  out.push_back(char((payloadLen + 2) >> 8));
  out.push_back(char((payloadLen + 2) & 0xFF));
  out.append(kXMPJPEGNamespace);
  out.append(xmp);
  out.append(data.substr(p));
  return out;
}

}  // namespace internal

base::Result<std::string> AddImplicitMark(std::string_view png, std::string_view fileID) {
  if (fileID.empty())
    return std::unexpected(
        adk::sandbox::errs::New(adk::sandbox::errs::Code::InvalidArgument, "no file ID provided"));
  const std::string xmp = internal::buildAIGCXmp(fileID);
  auto chunks = buildChunkSlices(png);
  if (!chunks) return std::unexpected(base::Errorf("parse PNG data: %w", chunks.error()));
  if (chunks->empty())
    return std::unexpected(
        adk::sandbox::errs::New(adk::sandbox::errs::Code::OperationFailed, "no chunks found in PNG data"));
  const std::string itxt = itxtChunk(xmp);
  std::string out;
  out.reserve(png.size() + itxt.size());
  out.append(kPNGSignature);
  out.append((*chunks)[0]);
  out.append(itxt);
  for (size_t i = 1; i < chunks->size(); ++i) out.append((*chunks)[i]);
  return out;
}

std::string ImplicitMarkOutputExtForWithOptions(std::string_view data, bool flattenToJPEG) {
  if (data.starts_with(kPNGSignature)) return "png";
  if (data.size() >= 3 && uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xD8 && uint8_t(data[2]) == 0xFF)
    return "jpg";
  return flattenToJPEG ? "jpg" : "png";
}

base::Result<std::string> FlattenImageToJPEG(const rer_over::pkg::imageutil::RGBA8& img) {
  namespace iu = rer_over::pkg::imageutil;
  rer_over::pkg::imageutil::RGBA8 flat{img.Width, img.Height, img.Pix};
  for (size_t i = 0; i + 3 < flat.Pix.size(); i += 4) {
    const uint32_t a = flat.Pix[i + 3];
    for (int k = 0; k < 3; ++k)
      flat.Pix[i + k] = uint8_t((flat.Pix[i + k] * a + 255 * (255 - a) + 127) / 255);
    flat.Pix[i + 3] = 255;
  }
  auto im = iu::fromRGBA8(flat);
  if (!im) return std::unexpected(base::Errorf("encode image to JPEG: %w", im.error()));
  auto enc = iu::encodeJPEG(*im, 95);
  if (!enc) return std::unexpected(base::Errorf("encode image to JPEG: %w", enc.error()));
  return std::string(enc->View());
}

base::Result<MarkedImage> AddImplicitMarkBytesWithOptions(std::string_view data, std::string_view fileID,
                                                          bool flattenToJPEG) {
  if (fileID.empty())
    return std::unexpected(
        adk::sandbox::errs::New(adk::sandbox::errs::Code::InvalidArgument, "no file ID provided"));
  if (data.size() < 8) {
    const base::Error short_ = data.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
    return std::unexpected(base::Errorf("read image header: %w", short_));
  }
  if (data.starts_with(kPNGSignature)) {
    auto out = AddImplicitMark(data, fileID);
    if (!out) return std::unexpected(out.error());
    return MarkedImage{std::move(*out), "png"};
  }
  if (uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xD8 && uint8_t(data[2]) == 0xFF) {
    auto out = internal::addXmpToJpeg(data, internal::buildAIGCXmp(fileID));
    if (!out) return std::unexpected(out.error());
    return MarkedImage{std::move(*out), "jpg"};
  }
  auto px = decodeAny(data);
  if (!px) return std::unexpected(base::Errorf("decode image to PNG: %w", px.error()));
  if (flattenToJPEG) {
    auto jpeg = FlattenImageToJPEG(*px);
    if (!jpeg) return std::unexpected(jpeg.error());
    auto out = internal::addXmpToJpeg(*jpeg, internal::buildAIGCXmp(fileID));
    if (!out) return std::unexpected(out.error());
    return MarkedImage{std::move(*out), "jpg"};
  }
  auto png = encodePNGPixels(*px);
  if (!png) return std::unexpected(base::Errorf("encode image to PNG: %w", png.error()));
  auto out = AddImplicitMark(*png, fileID);
  if (!out) return std::unexpected(out.error());
  return MarkedImage{std::move(*out), "png"};
}

base::Result<MarkedImage> AddWaterMarkToImageWithOptions(std::string_view data, bool flattenToJPEG) {
  std::string format;
  auto px = decodeAny(data, &format);
  if (!px) return std::unexpected(px.error());
  const auto m = internal::computeWatermarkMetrics(px->Width, px->Height);
  static constexpr uint8_t kDark[4] = {40, 40, 40, 255};
  static constexpr uint8_t kLight[4] = {230, 230, 230, 255};
  auto badge = drawWatermarkBadge(m, 0, internal::pickWatermarkDark(*px, m) ? kDark : kLight);
  if (!badge) return std::unexpected(badge.error());

  // The badge sits margin pixels from the right and bottom edges; its pixels are blended at 115/255
  // over the image (premultiplied source over non-premultiplied destination, 16-bit arithmetic).
  const int cw = badge->W + m.Margin, ch = badge->H + m.Margin;
  const int ox = px->Width - cw, oy = px->Height - ch;
  constexpr uint32_t M = 0xFFFF, ma = kBlendAlpha * 0x101;
  for (int by = 0; by < badge->H; ++by) {
    const int y = oy + by;
    if (y < 0 || y >= px->Height) continue;
    for (int bx = 0; bx < badge->W; ++bx) {
      const int x = ox + bx;
      if (x < 0 || x >= px->Width) continue;
      const uint8_t* s = badge->at(bx, by);
      if (s[3] == 0) continue;
      uint8_t* d = &px->Pix[(size_t(y) * px->Width + x) * 4];
      const uint32_t da = d[3] * 0x101u;
      uint32_t dc[3];
      for (int k = 0; k < 3; ++k) dc[k] = d[k] * 0x101u * da / M;  // premultiply
      const uint32_t sa = s[3] * 0x101u;
      const uint32_t a = M - sa * ma / M;
      uint32_t out[4];
      for (int k = 0; k < 3; ++k) out[k] = dc[k] * a / M + s[k] * 0x101u * ma / M;
      out[3] = da * a / M + sa * ma / M;
      if (out[3] == 0) {
        std::fill_n(d, 4, 0);
        continue;
      }
      for (int k = 0; k < 3; ++k) d[k] = uint8_t(((out[k] * M) / out[3]) >> 8);
      d[3] = uint8_t(out[3] >> 8);
    }
  }
  if (!flattenToJPEG || format == "png") {
    auto png = encodePNGPixels(*px);
    if (!png) return std::unexpected(png.error());
    return MarkedImage{std::move(*png), "png"};
  }
  auto jpeg = FlattenImageToJPEG(*px);
  if (!jpeg) return std::unexpected(jpeg.error());
  return MarkedImage{std::move(*jpeg), "jpg"};
}

base::Result<MarkedImage> AddWaterMarkAndImplicitMarkWithOptions(std::string_view data,
                                                                 std::string_view fileID,
                                                                 bool flattenToJPEG) {
  auto w = AddWaterMarkToImageWithOptions(data, flattenToJPEG);
  if (!w) return std::unexpected(base::Errorf("add water mark: %w", w.error()));
  auto out = AddImplicitMarkBytesWithOptions(w->Data, fileID, flattenToJPEG);
  if (!out) return std::unexpected(base::Errorf("add implicit mark: %w", out.error()));
  return out;
}

}  // namespace adk::extagent::common
