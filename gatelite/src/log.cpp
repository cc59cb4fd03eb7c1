#include "gatelite/src/log.h"

#include <atomic>

namespace gatelite {
namespace {

// Written once, before the host makes any other call, then only read.
std::atomic<IBridgeLogProxy*> installedLogger{nullptr};

const std::wstring& moduleName() {
  static const std::wstring name = L"gatelite";
  return name;
}

std::wstring logLine(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + 1 + text.size());
  line.append(tag).append(1, ' ').append(text);
  return toWide(line);
}

}  // namespace

void setLogger(IBridgeLogProxy* proxy) {
  if (proxy != nullptr) installedLogger.store(proxy, std::memory_order_release);
}

void logInfo(const std::wstring& message) {
  if (IBridgeLogProxy* p = installedLogger.load(std::memory_order_acquire))
    p->writeInfo(moduleName(), message);
}
void logWarning(const std::wstring& message) {
  if (IBridgeLogProxy* p = installedLogger.load(std::memory_order_acquire))
    p->writeWarning(moduleName(), message);
}
void logError(const std::wstring& message) {
  if (IBridgeLogProxy* p = installedLogger.load(std::memory_order_acquire))
    p->writeError(moduleName(), message);
}

void logInfo(std::string_view tag, std::string_view text) { logInfo(logLine(tag, text)); }
void logWarning(std::string_view tag, std::string_view text) { logWarning(logLine(tag, text)); }
void logError(std::string_view tag, std::string_view text) { logError(logLine(tag, text)); }

std::wstring toWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    }
    bool ok = len > 0 && i + len <= utf8.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

}  // namespace gatelite
