#include "base/fmt.h"

#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr std::string_view kLowerHex = "0123456789abcdef";

// Width and precision beyond this are taken as garbage rather than honoured.
constexpr int kMaxWidth = 1000000;

// ---- quoting ----

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && utf8::IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (utf8::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    out.push_back(kLowerHex[r >> 4]);
    out.push_back(kLowerHex[r & 0xF]);
    return;
  }
  if (r > utf8::MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::RuneError;
  if (r < 0x10000) {
    out.append("\\u");
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out.append("\\U");
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

void appendQuotedWith(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      appendEscapedRune(out, b, quote, asciiOnly);
      ++i;
      continue;
    }
    const auto d = utf8::DecodeRune(s.substr(i));
    if (d.size == 1) {
      out.append("\\x");
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
    } else {
      appendEscapedRune(out, d.rune, quote, asciiOnly);
    }
    i += d.size;
  }
  out.push_back(quote);
}

void appendQuotedRune(std::string& out, char32_t r, bool asciiOnly) {
  if (r > utf8::MaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::RuneError;
  out.push_back('\'');
  appendEscapedRune(out, r, '\'', asciiOnly);
  out.push_back('\'');
}

// canBackquote reports whether s can be written as a raw literal without change.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;  // invisible
      continue;
    }
    if (d.rune == utf8::RuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// ---- the printer ----

std::string typeName(const FmtArg& arg) {
  switch (arg.kind()) {
    case FmtArg::Kind::Nil:
      return "<nil>";
    case FmtArg::Kind::Bool:
      return "bool";
    case FmtArg::Kind::Int:
      switch (arg.bits()) {
        case 8:
          return "int8";
        case 16:
          return "int16";
        case 32:
          return "int";
        default:
          return "int64";
      }
    case FmtArg::Kind::Uint:
      switch (arg.bits()) {
        case 8:
          return "uint8";
        case 16:
          return "uint16";
        case 32:
          return "uint";
        default:
          return "uint64";
      }
    case FmtArg::Kind::Float:
      return arg.bits() == 32 ? "float32" : "float64";
    case FmtArg::Kind::String:
      return "string";
    case FmtArg::Kind::Error:
      return arg.AsError().TypeName();
    case FmtArg::Kind::Pointer:
      return "pointer";
    case FmtArg::Kind::List: {
      const auto items = arg.AsList();
      return "[]" + (items.empty() ? std::string("any") : typeName(items.front()));
    }
    case FmtArg::Kind::Map: {
      const auto entries = arg.AsMap();
      if (entries.empty()) return "map[any]any";
      return "map[" + typeName(entries.front().first) + "]" + typeName(entries.front().second);
    }
    case FmtArg::Kind::Custom:
      return arg.CustomTypeName().empty() ? std::string("custom") : std::string(arg.CustomTypeName());
  }
  return "?";
}

class Printer {
 public:
  explicit Printer(std::string& buf) : buf_(buf) { f_.out = &buf; }
  Printer(std::string& buf, const FmtState& flags) : buf_(buf), f_(flags) { f_.out = &buf; }

  // wrapped, when set, makes this an Errorf printer: %w takes errors and records their indexes.
  void SetWrapped(std::vector<size_t>* wrapped) { wrapped_ = wrapped; }
  bool Reordered() const { return reordered_; }

  void DoPrintf(std::string_view format, std::span<const FmtArg> args);
  void DoPrint(std::span<const FmtArg> args, bool spaceAlways, bool newline);

  // PrintArg is the entry used for nested values (FmtState::Print): verb v takes the + and #
  // flags as its own.
  void PrintNested(const FmtArg& arg, char32_t verb) {
    if (verb == 'v') moveFlagsToV();
    printArg(arg, verb, 0);
  }

  void Pad(std::string_view s) { pad(s); }

 private:
  // printfScan is DoPrintf's place in its format and its arguments.
  struct printfScan {
    std::string_view format;
    std::span<const FmtArg> args;
    size_t i = 0;       // the next byte of format
    size_t argNum = 0;  // the next argument
    bool afterIndex = false;
  };
  bool argNumber(printfScan& s);
  void scanFlags(printfScan& s);
  void scanWidth(printfScan& s);
  void scanPrecision(printfScan& s);
  void printVerb(printfScan& s, char32_t verb);
  void printExtra(std::span<const FmtArg> args, size_t argNum);

  void clearFlags() {
    f_.plus = f_.minus = f_.sharp = f_.space = f_.zero = false;
    f_.width.reset();
    f_.precision.reset();
    plusV_ = sharpV_ = false;
  }
  void moveFlagsToV() {
    sharpV_ = f_.sharp;
    f_.sharp = false;
    plusV_ = f_.plus;
    f_.plus = false;
  }
  int wid() const { return f_.width.value_or(0); }

  void writePadding(int n) {
    if (n <= 0) return;
    buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }
  // pad writes s padded to the width; the width counts runes.
  void pad(std::string_view s) {
    if (!f_.width || *f_.width == 0) {
      buf_.append(s);
      return;
    }
    const int n = *f_.width - static_cast<int>(utf8::RuneCount(s));
    if (!f_.minus) {
      writePadding(n);
      buf_.append(s);
    } else {
      buf_.append(s);
      writePadding(n);
    }
  }
  // padSpaces pads with blanks whatever the zero flag says.
  void padSpaces(std::string_view s) {
    const bool zero = f_.zero;
    f_.zero = false;
    pad(s);
    f_.zero = zero;
  }

  std::string_view truncate(std::string_view s) const {
    if (!f_.precision) return s;
    int n = *f_.precision;
    for (size_t i = 0; i < s.size();) {
      if (--n < 0) return s.substr(0, i);
      const auto b = static_cast<unsigned char>(s[i]);
      i += b < 0x80 ? 1 : utf8::DecodeRune(s.substr(i)).size;
    }
    return s;
  }

  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits);
  void fmt0x64(uint64_t v, bool leading0x) {
    const bool sharp = f_.sharp;
    f_.sharp = leading0x;
    fmtInteger(v, 16, false, 'v', kLowerDigits);
    f_.sharp = sharp;
  }
  void fmtUnicode(uint64_t u);
  void fmtC(uint64_t c) {
    std::string s;
    utf8::AppendRune(s, c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c));
    pad(s);
  }
  void fmtQc(uint64_t c) {
    std::string s;
    appendQuotedRune(s, c > utf8::MaxRune ? utf8::RuneError : static_cast<char32_t>(c), f_.plus);
    pad(s);
  }
  void fmtFloat(double v, int size, char32_t verb, int prec);
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtSx(std::string_view s, std::string_view digits);
  void fmtQ(std::string_view s) {
    s = truncate(s);
    if (f_.sharp && canBackquote(s)) {
      std::string q;
      q.reserve(s.size() + 2);
      q.push_back('`');
      q.append(s);
      q.push_back('`');
      pad(q);
      return;
    }
    std::string q;
    appendQuotedWith(q, s, '"', f_.plus);
    pad(q);
  }

  void printInt(uint64_t v, bool isSigned, char32_t verb);
  void printFloat(double v, int size, char32_t verb);
  void printString(std::string_view s, char32_t verb);
  void printBytes(const std::vector<FmtArg>& items, char32_t verb);
  void printArg(const FmtArg& arg, char32_t verb, int depth);
  void printCustom(const FmtArg& arg, char32_t verb);
  void printError(const FmtArg& arg, char32_t verb);
  void badVerb(char32_t verb, const FmtArg& arg);
  void panicked(char32_t verb, std::string_view method, std::string_view what);

  std::string& buf_;
  FmtState f_;
  bool plusV_ = false, sharpV_ = false;
  bool reordered_ = false;
  bool goodArgNum_ = true;
  std::vector<size_t>* wrapped_ = nullptr;
};

