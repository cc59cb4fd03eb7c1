#include "base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_member.h"
#include "base/utf8.h"

namespace base::json {
namespace {

// Raw values travel inside a document as binary data with this private subtype; any other binary
// value is ordinary bytes and is written as base64, as []byte is by the peers.
constexpr uint64_t kRawSubtype = 0x5157524157ULL;

// Invalid UTF-8 in a string is written as this escape (one per bad byte), byte for byte what the
// peers' encoder writes.
constexpr std::string_view kBadUTF8 = "\\ufffd";

// Nesting deeper than this is refused unless a reader asks for less; it bounds the scanner's stack
// and the decoder's.
constexpr size_t kMaxDepth = DefaultMaxDepth;
constexpr std::string_view kMaxDepthContext = "exceeded max depth";

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Eight bytes at a time: whether any of the eight at p is one a string literal cannot hold as it
// is (a control byte, a quote, a backslash), or, with beyondASCII, any byte of 0x80 or above, or,
// with html, '<', '>' or '&'. Each test is exact for "some byte of the word"; the caller looks at
// the bytes one by one when the answer is yes.
inline bool wordNeedsLook(const char* p, bool beyondASCII, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  auto hasZero = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  if (beyondASCII && (v & kHigh) != 0) return true;
  // Bytes below 0x20; a byte of 0x80 or above never counts here (~v clears its high bit).
  if (((v - kOnes * 0x20) & ~v & kHigh) != 0) return true;
  if (hasZero(v ^ (kOnes * '"')) || hasZero(v ^ (kOnes * '\\'))) return true;
  if (html && (hasZero(v ^ (kOnes * '<')) || hasZero(v ^ (kOnes * '>')) || hasZero(v ^ (kOnes * '&')))) return true;
  return false;
}

struct Rune {
  char32_t r;
  size_t size;
};

// decodeRune follows Go's utf8.DecodeRune: surrogates, overlong forms and truncated sequences are
// invalid and decode as RuneError of width 1.
Rune decodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t(b0 & 0x1F) << 6 | char32_t(p[1] & 0x3F), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {char32_t(b0 & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {char32_t(b0 & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
                char32_t(p[3] & 0x3F),
            4};
  }
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r < 0xE000) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// quoteChar names the offending byte in a syntax error the way the peers do: the byte read as a
// Latin-1 character and quoted like a Go string literal, between single quotes.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x7F) {
        s += char(c);
      } else if (c < 0xA1 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendRune(s, c);
      }
  }
  s += '\'';
  return s;
}

Error syntaxError(std::string msg, int64_t offset) {
  return Error(std::make_shared<SyntaxError>(std::move(msg), offset));
}

// ---- Scanner: a byte-at-a-time state machine with the peers' states, so that every syntax error
// reads exactly as theirs does.

enum Op : uint8_t {
  kContinue,
  kBeginLiteral,
  kBeginObject,
  kObjectKey,
  kObjectValue,
  kEndObject,
  kBeginArray,
  kArrayValue,
  kEndArray,
  kSkipSpace,
  kEnd,
  kError,
};

enum class St : uint8_t {
  BeginValueOrEmpty,
  BeginValue,
  BeginStringOrEmpty,
  BeginString,
  EndValue,
  EndTop,
  InString,
  InStringEsc,
  InStringEscU,
  InStringEscU1,
  InStringEscU12,
  InStringEscU123,
  Neg,
  One,
  Zero,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
  Error,
};

enum ParseState : uint8_t { kParseObjectKey, kParseObjectValue, kParseArrayValue };

