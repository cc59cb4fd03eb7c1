#include "rer-over/pkg/imageutil/sniff.h"

#include <array>
#include <cstdint>

namespace rer_over::pkg::imageutil {

namespace {

constexpr size_t kSniffLen = 512;

bool sniffWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// sniffBinary: the bytes the standard counts as binary data in text.
bool sniffBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// sniffMasked matches pattern against data under mask (0xFF: exact byte, 0xDF: ASCII letter in
// either case, 0x00: any byte), optionally after leading white space.
bool sniffMasked(std::string_view data, std::string_view pattern, std::string_view mask, bool skipWS) {
  size_t i = 0;
  if (skipWS) {
    while (i < data.size() && sniffWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < pattern.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k) {
    const auto d = static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(mask[k]);
    if (d != static_cast<unsigned char>(pattern[k])) return false;
  }
  return true;
}

bool sniffExact(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

// sniffHTML: one of the HTML tags, in any case, after white space, followed by a space or ">".
bool sniffHTML(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && sniffWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[i + k]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[k])) return false;
  }
  const char end = data[i + tag.size()];
  return end == ' ' || end == '>';
}

// sniffMP4: an "ftyp" box whose brands include one starting "mp4".
bool sniffMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint32_t boxSize = uint32_t(static_cast<unsigned char>(data[0])) << 24 |
                           uint32_t(static_cast<unsigned char>(data[1])) << 16 |
                           uint32_t(static_cast<unsigned char>(data[2])) << 8 |
                           uint32_t(static_cast<unsigned char>(data[3]));
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

struct sniffPattern {
  std::string_view pattern;
  std::string_view mask;  // empty: exact prefix
  std::string_view type;
};

using namespace std::string_view_literals;

// The patterns in the standard's order, after the HTML and XML ones.
constexpr std::array kSniffPatterns = {
    sniffPattern{"%PDF-"sv, ""sv, "application/pdf"sv},
    sniffPattern{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    sniffPattern{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    sniffPattern{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    sniffPattern{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    sniffPattern{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    sniffPattern{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    sniffPattern{"BM"sv, ""sv, "image/bmp"sv},
    sniffPattern{"GIF87a"sv, ""sv, "image/gif"sv},
    sniffPattern{"GIF89a"sv, ""sv, "image/gif"sv},
    sniffPattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                 "image/webp"sv},
    sniffPattern{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    sniffPattern{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    sniffPattern{"FORM\x00\x00\x00\x00"
                 "AIFF"sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    sniffPattern{"ID3"sv, ""sv, "audio/mpeg"sv},
    sniffPattern{"OggS\x00"sv, ""sv, "application/ogg"sv},
    sniffPattern{"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    sniffPattern{"RIFF\x00\x00\x00\x00"
                 "AVI "sv,
                 "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    sniffPattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                 "audio/wave"sv},
};

constexpr std::array kSniffLatePatterns = {
    sniffPattern{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    sniffPattern{
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
        "application/vnd.ms-fontobject"sv},
    sniffPattern{"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    sniffPattern{"OTTO"sv, ""sv, "font/otf"sv},
    sniffPattern{"ttcf"sv, ""sv, "font/collection"sv},
    sniffPattern{"wOFF"sv, ""sv, "font/woff"sv},
    sniffPattern{"wOF2"sv, ""sv, "font/woff2"sv},
    sniffPattern{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    sniffPattern{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    sniffPattern{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    sniffPattern{"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    sniffPattern{"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv},
};

constexpr std::array kSniffHTMLTags = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};

bool sniffMatches(std::string_view data, const sniffPattern& p) {
  return p.mask.empty() ? sniffExact(data, p.pattern) : sniffMasked(data, p.pattern, p.mask, false);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  for (std::string_view tag : kSniffHTMLTags) {
    if (sniffHTML(data, tag)) return "text/html; charset=utf-8";
  }
  if (sniffMasked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  for (const auto& p : kSniffPatterns) {
    if (sniffMatches(data, p)) return std::string(p.type);
  }
  if (sniffMP4(data)) return "video/mp4";
  for (const auto& p : kSniffLatePatterns) {
    if (sniffMatches(data, p)) return std::string(p.type);
  }
  for (unsigned char c : data) {
    if (sniffBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace rer_over::pkg::imageutil