void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;

  // Two ways to ask for leading zero digits: %.3d or %03d. With both, the zero flag is ignored
  // and the padding is blanks.
  int prec = 0;
  if (f_.precision) {
    prec = *f_.precision;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but padding.
      const bool zero = f_.zero;
      f_.zero = false;
      writePadding(wid());
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.width) {
    prec = *f_.width;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  char num[72];
  int i = sizeof num;
  switch (base) {
    case 10:
      while (u >= 10) {
        num[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        num[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        num[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        num[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  num[--i] = digits[u];
  const int ndigits = static_cast<int>(sizeof num) - i;
  const int zeros = std::max(prec - ndigits, 0);

  std::string prefix;
  if (f_.sharp) {
    switch (base) {
      case 2:
        prefix = "0b";
        break;
      case 8:
        if (zeros == 0 && num[i] != '0') prefix = "0";
        break;
      case 16:
        prefix = {'0', digits[16]};
        break;
    }
  }
  if (verb == 'O') prefix = "0o" + prefix;
  if (negative) {
    prefix.insert(prefix.begin(), '-');
  } else if (f_.plus) {
    prefix.insert(prefix.begin(), '+');
  } else if (f_.space) {
    prefix.insert(prefix.begin(), ' ');
  }

  // Zero padding to the left was done as precision above, so the padding here is blanks.
  const int len = static_cast<int>(prefix.size()) + zeros + ndigits;
  const int padding = f_.width ? *f_.width - len : 0;
  if (!f_.minus && padding > 0) buf_.append(static_cast<size_t>(padding), ' ');
  buf_.append(prefix);
  buf_.append(static_cast<size_t>(zeros), '0');
  buf_.append(num + i, static_cast<size_t>(ndigits));
  if (f_.minus && padding > 0) buf_.append(static_cast<size_t>(padding), ' ');
}

void Printer::fmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.precision && *f_.precision > 4) prec = *f_.precision;
  std::string s = "U+";
  char hex[17];
  int i = sizeof hex;
  uint64_t v = u;
  do {
    hex[--i] = kUpperDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  const int n = static_cast<int>(sizeof hex) - i;
  if (prec > n) s.append(static_cast<size_t>(prec - n), '0');
  s.append(hex + i, static_cast<size_t>(n));
  if (f_.sharp && u <= utf8::MaxRune && utf8::IsPrint(static_cast<char32_t>(u))) {
    s.append(" '");
    utf8::AppendRune(s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  padSpaces(s);
}

void Printer::fmtFloat(double v, int size, char32_t verb, int prec) {
  if (f_.precision) prec = *f_.precision;
  // Format with room for a leading sign.
  std::string num = "+";
  AppendFloat(num, v, static_cast<char>(verb), prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  // The space flag writes a blank instead of a plus sign unless the plus flag is set.
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN don't look like numbers, so they are not padded with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view out = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) out.remove_prefix(1);
    padSpaces(out);
    return;
  }
  // The sharp flag forces a decimal point and keeps trailing zeros.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    switch (verb) {
      case 'v':
      case 'g':
      case 'G':
      case 'x':
        digits = prec == -1 ? 6 : prec;
        break;
    }
    std::string tail;
    bool hasDot = false, sawNonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        hasDot = true;
        continue;
      }
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      if (c != '0') sawNonzero = true;
      if (sawNonzero) --digits;  // significant digits after the first non-zero one
    }
    if (!hasDot) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num.append(tail);
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.width && *f_.width > static_cast<int>(num.size())) {
      buf_.push_back(num[0]);
      writePadding(*f_.width - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

void Printer::fmtSx(std::string_view s, std::string_view digits) {
  int length = static_cast<int>(s.size());
  if (f_.precision && *f_.precision < length) length = *f_.precision;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;  // each byte gets its own 0x
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.width) writePadding(*f_.width);
    return;
  }
  if (f_.width && *f_.width > width && !f_.minus) writePadding(*f_.width - width);
  if (f_.sharp) {
    buf_.push_back('0');
    buf_.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf_.push_back(' ');
      if (f_.sharp) {
        buf_.push_back('0');
        buf_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    buf_.push_back(digits[c >> 4]);
    buf_.push_back(digits[c & 0xF]);
  }
  if (f_.width && *f_.width > width && f_.minus) writePadding(*f_.width - width);
}

void Printer::printInt(uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharpV_ && !isSigned) {
        fmt0x64(v, true);
      } else {
        fmtInteger(v, 10, isSigned, verb, kLowerDigits);
      }
      break;
    case 'd':
      fmtInteger(v, 10, isSigned, verb, kLowerDigits);
      break;
    case 'b':
      fmtInteger(v, 2, isSigned, verb, kLowerDigits);
      break;
    case 'o':
    case 'O':
      fmtInteger(v, 8, isSigned, verb, kLowerDigits);
      break;
    case 'x':
      fmtInteger(v, 16, isSigned, verb, kLowerDigits);
      break;
    case 'X':
      fmtInteger(v, 16, isSigned, verb, kUpperDigits);
      break;
    case 'c':
      fmtC(v);
      break;
    case 'q':
      fmtQc(v);
      break;
    case 'U':
      fmtUnicode(v);
      break;
  }
}

void Printer::printFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      fmtFloat(v, size, 'g', -1);
      break;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      fmtFloat(v, size, verb, -1);
      break;
    case 'f':
    case 'e':
    case 'E':
      fmtFloat(v, size, verb, 6);
      break;
    case 'F':
      fmtFloat(v, size, 'f', 6);
      break;
  }
}

void Printer::printString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (sharpV_) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's':
      fmtS(s);
      break;
    case 'x':
      fmtSx(s, kLowerDigits);
      break;
    case 'X':
      fmtSx(s, kUpperDigits);
      break;
    case 'q':
      fmtQ(s);
      break;
  }
}

