#include "base/utf8.h"

#include <algorithm>
#include <cstdint>

// The generated tables (unicode_tables.cpp).
namespace base::utf8::tables {
extern const uint16_t kPrint16[];
extern const size_t kPrint16Len;
extern const uint32_t kPrint32[];
extern const size_t kPrint32Len;
extern const uint32_t kSpaceSep[];
extern const size_t kSpaceSepLen;
extern const uint32_t kClass[];
extern const size_t kClassLen;
}  // namespace base::utf8::tables

namespace base::utf8 {
namespace {

constexpr unsigned char kLocb = 0x80;
constexpr unsigned char kHicb = 0xBF;

// leadSize returns the length a sequence starting with b claims, and the accepted range of the
// second byte (surrogates and overlong forms are excluded there). 1 for ASCII and invalid leads.
struct Lead {
  int size;
  unsigned char lo, hi;
};

Lead leadOf(unsigned char b) {
  if (b < 0xC2) return {1, kLocb, kHicb};  // ASCII, continuation bytes, overlong 2-byte leads
  if (b < 0xE0) return {2, kLocb, kHicb};
  if (b == 0xE0) return {3, 0xA0, kHicb};
  if (b == 0xED) return {3, kLocb, 0x9F};
  if (b < 0xF0) return {3, kLocb, kHicb};
  if (b == 0xF0) return {4, 0x90, kHicb};
  if (b < 0xF4) return {4, kLocb, kHicb};
  if (b == 0xF4) return {4, kLocb, 0x8F};
  return {1, kLocb, kHicb};
}

bool isCont(unsigned char b) { return b >= kLocb && b <= kHicb; }

template <class T>
bool inRanges(const T* pairs, size_t len, uint32_t r) {
  // Find the first pair whose hi is >= r.
  size_t lo = 0, hi = len / 2;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (pairs[2 * mid + 1] < r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < len / 2 && pairs[2 * lo] <= r;
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const Lead lead = leadOf(b0);
  if (lead.size == 1 || s.size() < static_cast<size_t>(lead.size)) {
    // A short input is invalid only if what is there is already wrong or incomplete.
    return {RuneError, 1};
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lead.lo || b1 > lead.hi) return {RuneError, 1};
  if (lead.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (!isCont(b2)) return {RuneError, 1};
  if (lead.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  const auto b3 = static_cast<unsigned char>(s[3]);
  if (!isCont(b3)) return {RuneError, 1};
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)), 4};
}

Decoded DecodeLastRune(std::string_view s) {
  const size_t end = s.size();
  if (end == 0) return {RuneError, 0};
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1};
  // Look back at most four bytes so long invalid tails stay linear to walk.
  const size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && isCont(static_cast<unsigned char>(s[start]))) --start;
  const Decoded d = DecodeRune(s.substr(start));
  if (start + d.size != end) return {RuneError, 1};
  return d;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

bool FullRune(std::string_view s) {
  if (s.empty()) return false;
  const Lead lead = leadOf(static_cast<unsigned char>(s[0]));
  if (s.size() >= static_cast<size_t>(lead.size)) return true;
  // Shorter than the lead claims: full only if the bytes there already make it invalid.
  if (s.size() > 1) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lead.lo || b1 > lead.hi) return true;
  }
  if (s.size() > 2 && !isCont(static_cast<unsigned char>(s[2]))) return true;
  return false;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  if (r > MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
    ++n;
  }
  return n;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string_view CutAtBoundary(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  // Only a valid rune that starts before n and ends after it would be split; it starts at most
  // three bytes back.
  const size_t lim = n >= 3 ? n - 3 : 0;
  for (size_t start = n; start > lim;) {
    --start;
    const auto b = static_cast<unsigned char>(s[start]);
    if (isCont(b)) continue;
    const Decoded d = DecodeRune(s.substr(start));
    if (d.size > 1 && start + d.size > n) return s.substr(0, start);
    break;
  }
  return s.substr(0, n);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0x10000) return inRanges(tables::kPrint16, tables::kPrint16Len, r);
  if (r > MaxRune) return false;
  return inRanges(tables::kPrint32, tables::kPrint32Len, r);
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  return r > 0x7F && r <= MaxRune && inRanges(tables::kSpaceSep, tables::kSpaceSepLen, r);
}

RuneClass ClassOf(char32_t r) {
  if (r < 0x80) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) return RuneClass::Letter;
    if (r >= '0' && r <= '9') return RuneClass::Digit;
  }
  // Binary search over the [lo, hi, class] triples, sorted and disjoint.
  size_t lo = 0, hi = tables::kClassLen / 3;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const uint32_t* t = tables::kClass + 3 * mid;
    if (r < t[0]) {
      hi = mid;
    } else if (r > t[1]) {
      lo = mid + 1;
    } else {
      return static_cast<RuneClass>(t[2]);
    }
  }
  return RuneClass::Other;
}

}  // namespace base::utf8