inline bool isSpace(unsigned char c) { return c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\n'); }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
 public:
  explicit Scanner(size_t maxDepth = kMaxDepth) : max_depth_(std::min(maxDepth, kMaxDepth)) {}
  // Next feeds one byte of input.
  int Next(unsigned char c) {
    ++bytes_;
    return step(c);
  }

  // Eof reports whether the input seen so far is one complete value.
  bool Eof() {
    if (failed()) return false;
    if (end_top_) return true;
    step(' ');
    if (end_top_) return true;
    if (!failed()) fail("unexpected end of JSON input");
    return false;
  }

  bool failed() const { return st_ == St::Error; }
  bool endTop() const { return end_top_; }

  // SkipStringRun takes, inside a string literal, the run of plain bytes at p (neither a quote, a
  // backslash nor a control byte) as Next would one by one, and returns its length: long strings
  // are scanned without a step per byte.
  size_t SkipStringRun(const char* p, size_t n) {
    if (st_ != St::InString) return 0;
    size_t k = 0;
    while (k + 8 <= n && !wordNeedsLook(p + k, false, false)) k += 8;
    while (k < n) {
      const unsigned char c = static_cast<unsigned char>(p[k]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++k;
    }
    bytes_ += k;
    return k;
  }
  size_t depth() const { return parse_.size(); }
  ParseState top() const { return ParseState(parse_.back()); }
  Error err() const { return syntaxError(msg_, off_); }

 private:
  int step(unsigned char c) {
    switch (st_) {
      case St::BeginValueOrEmpty:
        if (isSpace(c)) return kSkipSpace;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case St::BeginValue:
        return beginValue(c);
      case St::BeginStringOrEmpty:
        if (isSpace(c)) return kSkipSpace;
        if (c == '}') {
          parse_.back() = kParseObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case St::BeginString:
        return beginString(c);
      case St::EndValue:
        return endValue(c);
      case St::EndTop:
        return endTop(c);
      case St::InString:
        if (c == '"') {
          st_ = St::EndValue;
          return kContinue;
        }
        if (c == '\\') {
          st_ = St::InStringEsc;
          return kContinue;
        }
        if (c < 0x20) return error(c, "in string literal");
        return kContinue;
      case St::InStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            st_ = St::InString;
            return kContinue;
          case 'u':
            st_ = St::InStringEscU;
            return kContinue;
        }
        return error(c, "in string escape code");
      case St::InStringEscU:
        return hex(c, St::InStringEscU1);
      case St::InStringEscU1:
        return hex(c, St::InStringEscU12);
      case St::InStringEscU12:
        return hex(c, St::InStringEscU123);
      case St::InStringEscU123:
        return hex(c, St::InString);
      case St::Neg:
        if (c == '0') {
          st_ = St::Zero;
          return kContinue;
        }
        if (c >= '1' && c <= '9') {
          st_ = St::One;
          return kContinue;
        }
        return error(c, "in numeric literal");
      case St::One:
        if (isDigit(c)) return kContinue;
        return zero(c);
      case St::Zero:
        return zero(c);
      case St::Dot:
        if (isDigit(c)) {
          st_ = St::Dot0;
          return kContinue;
        }
        return error(c, "after decimal point in numeric literal");
      case St::Dot0:
        if (isDigit(c)) return kContinue;
        if (c == 'e' || c == 'E') {
          st_ = St::E;
          return kContinue;
        }
        return endValue(c);
      case St::E:
        if (c == '+' || c == '-') {
          st_ = St::ESign;
          return kContinue;
        }
        return eSign(c);
      case St::ESign:
        return eSign(c);
      case St::E0:
        if (isDigit(c)) return kContinue;
        return endValue(c);
      case St::T:
        return lit(c, 'r', St::Tr, "in literal true (expecting 'r')");
      case St::Tr:
        return lit(c, 'u', St::Tru, "in literal true (expecting 'u')");
      case St::Tru:
        return lit(c, 'e', St::EndValue, "in literal true (expecting 'e')");
      case St::F:
        return lit(c, 'a', St::Fa, "in literal false (expecting 'a')");
      case St::Fa:
        return lit(c, 'l', St::Fal, "in literal false (expecting 'l')");
      case St::Fal:
        return lit(c, 's', St::Fals, "in literal false (expecting 's')");
      case St::Fals:
        return lit(c, 'e', St::EndValue, "in literal false (expecting 'e')");
      case St::N:
        return lit(c, 'u', St::Nu, "in literal null (expecting 'u')");
      case St::Nu:
        return lit(c, 'l', St::Nul, "in literal null (expecting 'l')");
      case St::Nul:
        return lit(c, 'l', St::EndValue, "in literal null (expecting 'l')");
      case St::Error:
        return kError;
    }
    return kError;
  }

  int beginValue(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    switch (c) {
      case '{':
        st_ = St::BeginStringOrEmpty;
        return push(c, kParseObjectKey, kBeginObject);
      case '[':
        st_ = St::BeginValueOrEmpty;
        return push(c, kParseArrayValue, kBeginArray);
      case '"':
        st_ = St::InString;
        return kBeginLiteral;
      case '-':
        st_ = St::Neg;
        return kBeginLiteral;
      case '0':
        st_ = St::Zero;
        return kBeginLiteral;
      case 't':
        st_ = St::T;
        return kBeginLiteral;
      case 'f':
        st_ = St::F;
        return kBeginLiteral;
      case 'n':
        st_ = St::N;
        return kBeginLiteral;
    }
    if (c >= '1' && c <= '9') {
      st_ = St::One;
      return kBeginLiteral;
    }
    return error(c, "looking for beginning of value");
  }

  int beginString(unsigned char c) {
    if (isSpace(c)) return kSkipSpace;
    if (c == '"') {
      st_ = St::InString;
      return kBeginLiteral;
    }
    return error(c, "looking for beginning of object key string");
  }

  int endValue(unsigned char c) {
    if (parse_.empty()) {
      st_ = St::EndTop;
      end_top_ = true;
      return endTop(c);
    }
    if (isSpace(c)) {
      st_ = St::EndValue;
      return kSkipSpace;
    }
    switch (parse_.back()) {
      case kParseObjectKey:
        if (c == ':') {
          parse_.back() = kParseObjectValue;
          st_ = St::BeginValue;
          return kObjectKey;
        }
        return error(c, "after object key");
      case kParseObjectValue:
        if (c == ',') {
          parse_.back() = kParseObjectKey;
          st_ = St::BeginString;
          return kObjectValue;
        }
        if (c == '}') {
          pop();
          return kEndObject;
        }
        return error(c, "after object key:value pair");
      default:
        if (c == ',') {
          st_ = St::BeginValue;
          return kArrayValue;
        }
        if (c == ']') {
          pop();
          return kEndArray;
        }
        return error(c, "after array element");
    }
  }

  // endTop reports a non-space byte after the value as an error but still signals the end, so a
  // caller that only wants the first value can stop there.
  int endTop(unsigned char c) {
    if (!isSpace(c)) error(c, "after top-level value");
    return kEnd;
  }

  int zero(unsigned char c) {
    if (c == '.') {
      st_ = St::Dot;
      return kContinue;
    }
    if (c == 'e' || c == 'E') {
      st_ = St::E;
      return kContinue;
    }
    return endValue(c);
  }

  int eSign(unsigned char c) {
    if (isDigit(c)) {
      st_ = St::E0;
      return kContinue;
    }
    return error(c, "in exponent of numeric literal");
  }

  int hex(unsigned char c, St next) {
    if (isHex(c)) {
      st_ = next;
      return kContinue;
    }
    return error(c, "in \\u hexadecimal character escape");
  }

  int lit(unsigned char c, unsigned char want, St next, const char* context) {
    if (c == want) {
      st_ = next;
      return kContinue;
    }
    return error(c, context);
  }

  int push(unsigned char c, ParseState p, int success) {
    parse_.push_back(p);
    if (parse_.size() <= max_depth_) return success;
    return error(c, kMaxDepthContext);
  }

  void pop() {
    parse_.pop_back();
    if (parse_.empty()) {
      st_ = St::EndTop;
      end_top_ = true;
    } else {
      st_ = St::EndValue;
    }
  }

  int error(unsigned char c, std::string_view context) {
    std::string msg = "invalid character ";
    msg += quoteChar(c);
    msg += ' ';
    msg += context;
    fail(std::move(msg));
    return kError;
  }

  void fail(std::string msg) {
    st_ = St::Error;
    msg_ = std::move(msg);
    off_ = bytes_;
  }

  St st_ = St::BeginValue;
  bool end_top_ = false;
  std::vector<uint8_t> parse_;
  size_t max_depth_;
  int64_t bytes_ = 0;
  std::string msg_;
  int64_t off_ = 0;
};

// ---- Decoding

int getu4(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int r = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const unsigned char c = s[k];
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return -1;
    r = r * 16 + v;
  }
  return r;
}