bool isIntVerb(char32_t verb) {
  switch (verb) {
    case 'v':
    case 'd':
    case 'b':
    case 'o':
    case 'O':
    case 'x':
    case 'X':
    case 'c':
    case 'q':
    case 'U':
      return true;
    default:
      return false;
  }
}

bool isFloatVerb(char32_t verb) {
  switch (verb) {
    case 'v':
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      return true;
    default:
      return false;
  }
}

bool isStringVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q';
}

void Printer::printArg(const FmtArg& arg, char32_t verb, int depth) {
  using Kind = FmtArg::Kind;
  if (arg.kind() == Kind::Nil) {
    if (depth > 0) {
      buf_.append("<nil>");  // an absent element of a list or map
    } else if (verb == 'T' || verb == 'v') {
      pad("<nil>");
    } else {
      badVerb(verb, arg);
    }
    return;
  }
  if (verb == 'T') {
    fmtS(typeName(arg));
    return;
  }
  if (verb == 'p') {
    if (arg.kind() == Kind::Pointer) {
      fmt0x64(reinterpret_cast<uintptr_t>(arg.AsPointer()), !f_.sharp);
    } else {
      badVerb(verb, arg);
    }
    return;
  }
  // Outside Errorf, %w prints like %v.
  if (verb == 'w' && wrapped_ == nullptr) verb = 'v';
  if (verb == 'w' && arg.kind() != Kind::Error) {
    badVerb(verb, arg);
    return;
  }
  switch (arg.kind()) {
    case Kind::Bool:
      if (verb == 't' || verb == 'v') {
        pad(arg.AsBool() ? "true" : "false");
      } else {
        badVerb(verb, arg);
      }
      return;
    case Kind::Int:
    case Kind::Uint: {
      if (!isIntVerb(verb)) {
        badVerb(verb, arg);
        return;
      }
      const bool isSigned = arg.kind() == Kind::Int;
      printInt(isSigned ? static_cast<uint64_t>(arg.AsInt()) : arg.AsUint(), isSigned, verb);
      return;
    }
    case Kind::Float:
      if (!isFloatVerb(verb)) {
        badVerb(verb, arg);
        return;
      }
      printFloat(arg.AsFloat(), arg.bits(), verb);
      return;
    case Kind::String:
      if (!isStringVerb(verb)) {
        badVerb(verb, arg);
        return;
      }
      printString(arg.AsString(), verb);
      return;
    case Kind::Error:
      printError(arg, verb);
      return;
    case Kind::Pointer:
      switch (verb) {
        case 'v':
          fmt0x64(reinterpret_cast<uintptr_t>(arg.AsPointer()), !f_.sharp);
          return;
        case 'b':
        case 'o':
        case 'd':
        case 'x':
        case 'X':
          printInt(reinterpret_cast<uintptr_t>(arg.AsPointer()), false, verb);
          return;
        default:
          badVerb(verb, arg);
          return;
      }
    case Kind::List: {
      const auto items = arg.AsList();
      if ((verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') && !items.empty() &&
          std::all_of(items.begin(), items.end(),
                      [](const FmtArg& a) { return a.kind() == Kind::Uint && a.bits() == 8; })) {
        printBytes(items, verb);
        return;
      }
      buf_.push_back('[');
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        printArg(items[i], verb, depth + 1);
      }
      buf_.push_back(']');
      return;
    }
    case Kind::Map: {
      const auto entries = arg.AsMap();
      buf_.append("map[");
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) buf_.push_back(' ');
        printArg(entries[i].first, verb, depth + 1);
        buf_.push_back(':');
        printArg(entries[i].second, verb, depth + 1);
      }
      buf_.push_back(']');
      return;
    }
    case Kind::Custom:
      printCustom(arg, verb);
      return;
    case Kind::Nil:
      return;
  }
}

