#include "base/strings.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/fmt.h"
#include "base/utf8.h"

// The generated case tables (unicode_tables.cpp).
namespace base::utf8::tables {
extern const int32_t kCase[];
extern const size_t kCaseLen;
extern const int32_t kFold[];
extern const size_t kFoldLen;
}  // namespace base::utf8::tables

namespace base {

__attribute__((init_priority(101))) const Error ErrSyntax = New("invalid syntax");
__attribute__((init_priority(101))) const Error ErrRange = New("value out of range");

std::string NumError::Text() const {
  return "strconv." + func_ + ": parsing " + Quote(num_) + ": " + err_.Text();
}

namespace {

using utf8::DecodeLastRune;
using utf8::DecodeRune;
using utf8::RuneError;

// ---- Unicode helpers ----

bool isSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

constexpr int32_t kUpperLower = 0x110000;

// caseMap maps r to upper (toLower false) or lower case (toLower true) with the simple mappings.
char32_t caseMap(char32_t r, bool toLower) {
  const int32_t* t = utf8::tables::kCase;
  size_t lo = 0, hi = utf8::tables::kCaseLen / 4;
  const auto v = static_cast<int32_t>(r);
  while (lo < hi) {
    const size_t m = lo + (hi - lo) / 2;
    const int32_t* e = t + 4 * m;
    if (v < e[0]) {
      hi = m;
    } else if (v > e[1]) {
      lo = m + 1;
    } else {
      const int32_t delta = toLower ? e[3] : e[2];
      // In an alternating run the even offsets are upper case and the odd ones lower case.
      if (delta == kUpperLower) return static_cast<char32_t>(e[0] + (((v - e[0]) & ~1) | (toLower ? 1 : 0)));
      return static_cast<char32_t>(v + delta);
    }
  }
  return r;
}

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return caseMap(r, true);
}

char32_t toUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  return caseMap(r, false);
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const int32_t* t = utf8::tables::kFold;
  size_t lo = 0, hi = utf8::tables::kFoldLen / 4;
  const auto v = static_cast<int32_t>(r);
  while (lo < hi) {
    const size_t m = lo + (hi - lo) / 2;
    const int32_t* e = t + 4 * m;
    if (v < e[0]) {
      hi = m;
    } else if (v > e[1]) {
      lo = m + 1;
    } else {
      if (e[3] == 2 && (v - e[0]) % 2 != 0) return r;
      return static_cast<char32_t>(v + e[2]);
    }
  }
  return r;
}

// decodeAt decodes the rune at s[i] (ASCII without the call).
utf8::Decoded decodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  return DecodeRune(s.substr(i));
}

utf8::Decoded decodeLast(std::string_view s) {
  const auto b = static_cast<unsigned char>(s.back());
  if (b < 0x80) return {b, 1};
  return DecodeLastRune(s);
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// containsRune reports whether cutset has r; an invalid sequence there stands for RuneError.
bool containsRune(std::string_view cutset, char32_t r) {
  for (size_t i = 0; i < cutset.size();) {
    const auto d = decodeAt(cutset, i);
    if (d.rune == r) return true;
    i += d.size;
  }
  return false;
}

std::string mapRunes(std::string_view s, char32_t (*mapping)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = decodeAt(s, i);
    // An invalid byte decodes as RuneError and is written as U+FFFD.
    utf8::AppendRune(out, mapping(d.rune));
    i += d.size;
  }
  return out;
}

// ---- number parsing ----

Error numError(std::string_view func, std::string_view num, const Error& err) {
  return Error(std::make_shared<NumError>(std::string(func), std::string(num), err));
}

bool validBits(int bits) { return bits >= 0 && bits <= 64; }

Error bitSizeError(std::string_view func, std::string_view num, int bits) {
  return numError(func, num, New("invalid bit size " + FormatInt(bits)));
}

// parseUintDigits is the decimal loop of strconv.ParseUint: a bad digit is a syntax error, an
// overflow a range error, whichever comes first.
Result<uint64_t> parseUintDigits(std::string_view s, int bits, std::string_view func, std::string_view num) {
  if (s.empty()) return std::unexpected(numError(func, num, ErrSyntax));
  const uint64_t maxVal = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / 10 + 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(numError(func, num, ErrSyntax));
    if (n >= cutoff) return std::unexpected(numError(func, num, ErrRange));
    n *= 10;
    const uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    if (n1 < n || n1 > maxVal) return std::unexpected(numError(func, num, ErrRange));
    n = n1;
  }
  return n;
}

