#include "velocli/addressing/doc_target.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velocli::addressing {
namespace {

// docAccessor is the target read from a JSON text, as its accessor expression, or the error.
std::string docAccessor(std::string_view text) {
  auto v = base::json::ParseOrdered(text);
  if (!v) return "bad test JSON: " + std::string(text);
  auto t = DocTarget::from_json(*v);
  if (!t) return t.error().Text();
  return to_jsapi_accessor(*t);
}

std::string docAccessorOfPath(std::string_view path) {
  auto segs = parse_path(path);
  if (!segs) return segs.error().Text();
  auto t = path_to_doc_target(*segs);
  if (!t) return t.error().Text();
  return to_jsapi_accessor(*t);
}

constexpr std::string_view kSelection =
    R"(addressing error: range is a character selection, not an insertion point; use {"char": N} or --insert-at cN)";

TEST(DocTargetFromJSON, EveryRuleInItsOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "Application.ActiveDocument.Content.Text"},
      {R"({"paragraph": 3})", "Application.ActiveDocument.Paragraphs.Item(3).Range.Text"},
      {R"({"paragraph": -1})",
       "Application.ActiveDocument.Paragraphs.Item((Application.ActiveDocument.Paragraphs.Count + -1 + "
       "1)).Range.Text"},
      {R"({"paragraph": "2:4"})",
       "Array.from({length: 4 - 2 + 1}, (_, i) => Application.ActiveDocument.Paragraphs.Item(2 + "
       "i).Range.Text)"},
      {R"({"paragraph": [2, 4]})",
       "Array.from({length: 4 - 2 + 1}, (_, i) => Application.ActiveDocument.Paragraphs.Item(2 + "
       "i).Range.Text)"},
      {R"({"char": 5})", "Application.ActiveDocument.Range(5, 5)"},
      {R"({"char": 5, "paragraph": 1})",
       "addressing error: target cannot set both char and paragraph; pick one insertion point"},
      {R"({"range": [3, 8]})", "Application.ActiveDocument.Range(3, 8).Text"},
      {R"({"range": "8:3"})", "Application.ActiveDocument.Range(8, 3).Text"},
      {R"({"range": [3, 3]})", std::string(kSelection)},
      {R"({"range": "4"})", std::string(kSelection)},
      {R"({"range": 4})", std::string(kSelection)},
      {R"({"range": [1, 2, 3]})",
       "addressing error: range must be [start, end] with two different character offsets"},
      {R"({"range": true})", "addressing error: invalid character range"},
      {R"({"start": 3, "end": 3})", "Application.ActiveDocument.Range(3, 3).Text"},
      {R"({"table": 2, "row": 1, "col": 3})",
       "Application.ActiveDocument.Tables.Item(2).Cell(1, 3).Range.Text"},
      {R"({"table": 2, "row": 1, "col": 3, "cellName": [4, 5]})",
       "Application.ActiveDocument.Tables.Item(2).Cell(4, 5).Range.Text"},
      {R"({"table": -1, "row": -2})",
       "Application.ActiveDocument.Tables.Item((Application.ActiveDocument.Tables.Count + -1 + "
       "1)).Rows.Item(-2)"
       ".Range.Text"},
      {R"({"table": 1, "col": 2})", "Application.ActiveDocument.Tables.Item(1).Columns.Item(2).Range.Text"},
      {R"({"table": 1, "cellName": "A1"})", "addressing error: cell must be [row, col] array"},
      {R"({"row": "x", "col": 1})", R"(addressing error: unrecognized doc target keys: ["col", "row"])"},
      {R"({"section": 2, "paragraph": 3})",
       "Application.ActiveDocument.Sections.Item(2).Range.Paragraphs.Item(3).Range.Text"},
      {R"({"section": -1, "paragraph": -1})",
       "Application.ActiveDocument.Sections.Item((Application.ActiveDocument.Sections.Count + -1 + 1)).Range"
       ".Paragraphs.Item((Application.ActiveDocument.Sections.Item((Application.ActiveDocument.Sections."
       "Count + -1 "
       "+ 1)).Range.Paragraphs.Count + -1 + 1)).Range.Text"},
      {R"({"section": 2, "paragraph": "1:2"})",
       "Array.from({length: 2 - 1 + 1}, (_, i) => "
       "Application.ActiveDocument.Sections.Item(2).Range.Paragraphs.Item(1 "
       "+ i).Range.Text)"},
      {R"({"section": 2})", "Application.ActiveDocument.Sections.Item(2).Range.Text"},
      {R"({"table": 1, "paragraph": 2})", "Application.ActiveDocument.Paragraphs.Item(2).Range.Text"},
      {R"({"bookmark": 7, "find": "x"})", "Application.ActiveDocument.Content.Find.Execute('x')"},
      {R"({"find": "it's"})", R"(Application.ActiveDocument.Content.Find.Execute('it\'s'))"},
      {R"({"bookmark": "a\\b\"c\nd"})", R"(Application.ActiveDocument.Bookmarks('a\\b\"c\nd').Range.Text)"},
      {R"({"heading": {"level": 2}})", "{level: 2, index: 1}"},
      {R"({"heading": {"level": 258, "index": "-1"}})", "{level: 2, index: -1}"},
      {R"({"heading": {"level": -1}})", "addressing error: heading.level required"},
      {R"({"heading": {"level": "2"}})", "addressing error: heading.level required"},
      {R"({"heading": {"level": 2.0}})", "addressing error: heading.level required"},
      {R"({"heading": 3})", "addressing error: heading must be an object"},
      {R"({"what": "full_text"})", "Application.ActiveDocument.Content.Text"},
      {R"({"what": "tables", "extra": 1})", "Application.ActiveDocument.Tables"},
      {R"({"what": "Full"})", "addressing error: unknown doc what: Full"},
      {R"({"foo": 1, "bar": 2})", R"(addressing error: unrecognized doc target keys: ["bar", "foo"])"},
      {R"({"what": 3, "b\"q": 1})", R"(addressing error: unrecognized doc target keys: ["b\"q", "what"])"},
      {"[]", "addressing error: target must be a JSON object"},
      {R"("x")", "addressing error: target must be a JSON object"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(docAccessor(in), want) << in;
}

