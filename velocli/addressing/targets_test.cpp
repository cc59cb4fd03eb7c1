#include "velocli/addressing/targets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/overloaded.h"

namespace velocli::addressing {
namespace {

std::string ri(const RangeOrIndex& r) {
  if (const auto* g = r.as_range()) return std::to_string(g->start) + ":" + std::to_string(g->end);
  return std::to_string(r.first());
}
std::string ref(const StringOrIndex& s) {
  if (const auto* i = std::get_if<StringOrIndex::Index>(&s.value)) return "#" + std::to_string(i->index);
  return "'" + std::get<StringOrIndex::Name>(s.value).text + "'";
}
std::string sheetOf(const std::optional<std::string>& s) { return s ? "@" + *s : ""; }

// The targets written short: "Page 1:3", "Shapes 2 'Title 1'", "Range@Data A1".
std::string shown(const PdfTarget& t) {
  using T = PdfTarget;
  return std::visit(base::Overloaded{[](const T::Full&) { return std::string("Full"); },
                                     [](const T::Metadata&) { return std::string("Metadata"); },
                                     [](const T::Page& p) { return "Page " + ri(p.range); },
                                     [](const T::Fields& f) { return "Fields '" + f.name + "'"; },
                                     [](const T::Bookmarks& b) { return "Bookmarks '" + b.name + "'"; },
                                     [](const T::Annot& a) {
                                       return "Annot " + std::to_string(a.page) + " " +
                                              std::to_string(a.annotation);
                                     },
                                     [](const T::Find& f) { return "Find '" + f.text + "'"; }},
                    t.value);
}
std::string shown(const PptTarget& t) {
  using T = PptTarget;
  return std::visit(
      base::Overloaded{
          [](const T::AllSlides&) { return std::string("AllSlides"); },
          [](const T::Slide& s) { return "Slide " + ri(s.range); },
          [](const T::Shapes& s) { return "Shapes " + std::to_string(s.slide) + " " + ref(s.shape); },
          [](const T::Notes& n) { return "Notes " + ri(n.range); },
          [](const T::Placeholder& p) { return "Placeholder " + std::to_string(p.slide) + " " + p.name; },
          [](const T::Table& t) {
            std::string out = "Table " + std::to_string(t.slide) + " " + std::to_string(t.table);
            if (t.cell) out += " " + std::to_string(t.cell->first) + "," + std::to_string(t.cell->second);
            return out;
          }},
      t.value);
}
std::string shown(const SheetTarget& t) {
  using T = SheetTarget;
  return std::visit(
      base::Overloaded{[](const T::AllSheets&) { return std::string("AllSheets"); },
                       [](const T::SheetList&) { return std::string("SheetList"); },
                       [](const T::UsedRange& u) { return "UsedRange" + sheetOf(u.sheet); },
                       [](const T::Charts& c) { return "Charts" + sheetOf(c.sheet); },
                       [](const T::Range& r) { return "Range" + sheetOf(r.sheet) + " " + r.range; },
                       [](const T::Formula& f) { return "Formula" + sheetOf(f.sheet) + " " + f.range; },
                       [](const T::Chart& c) { return "Chart" + sheetOf(c.sheet) + " " + ref(c.chart); },
                       [](const T::Shape& s) { return "Shape" + sheetOf(s.sheet) + " " + s.name; }},
      t.value);
}

template <class T>
std::string fromJSON(std::string_view text) {
  auto v = base::json::ParseOrdered(text);
  if (!v) return "bad test JSON: " + std::string(text);
  auto t = T::from_json(*v);
  if (!t) return t.error().Text();
  return shown(*t);
}

template <class F>
std::string fromPath(std::string_view path, F toTarget) {
  auto segs = parse_path(path);
  if (!segs) return segs.error().Text();
  if constexpr (std::is_same_v<decltype(toTarget(*segs)), SheetTarget>) {
    return shown(toTarget(*segs));
  } else {
    auto t = toTarget(*segs);
    if (!t) return t.error().Text();
    return shown(*t);
  }
}

using Cases = std::vector<std::pair<std::string, std::string>>;

TEST(PdfTarget, FromJSONAndFromPaths) {
  const Cases json = {
      {"{}", "Full"},
      {R"({"page": 2})", "Page 2"},
      {R"({"page": "1:3"})", "Page 1:3"},
      {R"({"page": "1-3"})", "addressing error: invalid index: 1-3"},
      {R"({"page": 2, "annot": 1})", "Page 2"},
      {R"({"annot": 1})", "addressing error: unrecognized pdf target"},
      {R"({"field": "Name", "bookmark": "B"})", "Fields 'Name'"},
      {R"({"field": 3, "bookmark": "B"})", "Bookmarks 'B'"},
      {R"({"search": 5, "find": "x"})", "addressing error: unrecognized pdf target"},
      {R"({"search": 5, "find": "x", "what": "metadata"})", "Metadata"},
      {R"({"search": "s", "find": "x"})", "Find 's'"},
      {R"({"find": "x"})", "Find 'x'"},
      {R"({"what": "form_fields"})", "Fields ''"},
      {R"({"what": "bookmark"})", "Bookmarks ''"},
      {R"({"what": "full_text"})", "Full"},
      {R"({"what": "pages"})", "addressing error: unknown pdf what: pages"},
      {"[1]", "addressing error: target must be a JSON object"},
  };
  for (const auto& [in, want] : json) EXPECT_EQ(fromJSON<PdfTarget>(in), want) << in;
  const Cases paths = {
      {"", "Full"},
      {"page[3]/annot[2]", "Annot 3 2"},
      {"page[2:4]/annot[1]", "Annot 2 1"},
      {"page[2]/find[x]", "Page 2"},
      {"page[-1]", "Page -1"},
      {"bookmark[Intro]/page[1]", "Bookmarks 'Intro'"},
      {"find[a b]", "Find 'a b'"},
      {"slide[1]", "addressing error: segment Slide(Single(1)) not valid as pdf root"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(fromPath(in, path_to_pdf_target), want) << in;
}

TEST(PptTarget, FromJSONAndFromPaths) {
  const Cases json = {
      {"{}", "AllSlides"},
      {R"({"slide": 2})", "Slide 2"},
      {R"({"slide": "1:3"})", "Slide 1:3"},
      {R"({"slide": 2, "notes": true})", "Notes 2"},
      {R"({"slide": 2, "notes": null})", "Notes 2"},
      {R"({"slide": 2, "notes": "yes"})", "Notes 2"},
      {R"({"slide": 2, "notes": []})", "Notes 2"},
      {R"({"slide": 2, "notes": 7})", "Notes 2"},
      {R"({"slide": 2, "notes": " FALSE "})", "Slide 2"},
      {R"({"slide": 2, "notes": "0"})", "Slide 2"},
      {R"({"slide": 2, "notes": ""})", "Slide 2"},
      {R"({"slide": 2, "notes": 0})", "Slide 2"},
      {R"({"slide": 2, "notes": 1.0})", "Slide 2"},
      {R"({"slide": 2, "notes": 18446744073709551615})", "Slide 2"},
      {R"({"slide": 2, "notes": false})", "Slide 2"},
      {R"({"slide": "2:4", "shapes": true})", "Shapes 2 #1"},
      {R"({"slide": 1, "shapes": "true"})", "Slide 1"},
      {R"({"slide": 1, "shape": "Title 1"})", "Shapes 1 'Title 1'"},
      {R"({"slide": 1, "shape": "3"})", "Shapes 1 #3"},
      {R"({"slide": 1, "shape": 4})", "Shapes 1 #4"},
      {R"({"slide": 1, "shape": true})", "addressing error: expected numeric index"},
      {R"({"slide": 1, "shapes": false, "placeholder": "title"})", "Placeholder 1 title"},
      {R"({"slide": 1, "placeholder": 2})", "addressing error: placeholder must be string"},
      {R"({"slide": 1, "table": 2, "cellName": [1, 3]})", "Table 1 2 1,3"},
      {R"({"slide": 1, "table": 2})", "Table 1 2"},
      {R"({"slide": 1, "table": 2, "cellName": [1]})", "addressing error: cell array must have 2 elements"},
      {R"({"shapes": true})", "addressing error: unrecognized ppt target"},
      {R"({"slide": true})", "addressing error: invalid range/index value"},
  };
  for (const auto& [in, want] : json) EXPECT_EQ(fromJSON<PptTarget>(in), want) << in;
  const Cases paths = {
      {"", "AllSlides"},
      {"slide[3]/shape[Title 1]", "Shapes 3 'Title 1'"},
      {"slide[2:4]/shape[2]", "Shapes 2 #2"},
      {"slide[1:2]/notes", "Notes 1:2"},
      {"slide[-1]", "Slide -1"},
      {"slide[1]/notes/page[9]", "Notes 1"},
      {"slide[1]/page[2]", "addressing error: unexpected segment after slide: Page(Single(2))"},
      {"page[1]", "addressing error: segment Page(Single(1)) not valid as ppt root"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(fromPath(in, path_to_ppt_target), want) << in;
}

TEST(SheetTarget, FromJSONAndFromPaths) {
  const Cases json = {
      {"{}", "UsedRange"},
      {R"({"sheet": "Data"})", "addressing error: unrecognized sheet target"},
      {R"({"sheet": "Data", "what": "used_range"})", "UsedRange@Data"},
      {R"({"what": "range"})", "Range A1"},
      {R"({"what": "range", "range": "B2", "sheet": "S"})", "Range@S B2"},
      {R"({"what": "charts", "sheet": "S"})", "Charts@S"},
      {R"({"what": "sheets", "sheet": "S"})", "AllSheets"},
      {R"({"what": "sheet_list"})", "SheetList"},
      {R"({"what": "formula"})", "addressing error: formula target requires range"},
      {R"({"what": "formula", "range": "B2"})", "Formula B2"},
      {R"({"what": "nonsense", "range": "C3"})", "Range C3"},
      {R"({"what": 1, "used_range": 0})", "UsedRange"},
      {R"({"formula": "D4"})", "Formula D4"},
      {R"({"chart": 2})", "Chart #2"},
      {R"({"chart": "Sales", "sheet": "S"})", "Chart@S 'Sales'"},
      {R"({"chart": true})", "addressing error: expected numeric index"},
      {R"({"sheet": 5, "range": "A1:B2"})", "Range A1:B2"},
      {R"({"used_range": false})", "UsedRange"},
      {R"({"shape": "Box 1"})", "Shape Box 1"},
      {R"({"all_sheets": null})", "AllSheets"},
      {R"({"sheet_list": 0})", "SheetList"},
      {"null", "addressing error: target must be a JSON object"},
  };
  for (const auto& [in, want] : json) EXPECT_EQ(fromJSON<SheetTarget>(in), want) << in;
  const Cases paths = {
      {"sheet[Data]/range[A1:C3]", "Range@Data A1:C3"},
      {"range[B2]/range[C4]", "Range C4"},
      {"sheet[A]/sheet[B]", "Range@B A1"},
      {"", "Range A1"},
      {"slide[1]", "Range A1"},
      {"sheet[Data]x", "addressing error: trailing unparsed path: x"},
  };
  for (const auto& [in, want] : paths) EXPECT_EQ(fromPath(in, path_to_sheet_target), want) << in;
}

}  // namespace
}  // namespace velocli::addressing
