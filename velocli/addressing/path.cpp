#include "velocli/addressing/path.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "velocli/textcase/textcase.h"

namespace velocli::addressing {

using error::VeloCliError;

namespace {

std::unexpected<VeloCliError> fail(std::string message) {
  return std::unexpected(VeloCliError::Addressing(std::move(message)));
}

// The grammar is one pattern, its alternatives tried in this order at each place. The bare word
// "notes" must not run on into a word character; RE2's \b knows ASCII alone, so that is checked
// after the match (see parse_path).
const RE2& pathPattern() {
  static const RE2 re(
      "(?i)(paragraph|p|table|cell|section|slide|shape|page|annot|bookmark|range|sheet|find|heading)"
      "\\[([^\\]]+)\\]"
      "|(paragraph|p|table|cell|section|slide|shape|page|annot|bookmark|range|sheet|find|heading)"
      "\\(([^)]+)\\)"
      "|notes");
  return re;
}

// wordRune is a letter, a mark, a decimal digit or a connecting punctuation such as "_".
bool wordRune(char32_t r) {
  if (r == '_') return true;
  const auto c = static_cast<UChar32>(r);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::string decimal(int64_t v) { return std::to_string(v); }

// segmentOf turns one matched name and its content into a segment.
Result<PathSegment> segmentOf(const std::string& name, std::string_view content) {
  using S = PathSegment;
  if (name == "paragraph" || name == "p" || name == "slide" || name == "page") {
    auto r = parse_range_or_index(content);
    if (!r) return std::unexpected(r.error());
    if (name == "slide") return S{S::Slide{*r}};
    if (name == "page") return S{S::Page{*r}};
    return S{S::Paragraph{*r}};
  }
  if (name == "table" || name == "section" || name == "annot") {
    auto i = parse_index(content);
    if (!i) return std::unexpected(i.error());
    if (name == "table") return S{S::Table{*i}};
    if (name == "section") return S{S::Section{*i}};
    return S{S::Annot{*i}};
  }
  if (name == "cell") {
    const size_t comma = content.find(',');
    if (comma == std::string_view::npos) return fail("cell requires row,col");
    auto row = parse_index(content.substr(0, comma));
    if (!row) return std::unexpected(row.error());
    auto col = parse_index(content.substr(comma + 1));
    if (!col) return std::unexpected(col.error());
    return S{S::Cell{*row, *col}};
  }
  if (name == "heading") {
    const auto parts = base::Split(content, ",");
    if (parts.size() != 2) return fail("heading requires level,index");
    auto level = parse_index(parts[0]);
    if (!level) return std::unexpected(level.error());
    auto index = parse_index(parts[1]);
    if (!index) return std::unexpected(index.error());
    return S{S::Heading{static_cast<uint8_t>(static_cast<uint32_t>(*level) & 0xff), *index}};
  }
  if (name == "shape") return S{S::Shape{parse_string_or_index(content)}};
  if (name == "bookmark") return S{S::Bookmark{std::string(content)}};
  if (name == "range") return S{S::Range{std::string(content)}};
  if (name == "sheet") return S{S::Sheet{std::string(content)}};
  if (name == "find") return S{S::Find{std::string(content)}};
  // A name matched only through a Unicode case equivalent of its letters.
  return fail("unknown segment type: " + name);
}

std::string displayRange(const RangeOrIndex& r) {
  return std::visit(
      base::Overloaded{[](const RangeOrIndex::Single& s) { return "Single(" + decimal(s.index) + ")"; },
                       [](const RangeOrIndex::Range& g) {
                         return "Range(" + decimal(g.start) + ", " + decimal(g.end) + ")";
                       }},
      r.value);
}

// parseFloatPart reads a decimal floating-point number: a sign, digits with an optional fraction and
// exponent, or inf, infinity and nan in any letter case.
std::optional<double> parseFloatPart(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = base::ToLower(body);
  if (word == "inf" || word == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one digit before the exponent
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // Out of range: from_chars leaves v alone; the value is then an infinity or zero.
  if (r.ec == std::errc::result_out_of_range) {
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body.find('-', e) != std::string_view::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace

int32_t RangeOrIndex::first() const {
  if (const auto* r = as_range()) return r->start;
  return std::get<Single>(value).index;
}

Result<int32_t> parse_index(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return fail("empty index");
  auto v = base::ParseInt(t, 32);
  if (!v) return fail("invalid index: " + std::string(t));
  return static_cast<int32_t>(*v);
}

Result<RangeOrIndex> parse_range_or_index(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) {
    auto i = parse_index(t);
    if (!i) return std::unexpected(i.error());
    return RangeOrIndex::single(*i);
  }
  auto a = parse_index(t.substr(0, colon));
  if (!a) return std::unexpected(a.error());
  auto b = parse_index(t.substr(colon + 1));
  if (!b) return std::unexpected(b.error());
  return RangeOrIndex::range(*a, *b);
}

ResolvedJs resolve_js(const RangeOrIndex& r, std::string_view count_expr) {
  auto one = [&](int32_t n) {
    if (n >= 0) return decimal(n);
    return "(" + std::string(count_expr) + " + " + decimal(n) + " + 1)";
  };
  if (const auto* g = r.as_range()) return {one(g->start), one(g->end)};
  return {one(std::get<RangeOrIndex::Single>(r.value).index), std::nullopt};
}

StringOrIndex parse_string_or_index(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (auto v = base::ParseInt(t, 32)) return {StringOrIndex::Index{static_cast<int32_t>(*v)}};
  return {StringOrIndex::Name{std::string(t)}};
}

Result<std::vector<PathSegment>> parse_path(std::string_view path) {
  const std::string_view text = base::TrimSpace(path);
  std::vector<PathSegment> out;
  const re2::StringPiece input(text.data(), text.size());
  const RE2& re = pathPattern();
  size_t pos = 0;
  size_t from = 0;
  re2::StringPiece m[5];
  while (from <= text.size() && re.Match(input, from, text.size(), RE2::UNANCHORED, m, 5)) {
    const size_t start = static_cast<size_t>(m[0].data() - input.data());
    const size_t end = start + m[0].size();
    const bool bareNotes = m[1].data() == nullptr && m[3].data() == nullptr;
    if (bareNotes && end < text.size() && wordRune(base::utf8::DecodeRune(text.substr(end)).rune)) {
      // Not a match here: look again one place further on, as the pattern's \b would.
      from = start + 1;
      continue;
    }
    if (start != pos) return fail(base::Sprintf("invalid path at position %d: unexpected text", pos));
    if (bareNotes) {
      out.push_back(PathSegment{PathSegment::Notes{}});
    } else {
      const bool square = m[1].data() != nullptr;
      const re2::StringPiece name = square ? m[1] : m[3];
      const re2::StringPiece content = square ? m[2] : m[4];
      auto seg = segmentOf(textcase::lower(std::string_view(name.data(), name.size())),
                           std::string_view(content.data(), content.size()));
      if (!seg) return std::unexpected(seg.error());
      out.push_back(std::move(*seg));
    }
    pos = end;
    if (pos < text.size() && text[pos] == '/') ++pos;
    from = pos;
  }
  if (pos != text.size()) return fail("trailing unparsed path: " + std::string(text.substr(pos)));
  return out;
}

namespace internal {
bool IsJSONInteger(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  return v.is_number_integer();
}
}  // namespace internal

Result<int32_t> parse_index_from_value(const nlohmann::ordered_json& v) {
  if (internal::IsJSONInteger(v)) {
    // The low 32 bits, read as signed: 4294967297 is 1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.get<int64_t>())));
  }
  if (v.is_string()) return parse_index(v.get_ref<const std::string&>());
  return fail("expected numeric index");
}

Result<RangeOrIndex> parse_range_from_value(const nlohmann::ordered_json& v) {
  if (internal::IsJSONInteger(v)) {
    auto i = parse_index_from_value(v);
    if (!i) return std::unexpected(i.error());
    return RangeOrIndex::single(*i);
  }
  if (v.is_string()) return parse_range_or_index(v.get_ref<const std::string&>());
  if (v.is_array()) {
    if (v.size() != 1 && v.size() != 2) return fail("range array must have 1 or 2 elements");
    auto a = parse_index_from_value(v[0]);
    if (!a) return std::unexpected(a.error());
    if (v.size() == 1) return RangeOrIndex::single(*a);
    auto b = parse_index_from_value(v[1]);
    if (!b) return std::unexpected(b.error());
    return RangeOrIndex::range(*a, *b);
  }
  return fail("invalid range/index value");
}

Result<std::pair<int32_t, int32_t>> parse_cell_pair(const nlohmann::ordered_json& v) {
  if (!v.is_array()) return fail("cell must be [row, col] array");
  if (v.size() != 2) return fail("cell array must have 2 elements");
  auto row = parse_index_from_value(v[0]);
  if (!row) return std::unexpected(row.error());
  auto col = parse_index_from_value(v[1]);
  if (!col) return std::unexpected(col.error());
  return std::pair{*row, *col};
}

Result<PosCm> parse_pos_cm(std::string_view text) {
  const auto parts = base::Split(text, ",");
  if (parts.size() != 4) return fail("--pos must be four numbers: left,top,width,height (cm)");
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view p = base::TrimSpace(parts[i]);
    auto f = parseFloatPart(p);
    if (!f) return fail("invalid --pos number: " + std::string(p));
    v[i] = *f;
  }
  return PosCm{v[0], v[1], v[2], v[3]};
}

Result<InsertPoint> parse_insert_at(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return fail("invalid --insert-at; expected pN, cN, or N");
  const std::string shown(t);
  InsertPoint::Kind kind = InsertPoint::Kind::Paragraph;
  std::string_view rest = t;
  const char c = t[0];
  if (c == 'c' || c == 'C') {
    kind = InsertPoint::Kind::Char;
    rest.remove_prefix(1);
  } else if (c == 'p' || c == 'P') {
    rest.remove_prefix(1);
  } else if (c != '-' && (c < '0' || c > '9')) {
    return fail("invalid --insert-at '" + shown + "'; expected pN, cN, or N");
  }
  rest = base::TrimSpace(rest);
  if (rest.empty()) return fail("invalid --insert-at '" + shown + "'; missing number");
  auto n = parse_index(rest);
  if (!n) return fail("invalid --insert-at '" + shown + "'; expected pN, cN, or N");
  return InsertPoint{kind, *n};
}

std::string display_quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto d = base::utf8::DecodeRune(text.substr(i));
    const size_t n = std::max<size_t>(1, d.size);
    const char32_t r = d.rune;
    switch (r) {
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
      case 0:
        out += "\\0";
        break;
      default:
        if (r < 0x20 || (r >= 0x7f && r < 0xa0)) {
          out += base::Sprintf("\\u{%x}", static_cast<uint32_t>(r));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string display(const PathSegment& s) {
  using S = PathSegment;
  return std::visit(
      base::Overloaded{
          [](const S::Paragraph& p) { return "Paragraph(" + displayRange(p.range) + ")"; },
          [](const S::Table& t) { return "Table(" + decimal(t.index) + ")"; },
          [](const S::Cell& c) { return "Cell(" + decimal(c.row) + ", " + decimal(c.col) + ")"; },
          [](const S::Section& t) { return "Section(" + decimal(t.index) + ")"; },
          [](const S::Slide& p) { return "Slide(" + displayRange(p.range) + ")"; },
          [](const S::Shape& p) {
            return "Shape(" +
                   std::visit(base::Overloaded{[](const StringOrIndex::Index& i) {
                                                 return "Index(" + decimal(i.index) + ")";
                                               },
                                               [](const StringOrIndex::Name& n) {
                                                 return "Name(" + display_quoted(n.text) + ")";
                                               }},
                              p.shape.value) +
                   ")";
          },
          [](const S::Notes&) { return std::string("Notes"); },
          [](const S::Page& p) { return "Page(" + displayRange(p.range) + ")"; },
          [](const S::Annot& t) { return "Annot(" + decimal(t.index) + ")"; },
          [](const S::Bookmark& t) { return "Bookmark(" + display_quoted(t.text) + ")"; },
          [](const S::Range& t) { return "Range(" + display_quoted(t.text) + ")"; },
          [](const S::Sheet& t) { return "Sheet(" + display_quoted(t.text) + ")"; },
          [](const S::Find& t) { return "Find(" + display_quoted(t.text) + ")"; },
          [](const S::Heading& h) {
            return "Heading { level: " + decimal(h.level) + ", index: " + decimal(h.index) + " }";
          },
      },
      s.value);
}

}  // namespace velocli::addressing