void Printer::printBytes(const std::vector<FmtArg>& items, char32_t verb) {
  std::string bytes;
  bytes.reserve(items.size());
  for (const auto& item : items) bytes.push_back(static_cast<char>(item.AsUint()));
  printString(bytes, verb);
}

void Printer::printError(const FmtArg& arg, char32_t verb) {
  const Error& err = arg.AsError();
  if (verb == 'w') verb = 'v';
  if (!isStringVerb(verb)) {
    badVerb(verb, arg);
    return;
  }
  std::string text;
  try {
    text = (verb == 'v' && plusV_) ? err.Detailed() : err.Text();
  } catch (const std::exception& e) {
    panicked(verb, "Error", e.what());
    return;
  } catch (...) {
    panicked(verb, "Error", "unknown exception");
    return;
  }
  printString(text, verb);
}

void Printer::printCustom(const FmtArg& arg, char32_t verb) {
  if (verb >= 0x80) {
    badVerb(verb, arg);
    return;
  }
  // A custom formatter sees the flags as they were written: %+v has the plus flag.
  FmtState state = f_;
  state.plus = f_.plus || plusV_;
  state.sharp = f_.sharp || sharpV_;
  state.out = &buf_;
  try {
    arg.FormatCustom(state, static_cast<char>(verb));
  } catch (const std::exception& e) {
    panicked(verb, "Format", e.what());
  } catch (...) {
    panicked(verb, "Format", "unknown exception");
  }
}

