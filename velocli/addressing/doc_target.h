// DocTarget names what a writer command reads, or where an edit inserts: built from a target JSON
// object (the MCP tools' target), an element path, or a what-word. The read scripts are chosen by
// its variant, or read the text of the expression to_jsapi_accessor writes.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velocli/addressing/path.h"

namespace velocli::addressing {

struct DocTarget {
  struct Full {
    bool operator==(const Full&) const = default;
  };
  struct Outline {
    bool operator==(const Outline&) const = default;
  };
  struct Metadata {
    bool operator==(const Metadata&) const = default;
  };
  struct Tables {
    bool operator==(const Tables&) const = default;
  };
  struct Paragraph {
    RangeOrIndex range;
    bool operator==(const Paragraph&) const = default;
  };
  // A whole table, a row, a column, or a cell when both are set.
  struct Table {
    int32_t index = 0;
    std::optional<int32_t> row;
    std::optional<int32_t> col;
    bool operator==(const Table&) const = default;
  };
  // A section, or paragraphs counted inside it.
  struct Section {
    int32_t index = 0;
    std::optional<RangeOrIndex> paragraph;
    bool operator==(const Section&) const = default;
  };
  struct Bookmark {
    std::string name;
    bool operator==(const Bookmark&) const = default;
  };
  struct Heading {
    uint8_t level = 0;
    int32_t index = 0;
    bool operator==(const Heading&) const = default;
  };
  struct Find {
    std::string text;
    bool operator==(const Find&) const = default;
  };
  // An empty range at a character position: an insertion point.
  struct Char {
    int32_t offset = 0;
    bool operator==(const Char&) const = default;
  };
  struct CharRange {
    int32_t start = 0;
    int32_t end = 0;
    bool operator==(const CharRange&) const = default;
  };
  std::variant<Full, Outline, Metadata, Tables, Paragraph, Table, Section, Bookmark, Heading, Find, Char,
               CharRange>
      value;
  bool operator==(const DocTarget&) const = default;

  // from_json reads a target object by exact keys; the first rule that applies decides (char,
  // range, paragraph, table, section, bookmark, find, heading, start and end, what).
  static Result<DocTarget> from_json(const nlohmann::ordered_json& v);
};

// path_to_doc_target looks at the first segment (and the second of a table or a section).
Result<DocTarget> path_to_doc_target(const std::vector<PathSegment>& path);
// doc_target_from_what: "outline", "metadata", "tables"; any other word is the full text.
DocTarget doc_target_from_what(std::string_view what);
// parse_doc_char_selection reads a selection of two different character offsets.
Result<DocTarget> parse_doc_char_selection(const nlohmann::ordered_json& v);
// insert_point_from_target accepts one paragraph or one character position.
Result<InsertPoint> insert_point_from_target(const DocTarget& t);
// to_jsapi_accessor is the expression that reads the addressed text (for Heading an object literal,
// for Char an empty range). Bookmark names and search texts enter it escaped by js_escape.
std::string to_jsapi_accessor(const DocTarget& t);

}  // namespace velocli::addressing