TEST(DocTargetFromPath, RootsOfADocument) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Application.ActiveDocument.Content.Text"},
      {"table[2]/cell[1,3]", "Application.ActiveDocument.Tables.Item(2).Cell(1, 3).Range.Text"},
      {"table[2]/paragraph[1]", "Application.ActiveDocument.Tables.Item(2).Range.Text"},
      {"section[1]/p[2]/table[9]",
       "Application.ActiveDocument.Sections.Item(1).Range.Paragraphs.Item(2).Range.Text"},
      {"p[2:3]/table[1]",
       "Array.from({length: 3 - 2 + 1}, (_, i) => Application.ActiveDocument.Paragraphs.Item(2 + "
       "i).Range.Text)"},
      {"range[4:9]", "Application.ActiveDocument.Range(4, 9).Text"},
      {"range[4]", std::string(kSelection)},
      {"range[a:b]", "addressing error: invalid index: a"},
      {"bookmark[it's]", R"(Application.ActiveDocument.Bookmarks('it\'s').Range.Text)"},
      {"heading[2,3]", "{level: 2, index: 3}"},
      {"slide[1]", "addressing error: segment Slide(Single(1)) not valid as doc root"},
      {"cell[1,2]", "addressing error: segment Cell(1, 2) not valid as doc root"},
      {"notes", "addressing error: segment Notes not valid as doc root"},
      {"sheet[S\"1]", R"(addressing error: segment Sheet("S\"1") not valid as doc root)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(docAccessorOfPath(in), want) << in;
}

TEST(DocTargetFromWhat, OnlyThreeWordsAreNotTheFullText) {
  EXPECT_EQ(doc_target_from_what("outline"), DocTarget{DocTarget::Outline{}});
  EXPECT_EQ(doc_target_from_what("metadata"), DocTarget{DocTarget::Metadata{}});
  EXPECT_EQ(doc_target_from_what("tables"), DocTarget{DocTarget::Tables{}});
  for (std::string_view w : {"", "full", "Outline", "paragraph"}) {
    EXPECT_EQ(doc_target_from_what(w), DocTarget{DocTarget::Full{}}) << w;
  }
}

TEST(InsertPointFromTarget, OneParagraphOrOneCharacter) {
  using K = InsertPoint::Kind;
  auto p = insert_point_from_target({DocTarget::Paragraph{RangeOrIndex::single(-1)}});
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (InsertPoint{K::Paragraph, -1}));
  auto c = insert_point_from_target({DocTarget::Char{9}});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (InsertPoint{K::Char, 9}));
  const std::pair<DocTarget, std::string> refused[] = {
      {{DocTarget::Paragraph{RangeOrIndex::range(1, 3)}},
       "addressing error: paragraph range is not an insertion point; use a single paragraph index"},
      {{DocTarget::CharRange{1, 3}}, std::string(kSelection)},
      {{DocTarget::Table{.index = 1}},
       R"(addressing error: edit insertion requires {"char": N} or {"paragraph": N})"},
      {{DocTarget::Full{}}, R"(addressing error: edit insertion requires {"char": N} or {"paragraph": N})"},
  };
  for (const auto& [t, want] : refused) {
    auto got = insert_point_from_target(t);
    EXPECT_EQ(got ? "a point" : got.error().Text(), want);
  }
}

}  // namespace
}  // namespace velocli::addressing
