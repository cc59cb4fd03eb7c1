// Content-type sniffing by the WHATWG rules: the image signatures, the text and markup patterns
// that come before them, and the text-or-binary fallback on the first 512 bytes.
#include "rer-over/pkg/imageutil/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace rer_over::pkg::imageutil {
namespace {

std::string sniffBytes(std::initializer_list<int> bytes, std::string_view tail = {}) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s + std::string(tail);
}

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    const char* name;
    std::string data;
    const char* type;
  } cases[] = {
      {"png", sniffBytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "IHDR"), "image/png"},
      {"jpeg", sniffBytes({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},
      {"gif87a", "GIF87a....", "image/gif"},
      {"gif89a", "GIF89a....", "image/gif"},
      {"webp", sniffBytes({'R', 'I', 'F', 'F', 1, 2, 3, 4}, "WEBPVP8 "), "image/webp"},
      {"riff wave", sniffBytes({'R', 'I', 'F', 'F', 1, 2, 3, 4}, "WAVEfmt "), "audio/wave"},
      {"bmp", "BM", "image/bmp"},
      {"icon", sniffBytes({0, 0, 1, 0}), "image/x-icon"},
      {"cursor", sniffBytes({0, 0, 2, 0}), "image/x-icon"},
      {"three icon bytes", sniffBytes({0, 0, 1}), "application/octet-stream"},
      {"html after white space, any case", " \n\t<hTmL lang=en>", "text/html; charset=utf-8"},
      {"html tag must end", "<html5", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"xml", "\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16le bom", sniffBytes({0xFF, 0xFE, 'h', 0}), "text/plain; charset=utf-16le"},
      {"mp4", sniffBytes({0, 0, 0, 0x18}, std::string_view("ftypisom\0\0\2\0isommp42", 20)), "video/mp4"},
      {"zip", "PK\x03\x04rest", "application/zip"},
      {"gzip", "\x1F\x8B\x08rest", "application/x-gzip"},
      {"text", "plain words\n", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", sniffBytes({'a', 'b', 0x01}), "application/octet-stream"},
      {"escape is not binary", sniffBytes({'a', 0x1B, 'b'}), "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.name;
}

TEST(DetectContentTypeTest, OnlyTheFirst512BytesCount) {
  std::string data(512, 'a');
  EXPECT_EQ(DetectContentType(data + std::string(1, '\0')), "text/plain; charset=utf-8");
  data[511] = '\0';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace rer_over::pkg::imageutil