// unquoteInto decodes a scanned string literal (quotes included) as the peers do: invalid UTF-8
// bytes and unpaired surrogate escapes become U+FFFD.
void unquoteInto(std::string& out, std::string_view lit) {
  std::string_view s = lit.substr(1, lit.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no decoding in one go.
    size_t j = i;
    while (j < s.size()) {
      const unsigned char c = s[j];
      if (c == '\\') break;
      if (c < 0x80) {
        ++j;
        continue;
      }
      const Rune d = decodeRune(s, j);
      if (d.r == kRuneError && d.size == 1) break;
      j += d.size;
    }
    out.append(s, i, j - i);
    i = j;
    if (i >= s.size()) break;
    if (s[i] != '\\') {
      appendRune(out, kRuneError);
      ++i;
      continue;
    }
    const char e = s[i + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        i += 2;
        break;
      case 'f':
        out.push_back('\f');
        i += 2;
        break;
      case 'n':
        out.push_back('\n');
        i += 2;
        break;
      case 'r':
        out.push_back('\r');
        i += 2;
        break;
      case 't':
        out.push_back('\t');
        i += 2;
        break;
      case 'u': {
        char32_t r = char32_t(getu4(s, i));
        i += 6;
        if (r >= 0xD800 && r < 0xE000) {
          const int r2 = getu4(s, i);
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (char32_t(r2) - 0xDC00);
            i += 6;
          } else {
            r = kRuneError;
          }
        }
        appendRune(out, r);
        break;
      }
      default:  // \\ \/ \"
        out.push_back(e);
        i += 2;
    }
  }
}

Error typeError(char first, std::string_view type) {
  return New(MismatchText("", type, KindName(std::string_view(&first, 1))));
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

// number decodes a scanned numeric literal: integers that fit stay integers, others are doubles;
// a literal beyond the double range is an error, as for the peers.
template <class J>
Result<J> number(std::string_view lit) {
  const bool integral = lit.find_first_of(".eE") == std::string_view::npos;
  if (integral && lit != "-0") {
    int64_t i;
    auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), i);
    if (ec == std::errc() && p == lit.data() + lit.size()) return J(i);
    if (lit[0] != '-') {
      uint64_t u;
      auto [p2, ec2] = std::from_chars(lit.data(), lit.data() + lit.size(), u);
      if (ec2 == std::errc() && p2 == lit.data() + lit.size()) return J(u);
    }
  }
  const std::string buf(lit);
  const double d = strtod_l(buf.c_str(), nullptr, cLocale());
  if (std::isinf(d))
    return std::unexpected(New(MismatchText("", "float64", "number " + buf)));
  return J(d);
}

// decode builds a document from text the scanner has accepted, without recursion.
template <class J>
Result<J> decode(std::string_view s) {
  J root;
  struct Frame {
    J* node;
    std::string key;
  };
  std::vector<Frame> stack;
  size_t i = 0;
  auto place = [&](J&& v) -> J* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    J& slot = (*f.node)[f.key];  // a repeated key: the last one wins
    slot = std::move(v);
    return &slot;
  };
  auto literalEnd = [&](size_t from) {
    // Only strings need care; other literals end at a structural byte or space.
    if (s[from] == '"') {
      size_t k = from + 1;
      while (s[k] != '"') k += s[k] == '\\' ? 2 : 1;
      return k + 1;
    }
    size_t k = from;
    while (k < s.size() && !isSpace(s[k]) && s[k] != ',' && s[k] != ']' && s[k] != '}') ++k;
    return k;
  };
  bool expectKey = false;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size()) break;
    const char c = s[i];
    if (c == ',') {
      ++i;
      expectKey = !stack.empty() && stack.back().node->is_object();
      continue;
    }
    if (c == '}' || c == ']') {
      stack.pop_back();
      ++i;
      expectKey = false;
      continue;
    }
    if (expectKey) {
      const size_t e = literalEnd(i);
      stack.back().key.clear();
      unquoteInto(stack.back().key, s.substr(i, e - i));
      i = skipSpace(s, e) + 1;  // past ':'
      expectKey = false;
      continue;
    }
    if (c == '{') {
      J* n = place(J::object());
      stack.push_back({n, {}});
      ++i;
      expectKey = true;
      continue;
    }
    if (c == '[') {
      J* n = place(J::array());
      stack.push_back({n, {}});
      ++i;
      continue;
    }
    const size_t e = literalEnd(i);
    const std::string_view lit = s.substr(i, e - i);
    switch (c) {
      case '"': {
        std::string str;
        unquoteInto(str, lit);
        place(J(std::move(str)));
        break;
      }
      case 't':
        place(J(true));
        break;
      case 'f':
        place(J(false));
        break;
      case 'n':
        place(J(nullptr));
        break;
      default: {
        auto n = number<J>(lit);
        if (!n) return std::unexpected(n.error());
        place(std::move(*n));
      }
    }
    i = e;
  }
  return root;
}