char lower(char c) { return static_cast<char>(c | 0x20); }

// hasPrefixFold reports whether s starts with the lower-case ASCII word, ignoring case.
bool hasPrefixFold(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lower(s[i]) != word[i]) return false;
  }
  return true;
}

// underscoreOK reports whether the underscores in s sit only between digits (or after a base
// prefix), as number literals allow.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// floatSyntaxOK checks s against the grammar of floating-point literals (decimal, or hexadecimal
// with a mandatory p exponent; underscores between digits).
bool floatSyntaxOK(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a p exponent
  }
  if (i != s.size()) return false;
  return !underscores || underscoreOK(s);
}

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// ---- float formatting (the digit rules of strconv) ----

struct FloatInfo {
  int mantbits, expbits, bias;
};
constexpr FloatInfo kFloat32{23, 8, -127};
constexpr FloatInfo kFloat64{52, 11, -1023};

// Decimal is a digit string d (no leading or trailing zeros) with the decimal point dp digits
// from its start; zero has no digits.
struct Decimal {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void trimDecimal(Decimal& dec) {
  size_t lead = 0;
  while (lead < dec.d.size() && dec.d[lead] == '0') ++lead;
  if (lead == dec.d.size()) {
    dec.d.clear();
    dec.dp = 0;
    return;
  }
  dec.d.erase(0, lead);
  dec.dp -= static_cast<int>(lead);
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
}

// fromChars reads to_chars output ("d.ddde+XX" or "ddd.ddd") of a non-negative value.
void fromChars(std::string_view text, Decimal& dec) {
  dec.d.clear();
  int intDigits = -1;
  int exp = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      dec.d.push_back(c);
    } else if (c == '.') {
      intDigits = dec.nd();
    } else if (c == 'e') {
      std::from_chars(text.data() + i + (text[i + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
      break;
    }
  }
  if (intDigits < 0) intDigits = dec.nd();
  dec.dp = intDigits + exp;
  trimDecimal(dec);
}

template <class F>
void shortestDigits(F v, Decimal& dec) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  fromChars(std::string_view(buf, r.ptr - buf), dec);
}

void precisionDigits(double v, std::chars_format form, int prec, Decimal& dec) {
  // Fixed notation of the largest double has 309 integer digits.
  const size_t need = static_cast<size_t>(prec) + 340;
  char small[512];
  std::string big;
  char* buf = small;
  if (need > sizeof small) {
    big.resize(need);
    buf = big.data();
  }
  const auto r = std::to_chars(buf, buf + need, v, form, prec);
  fromChars(std::string_view(buf, r.ptr - buf), dec);
}

void appendExp(std::string& dst, int exp, int minDigits) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + exp % 10);
    exp /= 10;
  } while (exp > 0);
  while (n < minDigits) digits[n++] = '0';
  while (n > 0) dst.push_back(digits[--n]);
}

// %e: -d.ddddde±dd
void fmtE(std::string& dst, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) dst.push_back('-');
  dst.push_back(d.nd() != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    const int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      dst.append(d.d, i, m - i);
      i = m;
    }
    if (i <= prec) dst.append(static_cast<size_t>(prec - i + 1), '0');
  }
  dst.push_back(fmt);
  int exp = d.nd() == 0 ? 0 : d.dp - 1;
  dst.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  appendExp(dst, exp, 2);
}

// %f: -ddddddd.ddddd
void fmtF(std::string& dst, bool neg, const Decimal& d, int prec) {
  if (neg) dst.push_back('-');
  if (d.dp > 0) {
    const int m = std::min(d.nd(), d.dp);
    dst.append(d.d, 0, m);
    if (m < d.dp) dst.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    dst.push_back('0');
  }
  if (prec > 0) {
    dst.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      dst.push_back(j >= 0 && j < d.nd() ? d.d[j] : '0');
    }
  }
}

