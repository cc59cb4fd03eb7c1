#include "adk/sandbox/shell/output_text.h"

#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace logs = rer_over::pkg::logs;

std::string_view trimIncompleteUTF8Tail(std::string_view b) {
  const size_t n = b.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(b[n - back]);
    if (c < 0x80) return b;
    if (c <= 0xBF) continue;  // continuation byte
    size_t need = 0;
    if (c >= 0xC0 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF7) {
      need = 4;
    } else {
      return b;
    }
    return back < need ? b.substr(0, n - back) : b;
  }
  return b;
}

std::string normalizeOutputLine(std::string_view line, const Decoder& dec) {
  if (base::utf8::Valid(line)) return std::string(line);
  std::string_view cut = trimIncompleteUTF8Tail(line);
  if (cut.size() < line.size() && base::utf8::Valid(cut)) return std::string(cut);
  if (dec) {
    if (auto d = dec(line); d && !d->empty()) return std::move(*d);
  }
  return std::string(line);
}

std::string normalizeOutputTextWith(std::string_view b, const Decoder& dec) {
  if (b.empty()) return {};
  if (base::utf8::Valid(b)) return std::string(b);
  std::string out;
  out.reserve(b.size());
  size_t start = 0;
  for (;;) {
    size_t nl = b.find('\n', start);
    out += normalizeOutputLine(b.substr(start, nl == std::string_view::npos ? b.npos : nl - start), dec);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string normalizeOutputText(std::string_view b) { return normalizeOutputTextWith(b, nullptr); }

size_t runeCountLoose(std::string_view s) { return base::utf8::RuneCount(s); }

std::string stripEmptyEdgeLines(std::string_view text) {
  auto lines = base::Split(text, "\n");
  size_t first = 0, last = lines.size();
  while (first < last && base::TrimSpace(lines[first]).empty()) ++first;
  while (last > first && base::TrimSpace(lines[last - 1]).empty()) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

namespace {

// firstRunes is the first n code points of s, each invalid byte turned into U+FFFD.
std::string firstRunes(std::string_view s, size_t n) {
  std::string out;
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) {
    auto d = base::utf8::DecodeRune(s.substr(i));
    if (d.rune == base::utf8::RuneError && d.size == 1) {
      base::utf8::AppendRune(out, base::utf8::RuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace

std::string sanitizeBashOutputBytes(std::string_view b, const Decoder& dec) {
  std::string text = normalizeOutputTextWith(b, dec);
  for (size_t at = text.find(EndOfOutputMarker); at != std::string::npos; at = text.find(EndOfOutputMarker)) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      text.resize(at);
      break;
    }
    text.erase(at, nl + 1 - at);
  }
  text = stripEmptyEdgeLines(text);
  if (runeCountLoose(text) <= OutputCharacterCap) return text;
  std::string out;
  size_t count = 0;
  bool added = false;
  size_t start = 0;
  for (bool firstLine = true;; firstLine = false) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    count += runeCountLoose(line) + (firstLine ? 0 : 1);
    if (count > OutputCharacterCap) {
      if (!added) out += firstRunes(line, OutputCharacterCap);
      out += OutputCapNotice;
      return out;
    }
    if (!firstLine) out += '\n';
    out += line;
    added = true;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string SanitizeBashOutputBytes(std::string_view b) { return sanitizeBashOutputBytes(b, nullptr); }

bool DetectBase64Image(std::string_view b) {
  for (std::string_view url : {"data:image/png;base64,", "data:image/jpeg;base64,", "data:image/gif;base64,",
                               "data:image/webp;base64,", "data:image/bmp;base64,"}) {
    if (b.find(url) != std::string_view::npos) return true;
  }
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return true;
  if (b.starts_with("\xFF\xD8\xFF")) return true;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return true;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return true;
  if (b.size() >= 14 && b.starts_with("BM") && b.substr(6, 4) == std::string_view("\0\0\0\0", 4)) {
    uint32_t off = 0;
    for (int i = 3; i >= 0; --i) off = (off << 8) | static_cast<unsigned char>(b[10 + i]);
    if (off >= 14) return true;
  }
  return false;
}

base::Error directiveFilter::Write(std::string_view data) {
  while (!data.empty()) {
    if (passthrough_) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) return dst_->Write(data);
      if (auto err = dst_->Write(data.substr(0, nl + 1))) return err;
      passthrough_ = false;
      data.remove_prefix(nl + 1);
      continue;
    }
    if (pending_.size() < DirectivePrefix.size()) {
      size_t k = std::min(data.size(), DirectivePrefix.size() - pending_.size());
      if (data.substr(0, k) == DirectivePrefix.substr(pending_.size(), k)) {
        pending_.append(data.substr(0, k));
        data.remove_prefix(k);
        continue;
      }
      if (auto err = flushPending()) return err;
      passthrough_ = true;
      continue;
    }
    size_t nl = data.find('\n');
    if (nl != std::string_view::npos) {
      pending_.append(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      if (auto err = finishLine()) return err;
      continue;
    }
    if (pending_.size() + data.size() <= MaxDirectiveLineBytes) {
      pending_.append(data);
      return {};
    }
    if (auto err = flushPending()) return err;
    passthrough_ = true;
  }
  return {};
}

base::Error directiveFilter::finishLine() {
  if (pending_.size() > MaxDirectiveLineBytes) return flushPending();
  if (auto d = ParseLine(pending_)) {
    pending_.clear();
    if (sink_) sink_->Emit(*d);
    return {};
  }
  logs::WithFields({"component", "exec", "operation", "directive.parse", "line_bytes",
                    static_cast<int64_t>(pending_.size())})
      ->Debug("malformed skill directive passed through as output");
  return flushPending();
}

base::Error directiveFilter::flushPending() {
  if (pending_.empty()) return {};
  std::string p;
  p.swap(pending_);
  return dst_->Write(p);
}

base::Error directiveFilter::Flush() {
  passthrough_ = false;
  return flushPending();
}

}  // namespace adk::sandbox::shell