template <class J>
Result<J> parse(std::string_view s, const ParseOptions& opts) {
  if (Error err = Valid(s, opts)) return std::unexpected(err);
  try {
    return decode<J>(s);
  } catch (const std::exception& e) {
    return std::unexpected(New(std::string("json: ") + e.what()));
  }
}

// compact copies one valid value without the white space between its tokens, as the peers do for
// embedded raw JSON; the bytes of every token stay as they were, except that with escape the bytes
// <, > and & and the characters U+2028 and U+2029 (which valid JSON holds only inside strings) are
// written as \u escapes, as the peers' encoder does for a raw value it embeds.
// On failure out is left as it was.
bool compact(std::string_view s, std::string& out, bool escape = false) {
  Scanner sc;
  const size_t mark = out.size();
  out.reserve(out.size() + s.size());
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (escape) {
      if (c == '<' || c == '>' || c == '&') {
        out.append(s, start, i - start);
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        start = i + 1;
      } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & ~1u) == 0xA8) {
        out.append(s, start, i - start);
        out += "\\u202";
        out.push_back(kHex[s[i + 2] & 0xF]);
        start = i + 3;
      }
    }
    const int op = sc.Next(c);
    if (sc.failed()) {
      out.resize(mark);
      return false;
    }
    if (op == kSkipSpace || op == kEnd) {
      if (i > start) out.append(s, start, i - start);
      start = i + 1;
    } else if (!escape) {
      // The plain bytes of a string literal are copied as they are: no step per byte.
      i += sc.SkipStringRun(s.data() + i + 1, s.size() - i - 1);
    }
  }
  if (!sc.Eof()) {
    out.resize(mark);
    return false;
  }
  if (s.size() > start) out.append(s, start, s.size() - start);
  return true;
}

void appendBase64(std::string& out, const std::vector<uint8_t>& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

void appendInt(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <class J>
void appendValue(std::string& out, const J& v, Escaping escape = Escaping::Peers) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      appendInt(out, v.template get<int64_t>());
      return;
    case value_t::number_unsigned:
      appendInt(out, v.template get<uint64_t>());
      return;
    case value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case value_t::string:
      AppendString(out, v.template get_ref<const typename J::string_t&>(), escape);
      return;
    case value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kRawSubtype) {
        out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
      } else {
        appendBase64(out, bin);
      }
      return;
    }
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e, escape);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key(), escape);
        out.push_back(':');
        appendValue(out, it.value(), escape);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

namespace {

// wantPhrase: the type a decoder wanted, as a reader says it ("int64" is "an integer").
std::string wantPhrase(std::string_view type) {
  if (type == "string") return "a string";
  if (type == "bool") return "a boolean";
  if (type == "object") return "an object";
  if (type == "array") return "an array";
  if (type == "float64" || type == "float32" || type == "number") return "a number";
  const bool unsignedInt = type.starts_with("uint");
  std::string_view bits = type.substr(unsignedInt ? 4 : 3);
  if (type.starts_with(unsignedInt ? "uint" : "int") &&
      bits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (bits.empty() || bits == "64") return unsignedInt ? "an unsigned integer" : "an integer";
    if (unsignedInt) return "an unsigned " + std::string(bits) + "-bit integer";
    return (bits == "8" ? "an " : "a ") + std::string(bits) + "-bit integer";
  }
  return std::string(type);
}

// gotPhrase: what came instead ("string" is "a string", "number 1.5" is "the number 1.5").
std::string gotPhrase(std::string_view kind) {
  if (kind == "string") return "a string";
  if (kind == "bool") return "a boolean";
  if (kind == "object") return "an object";
  if (kind == "array") return "an array";
  if (kind == "number") return "a number";
  if (kind.starts_with("number ")) return "the " + std::string(kind);
  return std::string(kind);
}

}  // namespace

std::string MismatchText(std::string_view target, std::string_view want, std::string_view got) {
  return "decode " + (target.empty() ? std::string("value") : std::string(target)) + ": want " + wantPhrase(want) +
         ", got " + gotPhrase(got);
}