// %b: -ddddddddp±ddd
void fmtB(std::string& dst, bool neg, uint64_t mant, int exp, const FloatInfo& flt) {
  if (neg) dst.push_back('-');
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, mant);
  dst.append(buf, r.ptr);
  dst.push_back('p');
  exp -= flt.mantbits;
  if (exp >= 0) dst.push_back('+');
  r = std::to_chars(buf, buf + sizeof buf, exp);
  dst.append(buf, r.ptr);
}

// %x: -0x1.yyyyyyp±ddd
void fmtX(std::string& dst, int prec, char fmt, bool neg, uint64_t mant, int exp, const FloatInfo& flt) {
  if (mant == 0) exp = 0;
  // Shift digits so the leading 1 (if any) is at bit 60.
  mant <<= 60 - flt.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;  // rounding carried into a new leading digit
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (neg) dst.push_back('-');
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  dst.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  appendExp(dst, exp, 2);
}

void formatDigits(std::string& dst, bool shortest, bool neg, const Decimal& digs, int prec, char fmt) {
  switch (fmt) {
    case 'e':
    case 'E':
      fmtE(dst, neg, digs, prec, fmt);
      return;
    case 'f':
      fmtF(dst, neg, digs, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
      // %e is used if the exponent from the conversion is less than -4 or greater than or equal
      // to the precision; for the shortest form the cut is at 6.
      if (shortest) eprec = 6;
      const int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd()) prec = digs.nd();
        fmtE(dst, neg, digs, prec - 1, static_cast<char>(fmt + 'e' - 'g'));
        return;
      }
      if (prec > digs.dp) prec = digs.nd();
      fmtF(dst, neg, digs, std::max(prec - digs.dp, 0));
      return;
    }
    default:
      dst.push_back('%');
      dst.push_back(fmt);
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = decodeAt(s, 0);
    if (!isSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const auto d = decodeLast(s);
    if (!isSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  if (isASCII(cutset)) {
    while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
  }
  while (!s.empty()) {
    const auto d = decodeAt(s, 0);
    if (!containsRune(cutset, d.rune)) break;
    s.remove_prefix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  if (isASCII(cutset)) {
    while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
  }
  while (!s.empty()) {
    const auto d = decodeLast(s);
    if (!containsRune(cutset, d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::string ToLower(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return mapRunes(s, toLowerRune);
}

std::string ToUpper(std::string_view s) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return mapRunes(s, toUpperRune);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto da = decodeAt(a, i);
    const auto db = decodeAt(b, j);
    i += da.size;
    j += db.size;
    if (da.rune == db.rune) continue;
    if (foldRune(da.rune) != foldRune(db.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One element per rune (an invalid byte is a rune of its own); the last takes the rest.
    const size_t runes = utf8::RuneCount(s);
    size_t limit = n < 0 || static_cast<size_t>(n) > runes ? runes : static_cast<size_t>(n);
    for (; limit > 1; --limit) {
      const size_t size = decodeAt(s, 0).size;
      out.emplace_back(s.substr(0, size));
      s.remove_prefix(size);
    }
    if (limit == 1) out.emplace_back(s);
    return out;
  }
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    const size_t m = s.find(sep);
    if (m == std::string_view::npos) break;
    out.emplace_back(s.substr(0, m));
    s.remove_prefix(m + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) { return SplitN(s, sep, -1); }

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const auto d = decodeAt(s, i);
    if (isSpace(d.rune)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  if (parts.empty()) return {};
  size_t size = sep.size() * (parts.size() - 1);
  for (const auto& p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with) {
  std::string out;
  if (old.empty()) {
    // An empty pattern matches before every rune and at the end.
    out.reserve(s.size() + (s.size() + 1) * with.size());
    out.append(with);
    for (size_t i = 0; i < s.size();) {
      const size_t size = decodeAt(s, i).size;
      out.append(s.substr(i, size));
      out.append(with);
      i += size;
    }
    return out;
  }
  out.reserve(s.size());
  size_t start = 0;
  for (;;) {
    const size_t m = s.find(old, start);
    if (m == std::string_view::npos) break;
    out.append(s.substr(start, m - start));
    out.append(with);
    start = m + old.size();
  }
  out.append(s.substr(start));
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  constexpr std::string_view kFunc = "ParseInt";
  if (s.empty()) return std::unexpected(numError(kFunc, s, ErrSyntax));
  if (!validBits(bits)) return std::unexpected(bitSizeError(kFunc, s, bits));
  if (bits == 0) bits = 64;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto un = parseUintDigits(digits, bits, kFunc, s);
  if (!un) return std::unexpected(un.error());
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return std::unexpected(numError(kFunc, s, ErrRange));
  if (neg && *un > cutoff) return std::unexpected(numError(kFunc, s, ErrRange));
  // -cutoff is the smallest value; negate in unsigned arithmetic so it does not overflow.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  constexpr std::string_view kFunc = "ParseUint";
  if (s.empty()) return std::unexpected(numError(kFunc, s, ErrSyntax));
  if (!validBits(bits)) return std::unexpected(bitSizeError(kFunc, s, bits));
  if (bits == 0) bits = 64;
  return parseUintDigits(s, bits, kFunc, s);
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFunc = "ParseFloat";
  // Infinity and NaN, case-insensitive; a sign is allowed on infinity only.
  {
    std::string_view rest = s;
    const bool hasSign = !rest.empty() && (rest[0] == '+' || rest[0] == '-');
    if (hasSign) rest.remove_prefix(1);
    auto is = [&](std::string_view word) { return rest.size() == word.size() && hasPrefixFold(rest, word); };
    if (is("inf") || is("infinity")) {
      return (hasSign && s[0] == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
    }
    if (!hasSign && is("nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  if (!floatSyntaxOK(s)) return std::unexpected(numError(kFunc, s, ErrSyntax));
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // The syntax is checked above; strtod in the C locale does the correctly rounded conversion of
  // both decimal and hexadecimal forms and saturates to infinity on overflow.
  const double v = strtod_l(clean.c_str(), nullptr, cLocale());
  if (std::isinf(v)) return std::unexpected(numError(kFunc, s, ErrRange));
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::unexpected(numError("ParseBool", s, ErrSyntax));
}

std::string FormatInt(int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void AppendFloat(std::string& dst, double val, char fmt, int prec, int bits) {
  const FloatInfo& flt = bits == 32 ? kFloat32 : kFloat64;
  uint64_t raw;
  if (bits == 32) {
    const auto f = static_cast<float>(val);
    uint32_t b32;
    std::memcpy(&b32, &f, sizeof b32);
    raw = b32;
    val = f;
  } else {
    std::memcpy(&raw, &val, sizeof raw);
  }
  const bool neg = (raw >> (flt.expbits + flt.mantbits)) != 0;
  int exp = static_cast<int>(raw >> flt.mantbits) & ((1 << flt.expbits) - 1);
  uint64_t mant = raw & ((uint64_t{1} << flt.mantbits) - 1);
  if (exp == (1 << flt.expbits) - 1) {
    dst.append(mant != 0 ? "NaN" : neg ? "-Inf" : "+Inf");
    return;
  }
  if (exp == 0) {
    ++exp;  // denormal
  } else {
    mant |= uint64_t{1} << flt.mantbits;
  }
  exp += flt.bias;
  if (fmt == 'b') {
    fmtB(dst, neg, mant, exp, flt);
    return;
  }
  if (fmt == 'x' || fmt == 'X') {
    fmtX(dst, prec, fmt, neg, mant, exp, flt);
    return;
  }
  const double mag = std::fabs(val);
  Decimal digs;
  const bool shortest = prec < 0;
  if (shortest) {
    if (bits == 32) {
      shortestDigits(static_cast<float>(mag), digs);
    } else {
      shortestDigits(mag, digs);
    }
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(digs.nd() - 1, 0);
        break;
      case 'f':
        prec = std::max(digs.nd() - digs.dp, 0);
        break;
      case 'g':
      case 'G':
        prec = digs.nd();
        break;
    }
  } else {
    switch (fmt) {
      case 'e':
      case 'E':
        precisionDigits(mag, std::chars_format::scientific, prec, digs);
        break;
      case 'f':
        precisionDigits(mag, std::chars_format::fixed, prec, digs);
        break;
      case 'g':
      case 'G':
        if (prec == 0) prec = 1;
        precisionDigits(mag, std::chars_format::scientific, prec - 1, digs);
        break;
    }
  }
  formatDigits(dst, shortest, neg, digs, prec, fmt);
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits);
  return out;
}

}  // namespace base