void Printer::panicked(char32_t verb, std::string_view method, std::string_view what) {
  const FmtState saved = f_;
  const bool plusV = plusV_, sharpV = sharpV_;
  clearFlags();
  buf_.append("%!");
  utf8::AppendRune(buf_, verb);
  buf_.append("(PANIC=");
  buf_.append(method);
  buf_.append(" method: ");
  buf_.append(what);
  buf_.push_back(')');
  f_ = saved;
  plusV_ = plusV;
  sharpV_ = sharpV;
}

void Printer::badVerb(char32_t verb, const FmtArg& arg) {
  buf_.append("%!");
  utf8::AppendRune(buf_, verb);
  buf_.push_back('(');
  if (arg.kind() == FmtArg::Kind::Nil) {
    buf_.append("<nil>");
  } else {
    buf_.append(typeName(arg));
    buf_.push_back('=');
    if (arg.kind() == FmtArg::Kind::Error) {
      pad(arg.AsError().Text());
    } else if (arg.kind() == FmtArg::Kind::Custom) {
      printCustom(arg, 'v');
    } else {
      printArg(arg, 'v', 0);
    }
  }
  buf_.push_back(')');
}

// parseNum reads a decimal number at s[i..end); it gives up on absurd sizes.
bool parseNum(std::string_view s, size_t& i, size_t end, int& num) {
  num = 0;
  bool isNum = false;
  while (i < end && s[i] >= '0' && s[i] <= '9') {
    if (num > kMaxWidth) {
      num = 0;
      i = end;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isNum = true;
    ++i;
  }
  return isNum;
}

// intFromArg takes a width or precision from the argument list.
bool intFromArg(std::span<const FmtArg> args, size_t& argNum, int& num) {
  num = 0;
  bool ok = false;
  if (argNum < args.size()) {
    const FmtArg& a = args[argNum];
    if (a.kind() == FmtArg::Kind::Int) {
      if (a.AsInt() >= -kMaxWidth && a.AsInt() <= kMaxWidth) {
        num = static_cast<int>(a.AsInt());
        ok = true;
      }
    } else if (a.kind() == FmtArg::Kind::Uint) {
      if (a.AsUint() <= static_cast<uint64_t>(kMaxWidth)) {
        num = static_cast<int>(a.AsUint());
        ok = true;
      }
    }
    ++argNum;
  }
  return ok;
}

// argNumber reads an explicit [n] argument index at the scan's place.
bool Printer::argNumber(printfScan& s) {
  const size_t end = s.format.size();
  size_t& i = s.i;
  if (i >= end || s.format[i] != '[') return false;
  reordered_ = true;
  // There must be at least three bytes: [n].
  size_t close = std::string_view::npos;
  if (end - i >= 3) close = s.format.find(']', i + 1);
  if (close == std::string_view::npos) {
    ++i;
    goodArgNum_ = false;
    return false;
  }
  size_t j = i + 1;
  int index = 0;
  const bool ok = parseNum(s.format, j, close, index) && j == close;
  i = close + 1;
  if (ok && index >= 1 && static_cast<size_t>(index) <= s.args.size()) {
    s.argNum = static_cast<size_t>(index - 1);
    return true;
  }
  goodArgNum_ = false;
  return ok;
}

void Printer::scanFlags(printfScan& s) {
  for (; s.i < s.format.size(); ++s.i) {
    const char c = s.format[s.i];
    if (c == '#') {
      f_.sharp = true;
    } else if (c == '0') {
      f_.zero = true;
    } else if (c == '+') {
      f_.plus = true;
    } else if (c == '-') {
      f_.minus = true;
    } else if (c == ' ') {
      f_.space = true;
    } else {
      break;
    }
  }
}

void Printer::scanWidth(printfScan& s) {
  if (s.i < s.format.size() && s.format[s.i] == '*') {
    ++s.i;
    int w = 0;
    if (intFromArg(s.args, s.argNum, w)) {
      if (w < 0) {
        // A negative width asks for left alignment.
        w = -w;
        f_.minus = true;
      }
      f_.width = w;
    } else {
      buf_.append("%!(BADWIDTH)");
    }
    s.afterIndex = false;
    return;
  }
  int w = 0;
  if (parseNum(s.format, s.i, s.format.size(), w)) {
    f_.width = w;
    if (s.afterIndex) goodArgNum_ = false;  // "%[3]2d"
  }
}

void Printer::scanPrecision(printfScan& s) {
  const size_t end = s.format.size();
  if (s.i + 1 >= end || s.format[s.i] != '.') return;
  ++s.i;
  if (s.afterIndex) goodArgNum_ = false;  // "%[3].2d"
  s.afterIndex = argNumber(s);
  if (s.i < end && s.format[s.i] == '*') {
    ++s.i;
    int p = 0;
    if (intFromArg(s.args, s.argNum, p) && p >= 0) {
      f_.precision = p;
    } else {
      buf_.append("%!(BADPREC)");
    }
    s.afterIndex = false;
  } else {
    int p = 0;
    parseNum(s.format, s.i, end, p);
    f_.precision = p;  // "%.d" means precision 0
  }
}

void Printer::printVerb(printfScan& s, char32_t verb) {
  if (verb == '%') {
    buf_.push_back('%');  // takes no operand, ignores width and precision
    return;
  }
  if (!goodArgNum_ || s.argNum >= s.args.size()) {
    buf_.append("%!");
    utf8::AppendRune(buf_, verb);
    buf_.append(goodArgNum_ ? "(MISSING)" : "(BADINDEX)");
    return;
  }
  if (verb == 'w' && wrapped_ != nullptr) wrapped_->push_back(s.argNum);
  if (verb == 'v' || verb == 'w') moveFlagsToV();
  printArg(s.args[s.argNum], verb, 0);
  ++s.argNum;
}

// printExtra reports the arguments from argNum on that no verb took.
void Printer::printExtra(std::span<const FmtArg> args, size_t argNum) {
  clearFlags();
  buf_.append("%!(EXTRA ");
  for (size_t k = argNum; k < args.size(); ++k) {
    if (k > argNum) buf_.append(", ");
    if (args[k].kind() == FmtArg::Kind::Nil) {
      buf_.append("<nil>");
    } else {
      buf_.append(typeName(args[k]));
      buf_.push_back('=');
      printArg(args[k], 'v', 0);
    }
  }
  buf_.push_back(')');
}

void Printer::DoPrintf(std::string_view format, std::span<const FmtArg> args) {
  const size_t end = format.size();
  printfScan s{.format = format, .args = args};
  reordered_ = false;
  while (s.i < end) {
    goodArgNum_ = true;
    const size_t lasti = s.i;
    while (s.i < end && format[s.i] != '%') ++s.i;
    if (s.i > lasti) buf_.append(format.substr(lasti, s.i - lasti));
    if (s.i >= end) break;
    ++s.i;  // skip %
    clearFlags();
    scanFlags(s);
    s.afterIndex = argNumber(s);
    scanWidth(s);
    scanPrecision(s);
    if (!s.afterIndex) s.afterIndex = argNumber(s);
    if (s.i >= end) {
      buf_.append("%!(NOVERB)");
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[s.i]);
    size_t size = 1;
    if (verb >= 0x80) {
      const auto d = utf8::DecodeRune(format.substr(s.i));
      verb = d.rune;
      size = d.size;
    }
    s.i += size;
    printVerb(s, verb);
  }
  // Extra arguments are reported unless indexes were used, which may skip some on purpose.
  if (!reordered_ && s.argNum < args.size()) printExtra(args, s.argNum);
}

void Printer::DoPrint(std::span<const FmtArg> args, bool spaceAlways, bool newline) {
  bool prevString = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const bool isString = args[k].kind() == FmtArg::Kind::String;
    if (k > 0 && (spaceAlways || (!isString && !prevString))) buf_.push_back(' ');
    clearFlags();
    printArg(args[k], 'v', 0);
    prevString = isString;
  }
  if (newline) buf_.push_back('\n');
}

}  // namespace