std::string_view KindName(std::string_view raw) {
  size_t i = 0;
  while (i < raw.size() && isSpace(raw[i])) ++i;
  if (i == raw.size()) return "null";
  switch (raw[i]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

template <Document J>
std::string_view KindName(const J& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}
template std::string_view KindName(const nlohmann::json& v);
template std::string_view KindName(const nlohmann::ordered_json& v);

// ---- Encoding

namespace {

// appendQuoted writes s as a JSON string. html escapes <, > and &. minimal writes only the escapes
// JSON requires (\b and \f in their short forms, invalid UTF-8 as the character U+FFFD, U+2028 and
// U+2029 as they are); otherwise as the peers' encoder does.
// asciiEscapeBytes is how many bytes the escapes of s's ASCII characters add: what a string of
// many megabytes is reserved for at once (the rarer escapes beyond ASCII grow it as they come).
size_t asciiEscapeBytes(std::string_view s, bool html, bool minimal) {
  size_t extra = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size() && !wordNeedsLook(s.data() + i, false, html)) {
      i += 8;
      continue;
    }
    const unsigned char b = s[i++];
    if (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t' || (minimal && (b == '\b' || b == '\f'))) {
      extra += 1;
    } else if (b < 0x20 || (html && (b == '<' || b == '>' || b == '&'))) {
      extra += 5;
    }
  }
  return extra;
}

void appendQuoted(std::string& out, std::string_view s, bool html, bool minimal) {
  // A short text is reserved for as it is; a long one for its escapes too, and for the few bytes a
  // writer closes its object or array with after it, which would otherwise grow it to twice its size.
  out.reserve(out.size() + s.size() + 2 + (s.size() >= 4096 ? asciiEscapeBytes(s, html, minimal) + 16 : 0));
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && (b == '<' || b == '>' || b == '&'))) {
        ++i;
        // A long run of plain ASCII goes on eight bytes at a time.
        if (i + 16 <= s.size() && !wordNeedsLook(s.data() + i, true, html)) {
          i += 8;
          while (i + 8 <= s.size() && !wordNeedsLook(s.data() + i, true, html)) i += 8;
        }
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (minimal) {
            out += b == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    // Most text beyond ASCII is made of three-byte characters that need no checks past their
    // continuation bytes (not the lead bytes of overlong forms or surrogates, and not U+2028 or
    // U+2029 when those are escaped).
    if (b >= 0xE1 && b != 0xED && i + 2 < s.size()) {
      const unsigned char c1 = s[i + 1], c2 = s[i + 2];
      if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80 && (minimal || b != 0xE2 || c1 != 0x80 || (c2 & 0xFE) != 0xA8) &&
          b <= 0xEF) {
        i += 3;
        continue;
      }
    }
    const Rune d = decodeRune(s, i);
    if (d.r == kRuneError && d.size == 1) {
      out.append(s, start, i - start);
      out += minimal ? std::string_view("\xEF\xBF\xBD") : kBadUTF8;  // U+FFFD, as a character or escaped
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them so the text can be embedded in a script.
    if (!minimal && (d.r == 0x2028 || d.r == 0x2029)) {
      out.append(s, start, i - start);
      out += "\\u202";
      out.push_back(kHex[d.r & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html) { appendQuoted(out, s, html, false); }

void AppendString(std::string& out, std::string_view s, Escaping escape) {
  if (escape == Escaping::Minimal) return appendQuoted(out, s, false, true);
  appendQuoted(out, s, true, false);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void AppendFloat(std::string& out, double v, int bits) {
  if (!std::isfinite(v) || (bits == 32 && std::fabs(v) > std::numeric_limits<float>::max())) {
    // Not representable in JSON; null keeps the output well-formed.
    out += "null";
    return;
  }
  // Shortest digits that read back exactly, then laid out the way the peers' encoder does.
  char buf[64];
  std::to_chars_result r;
  bool expForm;
  if (bits == 32) {
    const float f = static_cast<float>(v);
    const float abs = std::fabs(f);
    expForm = abs != 0 && (abs < 1e-6f || abs >= 1e21f);
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    const double abs = std::fabs(v);
    expForm = abs != 0 && (abs < 1e-6 || abs >= 1e21);
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e(+|-)dd
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const size_t epos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (neg) out.push_back('-');
  if (expForm) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int e = exp < 0 ? -exp : exp;
    // Two exponent digits at least, except that a negative one loses its leading zero ("1e-7").
    if (e < 10 && exp >= 0) out.push_back('0');
    appendInt(out, e);
    return;
  }
  if (exp >= 0) {
    const size_t intLen = size_t(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  } else {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  }
}

std::string Marshal(const nlohmann::json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string Marshal(const nlohmann::ordered_json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

void AppendMarshal(std::string& out, const nlohmann::json& v) { appendValue(out, v); }
void AppendMarshal(std::string& out, const nlohmann::ordered_json& v) { appendValue(out, v); }

Error AppendCompact(std::string& out, std::string_view raw, bool html) {
  if (compact(raw, out, html)) return {};
  return Valid(raw);
}

nlohmann::ordered_json Raw(std::string_view encoded) {
  std::string text;
  if (!compact(encoded, text)) return nullptr;
  return nlohmann::ordered_json::binary(std::vector<uint8_t>(text.begin(), text.end()), kRawSubtype);
}

bool IsRaw(const nlohmann::ordered_json& v) {
  if (!v.is_binary()) return false;
  const auto& bin = v.get_binary();
  return bin.has_subtype() && bin.subtype() == kRawSubtype;
}

std::string_view RawText(const nlohmann::ordered_json& v) {
  if (!IsRaw(v)) return {};
  const auto& bin = v.get_binary();
  return {reinterpret_cast<const char*>(bin.data()), bin.size()};
}

// ---- Scanning and decoding

Error Valid(std::string_view s, const ParseOptions& opts) {
  Scanner sc(opts.MaxDepth);
  for (size_t i = 0; i < s.size(); ++i) {
    if (size_t k = sc.SkipStringRun(s.data() + i, s.size() - i)) {
      i += k - 1;
      continue;
    }
    sc.Next(static_cast<unsigned char>(s[i]));
    if (sc.failed()) return sc.err();
  }
  if (!sc.Eof()) return sc.err();
  return {};
}

Error Indent(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent) {
  Scanner sc;
  const size_t mark = out.size();
  auto newline = [&](int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  bool needIndent = false;  // an object or array was opened: indent unless it closes at once
  int depth = 0;
  for (const char ch : src) {
    const int op = sc.Next(static_cast<unsigned char>(ch));
    if (op == kSkipSpace) continue;
    if (sc.failed()) break;
    if (needIndent && op != kEndObject && op != kEndArray) {
      needIndent = false;
      newline(++depth);
    }
    if (op == kContinue) {  // inside a literal: copied as it is
      out.push_back(ch);
      continue;
    }
    switch (ch) {
      case '{':
      case '[':
        needIndent = true;
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          newline(--depth);
        }
        out.push_back(ch);
        break;
      default:
        out.push_back(ch);
    }
  }
  if (!sc.Eof()) {
    out.resize(mark);
    return sc.err();
  }
  return {};
}

bool DepthLimited(const Error& err) {
  const auto* se = As<SyntaxError>(err);
  return se && std::string_view(se->Text()).ends_with(kMaxDepthContext);
}

Result<std::string_view> FirstValue(std::string_view s, size_t* end) {
  Scanner sc;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (size_t k = sc.SkipStringRun(s.data() + i, s.size() - i)) {
      i += k - 1;
      continue;
    }
    const int op = sc.Next(static_cast<unsigned char>(s[i]));
    if (op == kSkipSpace && start == i) {
      start = i + 1;
      continue;
    }
    if (sc.endTop()) {
      // A literal ends before the byte that ended it; a container ends with its closing byte.
      const size_t e = op == kEnd ? i : i + 1;
      if (end) *end = e;
      return s.substr(start, e - start);
    }
    if (op == kError) return std::unexpected(sc.err());
  }
  if (!sc.Eof()) return std::unexpected(sc.err());
  if (end) *end = s.size();
  return s.substr(start);
}

Result<std::vector<Member>> Members(std::string_view s) {
  Scanner sc;
  std::vector<Member> out;
  int first = -1;  // first byte of the value
  std::string key;
  size_t litStart = 0, valStart = 0;
  bool inLit = false, litIsKey = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes inside a string change nothing below but the scanner's count.
    if (size_t k = sc.SkipStringRun(s.data() + i, s.size() - i)) {
      i += k - 1;
      continue;
    }
    const unsigned char c = s[i];
    const int op = sc.Next(c);
    if (sc.failed()) return std::unexpected(sc.err());
    if (first < 0 && op != kSkipSpace) first = c;
    if (first != '{') continue;  // still validated; reported below
    if (inLit && op != kContinue) {
      inLit = false;
      if (litIsKey) {
        key.clear();
        unquoteInto(key, s.substr(litStart, i - litStart));
      } else {
        out.push_back({key, s.substr(litStart, i - litStart)});
      }
    }
    switch (op) {
      case kBeginLiteral:
        if (sc.depth() == 1) {
          inLit = true;
          litStart = i;
          litIsKey = sc.top() == kParseObjectKey;
        }
        break;
      case kBeginObject:
      case kBeginArray:
        if (sc.depth() == 2) valStart = i;
        break;
      case kEndObject:
      case kEndArray:
        if (sc.depth() == 1) out.push_back({key, s.substr(valStart, i + 1 - valStart)});
        break;
      default:
        break;
    }
  }
  if (!sc.Eof()) return std::unexpected(sc.err());
  if (first != '{') return std::unexpected(typeError(first, "object"));
  return out;
}

namespace {

// normalizer re-encodes one value of text Valid has accepted; with an indent, each element goes on
// a line of its own, as Indent writes it.
struct normalizer {
  std::string_view s;
  std::string_view indent;
  Escaping escape;
  std::string& out;

  size_t stringEnd(size_t j) const {  // j at the opening quote; the offset past the closing one
    for (++j; s[j] != '"'; ++j) {
      if (s[j] == '\\') ++j;
    }
    return j + 1;
  }
  // skip is the offset past the value that starts at j (after white space).
  size_t skip(size_t j) const {
    j = skipSpace(s, j);
    if (s[j] == '"') return stringEnd(j);
    if (s[j] != '{' && s[j] != '[') {
      while (j < s.size() && !isSpace(static_cast<unsigned char>(s[j])) && s[j] != ',' && s[j] != ']' && s[j] != '}') ++j;
      return j;
    }
    int depth = 0;
    for (;; ++j) {
      const char c = s[j];
      if (c == '"') {
        j = stringEnd(j) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return j + 1;
      }
    }
  }
  void newline(int depth) {
    if (indent.empty()) return;
    out.push_back('\n');
    for (int k = 0; k < depth; ++k) out.append(indent);
  }
  size_t value(size_t i, int depth) {
    i = skipSpace(s, i);
    const char c = s[i];
    if (c == '"') {
      const size_t e = stringEnd(i);
      const std::string_view lit = s.substr(i, e - i);
      if (plain(lit)) {
        out.append(lit);  // nothing to decode or escape: as it stands
      } else {
        std::string text;
        unquoteInto(text, lit);
        AppendString(out, text, escape);
      }
      return e;
    }
    if (c == '[') {
      out.push_back('[');
      i = skipSpace(s, i + 1);
      if (s[i] == ']') {
        out.push_back(']');
        return i + 1;
      }
      for (bool first = true;; first = false) {
        if (!first) out.push_back(',');
        newline(depth + 1);
        i = skipSpace(s, value(i, depth + 1));
        if (s[i] == ']') break;
        ++i;  // the comma
      }
      newline(depth);
      out.push_back(']');
      return i + 1;
    }
    if (c == '{') return object(i, depth);
    // A number or true, false, null: its bytes as they stand.
    size_t e = i;
    while (e < s.size() && !isSpace(static_cast<unsigned char>(s[e])) && s[e] != ',' && s[e] != ']' && s[e] != '}') ++e;
    out.append(s.substr(i, e - i));
    return e;
  }

  // A decoded object is a map: members in key order, a repeated key holding its last value.
  struct member {
    std::string_view key;  // the decoded key: the literal's bytes, or decoded
    std::string decoded;   // when the literal holds escapes
    size_t keyAt, keyEnd, valueAt;
  };
  std::vector<std::vector<member>> pool;  // one list a depth, reused

  // plain: a literal that decodes to itself and needs no escape the writer adds.
  bool plain(std::string_view lit) const {
    const std::string_view special = escape == Escaping::Minimal ? std::string_view("\\") : "\\<>&\xE2";
    return lit.find_first_of(special) == std::string_view::npos && base::utf8::Valid(lit);
  }

  // object writes the members as they come while their keys ascend (the usual case: one pass);
  // at the first key out of order it starts the object again, sorting its members.
  size_t object(size_t i, int depth) {
    const size_t mark = out.size();
    out.push_back('{');
    size_t j = skipSpace(s, i + 1);
    std::string prevDecoded;
    std::string_view prev;
    bool first = true;
    while (s[j] != '}') {
      const size_t ke = stringEnd(j);
      const std::string_view lit = s.substr(j, ke - j);
      std::string decoded;
      std::string_view key;
      if (plain(lit)) {
        key = lit.substr(1, lit.size() - 2);
      } else {
        unquoteInto(decoded, lit);
        key = decoded;
      }
      if (!first && !(prev < key)) {
        out.resize(mark);
        return sortedObject(i, depth);
      }
      if (!first) out.push_back(',');
      newline(depth + 1);
      if (decoded.empty()) {
        out.append(lit);
      } else {
        AppendString(out, decoded, escape);
      }
      out.append(indent.empty() ? ":" : ": ");
      if (decoded.empty()) {
        prev = key;
      } else {
        prevDecoded = std::move(decoded);
        prev = prevDecoded;
      }
      first = false;
      j = skipSpace(s, value(skipSpace(s, skipSpace(s, ke) + 1), depth + 1));
      if (s[j] == ',') j = skipSpace(s, j + 1);
    }
    if (!first) newline(depth);
    out.push_back('}');
    return j + 1;
  }

  size_t sortedObject(size_t i, int depth) {
    if (pool.size() <= static_cast<size_t>(depth)) pool.resize(depth + 1);
    std::vector<member> ms = std::move(pool[depth]);
    ms.clear();
    i = skipSpace(s, i + 1);
    bool ordered = true;
    while (s[i] != '}') {
      const size_t ke = stringEnd(i);
      member m{{}, {}, i, ke, 0};
      const std::string_view lit = s.substr(i, ke - i);
      if (plain(lit)) {
        m.key = lit.substr(1, lit.size() - 2);
      } else {
        unquoteInto(m.decoded, lit);
      }
      m.valueAt = skipSpace(s, skipSpace(s, ke) + 1);
      ms.push_back(std::move(m));
      i = skipSpace(s, skip(ms.back().valueAt));
      if (s[i] == ',') i = skipSpace(s, i + 1);
    }
    const size_t end = i + 1;
    out.push_back('{');
    if (ms.empty()) {
      out.push_back('}');
      pool[depth] = std::move(ms);
      return end;
    }
    // Decoded keys are viewed once the list no longer grows.
    for (size_t k = 0; k < ms.size(); ++k) {
      if (!ms[k].decoded.empty()) ms[k].key = ms[k].decoded;
      if (k > 0 && !(ms[k - 1].key < ms[k].key)) ordered = false;
    }
    std::vector<size_t> order(ms.size());
    for (size_t k = 0; k < ms.size(); ++k) order[k] = k;
    if (!ordered) {
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ms[a].key < ms[b].key; });
    }
    bool first = true;
    for (size_t k = 0; k < order.size(); ++k) {
      if (k + 1 < order.size() && ms[order[k + 1]].key == ms[order[k]].key) continue;
      const member& m = ms[order[k]];
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      if (m.decoded.empty()) {
        out.append(s.substr(m.keyAt, m.keyEnd - m.keyAt));
      } else {
        AppendString(out, m.decoded, escape);
      }
      out.append(indent.empty() ? ":" : ": ");
      value(m.valueAt, depth + 1);
    }
    newline(depth);
    out.push_back('}');
    pool[depth] = std::move(ms);
    return end;
  }
};

}  // namespace

namespace {

std::string normalized(std::string_view valid, std::string_view indent, Escaping escape = Escaping::Peers) {
  std::string out;
  // Indenting about doubles a document of small records; compact, it stays about the same.
  out.reserve(indent.empty() ? valid.size() : valid.size() * 2);
  normalizer{valid, indent, escape, out}.value(0, 0);
  return out;
}

}  // namespace

Result<std::string> Normalize(std::string_view raw, std::string_view indent) {
  if (auto err = Valid(raw)) return std::unexpected(err);
  return normalized(raw, indent);
}

Result<std::string> Normalize(std::string_view raw, const NormalizeOptions& opts) {
  if (auto err = Valid(raw, {.MaxDepth = opts.MaxDepth})) return std::unexpected(err);
  return normalized(raw, opts.Indent, opts.Escape);
}

Result<std::string> NormalizeFirst(std::string_view s, std::string_view indent) {
  auto first = FirstValue(s);
  if (!first) return std::unexpected(first.error());
  return normalized(*first, indent);
}

Result<nlohmann::json> Parse(std::string_view s, const ParseOptions& opts) { return parse<nlohmann::json>(s, opts); }
Result<nlohmann::ordered_json> ParseOrdered(std::string_view s, const ParseOptions& opts) {
  return parse<nlohmann::ordered_json>(s, opts);
}

Result<std::string> Unquote(std::string_view literal) {
  if (Error err = Valid(literal)) return std::unexpected(err);
  const size_t b = skipSpace(literal, 0);
  if (literal[b] != '"') return std::unexpected(typeError(literal[b], "string"));
  const size_t e = literal.find_last_not_of(" \t\r\n") + 1;
  std::string out;
  // A long text is made at its size, not grown through twice it (only invalid bytes, each
  // written as U+FFFD, make it longer than counted here).
  const std::string_view lit = literal.substr(b, e - b);
  size_t size = lit.size() - 2;
  for (size_t i = lit.find('\\'); i != std::string_view::npos && i + 1 < lit.size(); i = lit.find('\\', i)) {
    if (lit[i + 1] != 'u' || i + 6 > lit.size()) {
      size -= 1;  // two bytes for one
      i += 2;
      continue;
    }
    unsigned cp = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
      const char h = lit[k];
      cp = cp * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (cp >= 0xD800 && cp < 0xDC00 && i + 12 <= lit.size() && lit[i + 6] == '\\' && lit[i + 7] == 'u') {
      size -= 8;  // a pair of escapes, twelve bytes, for one four-byte character
      i += 12;
      continue;
    }
    size -= 6 - (cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3);
    i += 6;
  }
  out.reserve(size);
  unquoteInto(out, lit);
  return out;
}

// ---- StreamedMember

void StreamedMember::Feed(std::string_view piece) {
  for (const char c : piece) step(c);
}

void StreamedMember::keep(char c) {
  if (inKey_) {
    if (keyText_.size() <= key_.size()) keyText_.push_back(c);  // one byte more tells a longer key
  } else if (capturing_) {
    if (value_.size() < MaxValue) {
      value_.push_back(c);
    } else {
      capturing_ = false;  // too long to be kept
      value_.clear();
    }
  }
}

void StreamedMember::endValue() {
  if (capturing_ && !value_.empty()) found_ = value_;
  capturing_ = false;
  value_.clear();
}

void StreamedMember::step(char c) {
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      inString_ = false;
      if (inKey_) {
        inKey_ = false;
        keyMatches_ = keyText_ == key_;
        return;
      }
    }
    keep(c);
    return;
  }
  switch (c) {
    case '"':
      inString_ = true;
      if (depth_ == 1 && expectKey_) {
        inKey_ = true;
        expectKey_ = false;
        keyText_.clear();
        return;
      }
      keep(c);
      return;
    case '{':
    case '[':
      if (depth_ == 1) capturing_ = false;  // an object or an array is no scalar
      if (++depth_ == 1) expectKey_ = c == '{';
      return;
    case '}':
    case ']':
      if (depth_ == 1) endValue();
      --depth_;
      return;
    case ',':
      if (depth_ == 1) {
        endValue();
        expectKey_ = true;
      }
      return;
    case ':':
      if (depth_ == 1 && keyMatches_) {
        capturing_ = true;
        value_.clear();
      }
      keyMatches_ = false;
      return;
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      return;
    default:
      keep(c);
  }
}

// ---- Writer

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

Writer& Writer::BeginObject() {
  Sep();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Sep();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k, escape_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s, escape_);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Sep();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Sep();
  appendInt(out_, v);
  return *this;
}

Writer& Writer::Double(double v) {
  Sep();
  AppendFloat(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Sep();
  out_ += "null";
  return *this;
}

Writer& Writer::RawValue(std::string_view encoded) {
  Sep();
  if (!compact(encoded, out_)) out_ += "null";
  return *this;
}

Writer& Writer::Value(const nlohmann::ordered_json& v) {
  Sep();
  appendValue(out_, v, escape_);
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  Sep();
  appendValue(out_, v, escape_);
  return *this;
}

namespace {

template <class J>
std::string textMember(const J& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->template get<std::string>();
}

template <class J>
J* member(J& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

const nlohmann::json* FindMember(const nlohmann::json& v, std::string_view key) { return member(v, key); }
const nlohmann::ordered_json* FindMember(const nlohmann::ordered_json& v, std::string_view key) {
  return member(v, key);
}
nlohmann::json* FindMember(nlohmann::json& v, std::string_view key) { return member(v, key); }
nlohmann::ordered_json* FindMember(nlohmann::ordered_json& v, std::string_view key) { return member(v, key); }

std::string TextMember(const nlohmann::json& v, std::string_view key) { return textMember(v, key); }
std::string TextMember(const nlohmann::ordered_json& v, std::string_view key) { return textMember(v, key); }

}  // namespace base::json
