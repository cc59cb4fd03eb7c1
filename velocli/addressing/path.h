// Element addressing, its lowest layer: the textual element path (a slide, then one of its shapes),
// single indices and inclusive index ranges with the script expressions they become, the same values
// read from JSON, a string-or-index value, a table cell pair, the picture rectangle of --pos and the
// writer insertion point of --insert-at.
//
// Every reader is a pure function: its value, or an Addressing error ("addressing error: …").
// Indices pass on exactly as given (the suite counts from 1); a negative index counts from the end
// and is resolved only when it becomes a script expression (resolve_js).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velocli/error/error.h"

namespace velocli::addressing {

template <class T>
using Result = error::Result<T>;

// RangeOrIndex is one element or the elements start to end, both included (their order is not
// checked).
struct RangeOrIndex {
  struct Single {
    int32_t index = 0;
    bool operator==(const Single&) const = default;
  };
  struct Range {
    int32_t start = 0;
    int32_t end = 0;
    bool operator==(const Range&) const = default;
  };
  std::variant<Single, Range> value;

  static RangeOrIndex single(int32_t index) { return {Single{index}}; }
  static RangeOrIndex range(int32_t start, int32_t end) { return {Range{start, end}}; }
  const Range* as_range() const { return std::get_if<Range>(&value); }
  // first is the index of a Single and the start of a Range: a slide's or a page's number.
  int32_t first() const;
  bool operator==(const RangeOrIndex&) const = default;
};

// StringOrIndex addresses a shape or a chart by position or by name.
struct StringOrIndex {
  struct Index {
    int32_t index = 0;
    bool operator==(const Index&) const = default;
  };
  struct Name {
    std::string text;
    bool operator==(const Name&) const = default;
  };
  std::variant<Index, Name> value;
  bool operator==(const StringOrIndex&) const = default;
};

// InsertPoint is where a writer edit inserts: before a paragraph, or at a character offset.
struct InsertPoint {
  enum class Kind { Paragraph, Char };
  Kind kind = Kind::Paragraph;
  int32_t index = 0;
  bool operator==(const InsertPoint&) const = default;
};

// PathSegment is one step of an element path; each variant is produced by its lower-case name
// ("paragraph" or "p" for Paragraph, the bare word "notes" for Notes).
struct PathSegment {
  struct Paragraph {
    RangeOrIndex range;
    bool operator==(const Paragraph&) const = default;
  };
  struct Table {
    int32_t index = 0;
    bool operator==(const Table&) const = default;
  };
  struct Cell {
    int32_t row = 0;
    int32_t col = 0;
    bool operator==(const Cell&) const = default;
  };
  struct Section {
    int32_t index = 0;
    bool operator==(const Section&) const = default;
  };
  struct Slide {
    RangeOrIndex range;
    bool operator==(const Slide&) const = default;
  };
  struct Shape {
    StringOrIndex shape;
    bool operator==(const Shape&) const = default;
  };
  struct Notes {
    bool operator==(const Notes&) const = default;
  };
  struct Page {
    RangeOrIndex range;
    bool operator==(const Page&) const = default;
  };
  struct Annot {
    int32_t index = 0;
    bool operator==(const Annot&) const = default;
  };
  struct Bookmark {
    std::string text;
    bool operator==(const Bookmark&) const = default;
  };
  struct Range {
    std::string text;
    bool operator==(const Range&) const = default;
  };
  struct Sheet {
    std::string text;
    bool operator==(const Sheet&) const = default;
  };
  struct Find {
    std::string text;
    bool operator==(const Find&) const = default;
  };
  struct Heading {
    uint8_t level = 0;
    int32_t index = 0;
    bool operator==(const Heading&) const = default;
  };
  std::variant<Paragraph, Table, Cell, Section, Slide, Shape, Notes, Page, Annot, Bookmark, Range, Sheet,
               Find, Heading>
      value;
  bool operator==(const PathSegment&) const = default;
};

// PosCm is the picture rectangle of --pos in centimetres, as parsed.
struct PosCm {
  double left = 0, top = 0, width = 0, height = 0;
};

// ResolvedJs is the script expression of each end of a RangeOrIndex (no end for a Single).
struct ResolvedJs {
  std::string start;
  std::optional<std::string> end;
};

// parse_path reads an element path such as "slide[2]/shape[Title 1]" (names in any letter case,
// "/" between segments optional, one trailing "/" accepted); the empty path is valid.
Result<std::vector<PathSegment>> parse_path(std::string_view path);
// parse_index reads a decimal 32-bit signed integer, white space around it allowed.
Result<int32_t> parse_index(std::string_view text);
// parse_range_or_index reads "N" or "N:M".
Result<RangeOrIndex> parse_range_or_index(std::string_view text);
// resolve_js writes each end: n >= 0 as it is, a negative n as "(<count> + n + 1)".
ResolvedJs resolve_js(const RangeOrIndex& r, std::string_view count_expr);
// parse_string_or_index is Index of a 32-bit integer, else Name of the trimmed text.
StringOrIndex parse_string_or_index(std::string_view text);
// The JSON forms: an integer (its low 32 bits), a text read as above, arrays of one or two.
Result<int32_t> parse_index_from_value(const nlohmann::ordered_json& v);
Result<RangeOrIndex> parse_range_from_value(const nlohmann::ordered_json& v);
Result<std::pair<int32_t, int32_t>> parse_cell_pair(const nlohmann::ordered_json& v);
// parse_pos_cm reads "left,top,width,height".
Result<PosCm> parse_pos_cm(std::string_view text);
// parse_insert_at reads "pN", "cN" or "N" (a paragraph).
Result<InsertPoint> parse_insert_at(std::string_view text);

// display writes a segment as messages name it: Slide(Single(1)), Shape(Name("Title 1")), Notes,
// Heading { level: 1, index: 2 }.
std::string display(const PathSegment& s);
// display_quoted is a text in double quotes with backslash escapes for the quote, the backslash and
// control characters.
std::string display_quoted(std::string_view text);

namespace internal {
// IsJSONInteger is a JSON integer within the signed 64-bit range (no fraction, no exponent).
bool IsJSONInteger(const nlohmann::ordered_json& v);
}  // namespace internal

}  // namespace velocli::addressing
