#include "velocli/addressing/targets.h"

#include <nlohmann/json.hpp>

#include "base/json_member.h"
#include "base/strings.h"

namespace velocli::addressing {

using error::VeloCliError;

namespace {

using json = nlohmann::ordered_json;
using base::json::FindMember;

std::unexpected<VeloCliError> targetFail(std::string message) {
  return std::unexpected(VeloCliError::Addressing(std::move(message)));
}

// textOf is the member's text when it is a string.
std::optional<std::string> textOf(const json& v, std::string_view key) {
  const json* m = FindMember(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// notesSet reads "notes" as a switch: false, 0, a fraction or exponent form, an integer above the
// signed 64-bit range, and the texts "", "0" and "false" (any letter case, blanks around) are off;
// everything else, null included, is on.
bool notesSet(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return false;
  if (v.is_number_unsigned())
    return v.get<uint64_t>() != 0 && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    const std::string t(base::TrimSpace(v.get_ref<const std::string&>()));
    std::string lower;
    for (char c : t) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return !(lower.empty() || lower == "0" || lower == "false");
  }
  return true;
}

// referenceOf reads a shape or chart reference: a text by parse_string_or_index, anything else as an
// index.
Result<StringOrIndex> referenceOf(const json& v) {
  if (v.is_string()) return parse_string_or_index(v.get_ref<const std::string&>());
  auto i = parse_index_from_value(v);
  if (!i) return std::unexpected(i.error());
  return StringOrIndex{StringOrIndex::Index{*i}};
}

}  // namespace

Result<PdfTarget> PdfTarget::from_json(const json& v) {
  if (!v.is_object()) return targetFail("target must be a JSON object");
  if (v.empty()) return PdfTarget{Full{}};
  if (const json* page = FindMember(v, "page")) {
    auto r = parse_range_from_value(*page);
    if (!r) return std::unexpected(r.error());
    return PdfTarget{Page{*r}};
  }
  if (auto field = textOf(v, "field")) return PdfTarget{Fields{std::move(*field)}};
  if (auto bookmark = textOf(v, "bookmark")) return PdfTarget{Bookmarks{std::move(*bookmark)}};
  // A "search" that is not a text skips "find" as well.
  const json* search = FindMember(v, "search");
  if (search && search->is_string()) return PdfTarget{Find{search->get<std::string>()}};
  if (!search) {
    if (auto find = textOf(v, "find")) return PdfTarget{Find{std::move(*find)}};
  }
  if (auto what = textOf(v, "what")) {
    if (*what == "full" || *what == "full_text") return PdfTarget{Full{}};
    if (*what == "metadata") return PdfTarget{Metadata{}};
    if (*what == "form" || *what == "fields" || *what == "form_fields") return PdfTarget{Fields{}};
    if (*what == "bookmark" || *what == "bookmarks") return PdfTarget{Bookmarks{}};
    return targetFail("unknown pdf what: " + *what);
  }
  return targetFail("unrecognized pdf target");
}

Result<PdfTarget> path_to_pdf_target(const std::vector<PathSegment>& path) {
  using S = PathSegment;
  if (path.empty()) return PdfTarget{PdfTarget::Full{}};
  if (const auto* page = std::get_if<S::Page>(&path[0].value)) {
    if (path.size() > 1) {
      if (const auto* a = std::get_if<S::Annot>(&path[1].value)) {
        return PdfTarget{PdfTarget::Annot{page->range.first(), a->index}};
      }
    }
    return PdfTarget{PdfTarget::Page{page->range}};
  }
  if (const auto* b = std::get_if<S::Bookmark>(&path[0].value))
    return PdfTarget{PdfTarget::Bookmarks{b->text}};
  if (const auto* f = std::get_if<S::Find>(&path[0].value)) return PdfTarget{PdfTarget::Find{f->text}};
  return targetFail("segment " + display(path[0]) + " not valid as pdf root");
}

Result<PptTarget> PptTarget::from_json(const json& v) {
  if (!v.is_object()) return targetFail("target must be a JSON object");
  if (v.empty()) return PptTarget{AllSlides{}};
  const json* slideValue = FindMember(v, "slide");
  if (!slideValue) return targetFail("unrecognized ppt target");
  auto slide = parse_range_from_value(*slideValue);
  if (!slide) return std::unexpected(slide.error());
  const int32_t number = slide->first();
  if (const json* notes = FindMember(v, "notes"); notes && notesSet(*notes)) return PptTarget{Notes{*slide}};
  if (const json* shape = FindMember(v, "shape")) {
    auto ref = referenceOf(*shape);
    if (!ref) return std::unexpected(ref.error());
    return PptTarget{Shapes{number, std::move(*ref)}};
  }
  if (const json* shapes = FindMember(v, "shapes"); shapes && shapes->is_boolean() && shapes->get<bool>()) {
    return PptTarget{Shapes{number, StringOrIndex{StringOrIndex::Index{1}}}};
  }
  if (const json* table = FindMember(v, "table")) {
    auto t = parse_index_from_value(*table);
    if (!t) return std::unexpected(t.error());
    Table out{.slide = number, .table = *t};
    if (const json* cell = FindMember(v, "cellName")) {
      auto rc = parse_cell_pair(*cell);
      if (!rc) return std::unexpected(rc.error());
      out.cell = *rc;
    }
    return PptTarget{out};
  }
  if (const json* placeholder = FindMember(v, "placeholder")) {
    if (!placeholder->is_string()) return targetFail("placeholder must be string");
    return PptTarget{Placeholder{number, placeholder->get<std::string>()}};
  }
  return PptTarget{Slide{*slide}};
}

Result<PptTarget> path_to_ppt_target(const std::vector<PathSegment>& path) {
  using S = PathSegment;
  if (path.empty()) return PptTarget{PptTarget::AllSlides{}};
  const auto* slide = std::get_if<S::Slide>(&path[0].value);
  if (!slide) return targetFail("segment " + display(path[0]) + " not valid as ppt root");
  if (path.size() == 1) return PptTarget{PptTarget::Slide{slide->range}};
  if (const auto* shape = std::get_if<S::Shape>(&path[1].value)) {
    return PptTarget{PptTarget::Shapes{slide->range.first(), shape->shape}};
  }
  if (std::holds_alternative<S::Notes>(path[1].value)) return PptTarget{PptTarget::Notes{slide->range}};
  return targetFail("unexpected segment after slide: " + display(path[1]));
}

Result<SheetTarget> SheetTarget::from_json(const json& v) {
  if (!v.is_object()) return targetFail("target must be a JSON object");
  if (v.empty()) return SheetTarget{UsedRange{}};
  const std::optional<std::string> sheet = textOf(v, "sheet");
  const std::optional<std::string> range = textOf(v, "range");
  if (auto what = textOf(v, "what")) {
    if (*what == "range") return SheetTarget{Range{sheet, range.value_or("A1")}};
    if (*what == "charts") return SheetTarget{Charts{sheet}};
    if (*what == "sheets" || *what == "all_sheets") return SheetTarget{AllSheets{}};
    if (*what == "formula") {
      if (!range) return targetFail("formula target requires range");
      return SheetTarget{Formula{sheet, *range}};
    }
    if (*what == "used_range") return SheetTarget{UsedRange{sheet}};
    if (*what == "sheet_list") return SheetTarget{SheetList{}};
    // Any other word: the rules below decide.
  }
  if (range) return SheetTarget{Range{sheet, *range}};
  if (FindMember(v, "used_range")) return SheetTarget{UsedRange{sheet}};
  if (auto formula = textOf(v, "formula")) return SheetTarget{Formula{sheet, std::move(*formula)}};
  if (const json* chart = FindMember(v, "chart")) {
    auto ref = referenceOf(*chart);
    if (!ref) return std::unexpected(ref.error());
    return SheetTarget{Chart{sheet, std::move(*ref)}};
  }
  if (auto shape = textOf(v, "shape")) return SheetTarget{Shape{sheet, std::move(*shape)}};
  if (FindMember(v, "all_sheets")) return SheetTarget{AllSheets{}};
  if (FindMember(v, "sheet_list")) return SheetTarget{SheetList{}};
  return targetFail("unrecognized sheet target");
}

SheetTarget path_to_sheet_target(const std::vector<PathSegment>& path) {
  std::optional<std::string> sheet;
  std::string range = "A1";
  for (const auto& seg : path) {
    if (const auto* s = std::get_if<PathSegment::Sheet>(&seg.value)) sheet = s->text;
    if (const auto* r = std::get_if<PathSegment::Range>(&seg.value)) range = r->text;
  }
  return SheetTarget{SheetTarget::Range{sheet, range}};
}

}  // namespace velocli::addressing
