#include "emberframework/log/bridge_log_util.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace bridgelog::BridgeLogUtil {

namespace {

constexpr size_t kXorKeyLen = 124;

// The key material as stored (the build setting EMBERFRAMEWORK_RUNLOG_KEY_TABLE, 124 bytes as
// hexadecimal digits): each byte is XOR-ed with keyMaskAt(index) when the key is built. Files
// written with one key can be read back only with the same key, so every build that shares run
// logs keeps the same table.
constexpr uint8_t hexDigitValue(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : (c <= 'F' ? c - 'A' + 10 : c - 'a' + 10));
}
constexpr std::array<uint8_t, kXorKeyLen> decodeKeyTable(const char* hex) {
  std::array<uint8_t, kXorKeyLen> table{};
  for (size_t i = 0; i < kXorKeyLen; ++i) {
    table[i] = static_cast<uint8_t>(hexDigitValue(hex[2 * i]) << 4 | hexDigitValue(hex[2 * i + 1]));
  }
  return table;
}
static_assert(sizeof(EMBERFRAMEWORK_RUNLOG_KEY_TABLE) == 2 * kXorKeyLen + 1,
              "EMBERFRAMEWORK_RUNLOG_KEY_TABLE must hold 124 bytes as hexadecimal digits");
constexpr std::array<uint8_t, kXorKeyLen> kStoredKey = decodeKeyTable(EMBERFRAMEWORK_RUNLOG_KEY_TABLE);

constexpr uint8_t keyMaskAt(size_t index) { return static_cast<uint8_t>((index * 151 + 73) ^ 0xA5); }

// Built on first use (the compiler's one-time static initialisation makes it thread-safe) and kept
// until exit.
const std::array<uint8_t, kXorKeyLen>& keyMaterial() {
  static const std::array<uint8_t, kXorKeyLen> s_key = [] {
    std::array<uint8_t, kXorKeyLen> key{};
    for (size_t i = 0; i < kXorKeyLen; ++i) key[i] = kStoredKey[i] ^ keyMaskAt(i);
    return key;
  }();
  return s_key;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string narrowFromWide(const std::wstring& wide) {
  static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 here");
  std::string out;
  out.reserve(wide.size());
  for (wchar_t w : wide) {
    const auto c = static_cast<char32_t>(static_cast<uint32_t>(w));
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    appendUtf8(out, c);
  }
  return out;
}

std::wstring wideFromNarrow(std::string_view narrow) {
  std::wstring out;
  out.reserve(narrow.size());
  size_t i = 0;
  while (i < narrow.size()) {
    const auto b0 = static_cast<uint8_t>(narrow[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    size_t extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
      return {};
    }
    if (i + extra >= narrow.size()) return {};  // cut short
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<uint8_t>(narrow[i + k]);
      if ((b & 0xC0) != 0x80) return {};
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {};
    out.push_back(static_cast<wchar_t>(c));
    i += extra + 1;
  }
  return out;
}

bool mkdirRecursive(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    prefix += '/';
    prefix += part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (!isDirectory(prefix)) return false;
  }
  return true;
}

std::wstring joinPath(const std::wstring& a, const std::wstring& b) { return a + L"/" + b; }

RegularFileInfo statRegularFile(const std::wstring& path) {
  RegularFileInfo info;
  const std::string narrow = narrowFromWide(path);
  struct stat st {};
  if (narrow.empty() || ::stat(narrow.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return info;
  info.size = static_cast<int64_t>(st.st_size);
  info.mtimeMs = static_cast<int64_t>(st.st_mtime) * 1000;
  info.exists = true;
  info.isRegular = true;
  return info;
}

bool removeFile(const std::wstring& path) {
  const std::string narrow = narrowFromWide(path);
  return !narrow.empty() && ::unlink(narrow.c_str()) == 0;
}

pid_t getCurrentPid() { return ::getpid(); }

uint64_t getCurrentTid() { return static_cast<uint64_t>(::pthread_self()); }

std::string sanitizeAppName(const std::string& name) {
  static const std::string kFallback = "electronApp";
  if (name.empty() || name.size() > 64) return kFallback;
  if (wideFromNarrow(name).empty()) return kFallback;
  if (name == "." || name == ".." || name.find("..") != std::string::npos) return kFallback;
  if (name.back() == ' ' || name.back() == '.') return kFallback;
  std::string device = name.substr(0, name.find('.'));
  for (char& c : device) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (device == "CON" || device == "PRN" || device == "AUX" || device == "NUL") return kFallback;
  if (device.size() == 4 && (device.starts_with("COM") || device.starts_with("LPT")) && device[3] >= '1' &&
      device[3] <= '9') {
    return kFallback;
  }
  for (char ch : name) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b == 0x7F) return kFallback;
    if (std::string_view("\"*/:<>?\\|").find(ch) != std::string_view::npos) return kFallback;
  }
  return name;
}

size_t getXorKeyLen() { return kXorKeyLen; }

void encodeXorInPlace(char* buffer, size_t length, size_t startIndex) {
  const auto& key = keyMaterial();
  const size_t n = key.size();
  if (n == 0 || length == 0) return;
  size_t i = startIndex % n;
  for (size_t p = 0; p < length; ++p) {
    buffer[p] = static_cast<char>(static_cast<uint8_t>(buffer[p]) ^ key[i]);
    if (++i == n) i = 0;
  }
}

void appendCsvField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool toLocalTime(int64_t seconds, LocalDateTime& out) {
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return false;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  return true;
}

std::string formatLocalTimeMs(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t ms = milliseconds % 1000;
  if (ms < 0) ms += 1000, seconds -= 1;
  LocalDateTime lt;
  if (!toLocalTime(seconds, lt)) return std::to_string(milliseconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second, static_cast<int>(ms));
  return buf;
}

int32_t localDateOfMs(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  if (milliseconds % 1000 < 0) seconds -= 1;
  LocalDateTime lt;
  if (!toLocalTime(seconds, lt)) return 0;
  return lt.year * 10000 + lt.month * 100 + lt.day;
}

int32_t currentLocalDate() { return localDateOfMs(currentTimeMs()); }

int64_t currentTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace bridgelog::BridgeLogUtil