void FmtArg::StringerFormat(const std::string& text, FmtState& f, char verb) {
  // The text stands for the value: %v %s %q %x print it, other verbs report it as a string.
  f.Print(FmtArg(text), verb);
}

void FmtState::Pad(std::string_view s) {
  Printer p(*out, *this);
  p.Pad(s);
}

void FmtState::Print(const FmtArg& arg, char verb) {
  Printer p(*out, *this);
  p.PrintNested(arg, static_cast<unsigned char>(verb));
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer p(out);
  p.DoPrintf(format, args);
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string text;
  text.reserve(format.size() + 16 * args.size());
  std::vector<size_t> wrapped;
  Printer p(text);
  p.SetWrapped(&wrapped);
  p.DoPrintf(format, args);
  if (p.Reordered()) std::sort(wrapped.begin(), wrapped.end());
  std::vector<Error> causes;
  for (size_t k = 0; k < wrapped.size(); ++k) {
    if (k > 0 && wrapped[k] == wrapped[k - 1]) continue;
    const FmtArg& a = args[wrapped[k]];
    if (a.kind() == FmtArg::Kind::Error) causes.push_back(a.AsError());
  }
  if (causes.empty()) return New(std::move(text));
  return Wrap(std::move(text), std::move(causes));
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  Printer p(out);
  p.DoPrint(args, false, false);
  return out;
}

std::string SprintlnArgs(std::span<const FmtArg> args) {
  std::string out;
  Printer p(out);
  p.DoPrint(args, true, true);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendQuotedWith(out, s, '"', false);
  return out;
}

void AppendQuote(std::string& out, std::string_view s) { appendQuotedWith(out, s, '"', false); }

std::string QuoteRune(char32_t r) {
  std::string out;
  appendQuotedRune(out, r, false);
  return out;
}

}  // namespace base
