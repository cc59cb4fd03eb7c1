// What a read addresses inside a PDF file, a presentation and a workbook: built from a target JSON
// object (the MCP read tools) or from an element path (the read commands). The commands choose
// their read scripts by the target's variant.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velocli/addressing/path.h"

namespace velocli::addressing {

struct PdfTarget {
  struct Full {
    bool operator==(const Full&) const = default;
  };
  struct Metadata {
    bool operator==(const Metadata&) const = default;
  };
  struct Page {
    RangeOrIndex range;
    bool operator==(const Page&) const = default;
  };
  // The name is empty when a what-word chose the fields or bookmarks.
  struct Fields {
    std::string name;
    bool operator==(const Fields&) const = default;
  };
  struct Bookmarks {
    std::string name;
    bool operator==(const Bookmarks&) const = default;
  };
  struct Annot {
    int32_t page = 0;
    int32_t annotation = 0;
    bool operator==(const Annot&) const = default;
  };
  struct Find {
    std::string text;
    bool operator==(const Find&) const = default;
  };
  std::variant<Full, Metadata, Page, Fields, Bookmarks, Annot, Find> value;
  bool operator==(const PdfTarget&) const = default;

  static Result<PdfTarget> from_json(const nlohmann::ordered_json& v);
};

struct PptTarget {
  struct AllSlides {
    bool operator==(const AllSlides&) const = default;
  };
  struct Slide {
    RangeOrIndex range;
    bool operator==(const Slide&) const = default;
  };
  struct Shapes {
    int32_t slide = 0;
    StringOrIndex shape;
    bool operator==(const Shapes&) const = default;
  };
  struct Notes {
    RangeOrIndex range;
    bool operator==(const Notes&) const = default;
  };
  struct Placeholder {
    int32_t slide = 0;
    std::string name;
    bool operator==(const Placeholder&) const = default;
  };
  struct Table {
    int32_t slide = 0;
    int32_t table = 0;
    std::optional<std::pair<int32_t, int32_t>> cell;  // row, column
    bool operator==(const Table&) const = default;
  };
  std::variant<AllSlides, Slide, Shapes, Notes, Placeholder, Table> value;
  bool operator==(const PptTarget&) const = default;

  static Result<PptTarget> from_json(const nlohmann::ordered_json& v);
};

// A sheet of none is the active sheet.
struct SheetTarget {
  struct AllSheets {
    bool operator==(const AllSheets&) const = default;
  };
  struct SheetList {
    bool operator==(const SheetList&) const = default;
  };
  struct UsedRange {
    std::optional<std::string> sheet;
    bool operator==(const UsedRange&) const = default;
  };
  struct Charts {
    std::optional<std::string> sheet;
    bool operator==(const Charts&) const = default;
  };
  struct Range {
    std::optional<std::string> sheet;
    std::string range;  // A1-style
    bool operator==(const Range&) const = default;
  };
  struct Formula {
    std::optional<std::string> sheet;
    std::string range;
    bool operator==(const Formula&) const = default;
  };
  struct Chart {
    std::optional<std::string> sheet;
    StringOrIndex chart;
    bool operator==(const Chart&) const = default;
  };
  struct Shape {
    std::optional<std::string> sheet;
    std::string name;
    bool operator==(const Shape&) const = default;
  };
  std::variant<AllSheets, SheetList, UsedRange, Charts, Range, Formula, Chart, Shape> value;
  bool operator==(const SheetTarget&) const = default;

  static Result<SheetTarget> from_json(const nlohmann::ordered_json& v);
};

// Only the first two segments are looked at.
Result<PdfTarget> path_to_pdf_target(const std::vector<PathSegment>& path);
Result<PptTarget> path_to_ppt_target(const std::vector<PathSegment>& path);
// path_to_sheet_target is always a Range: the last sheet and range segments ("A1" without one).
SheetTarget path_to_sheet_target(const std::vector<PathSegment>& path);

}  // namespace velocli::addressing
