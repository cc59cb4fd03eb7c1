#include "velocli/addressing/path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velocli::addressing {
namespace {

// shownPath is the parsed path as its segments' display forms joined by " / ", or the error.
std::string shownPath(std::string_view text) {
  auto got = parse_path(text);
  if (!got) return got.error().Text();
  std::vector<std::string> parts;
  for (const auto& s : *got) parts.push_back(display(s));
  return base::Join(parts, " / ");
}

nlohmann::ordered_json pathJSON(std::string_view text) {
  auto v = base::json::ParseOrdered(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

std::string shownRange(const Result<RangeOrIndex>& r) {
  if (!r) return r.error().Text();
  if (const auto* g = r->as_range())
    return "Range(" + std::to_string(g->start) + ", " + std::to_string(g->end) + ")";
  return "Single(" + std::to_string(r->first()) + ")";
}

TEST(ParsePath, SegmentsInEveryWrittenForm) {
  const std::pair<std::string, std::string> cases[] = {
      {" slide[2]/shape[Title 1] ", R"(Slide(Single(2)) / Shape(Name("Title 1")))"},
      {"slide[2]shape(3)", "Slide(Single(2)) / Shape(Index(3))"},
      {"SLIDE[2]/NOTES", "Slide(Single(2)) / Notes"},
      {"p[1:3]/", "Paragraph(Range(1, 3))"},
      {"Paragraph(-1)/TABLE[2]/cell[1,3]", "Paragraph(Single(-1)) / Table(2) / Cell(1, 3)"},
      {"page[2:4]/annot[1]", "Page(Range(2, 4)) / Annot(1)"},
      {"section[2]/p[3]", "Section(2) / Paragraph(Single(3))"},
      {"find[a/b]", R"(Find("a/b"))"},
      {"find[ x ]", R"(Find(" x "))"},
      {"shape[ 7 ]", "Shape(Index(7))"},
      {"shape[+2]", "Shape(Index(2))"},
      {"range[5:9]", R"(Range("5:9"))"},
      {"sheet[Data]/range[A1:C3]", R"(Sheet("Data") / Range("A1:C3"))"},
      {"bookmark[say \"hi\"\\now]", R"(Bookmark("say \"hi\"\\now"))"},
      {"bookmark[tab\tline\nend]", R"(Bookmark("tab\tline\nend"))"},
      {"heading[300,2]", "Heading { level: 44, index: 2 }"},
      {"heading[-1, 3]", "Heading { level: 255, index: 3 }"},
      {"notes", "Notes"},
      {"", ""},
      {" \t ", ""},
      // A case equivalent of an ASCII letter: the Kelvin sign lower-cases to k.
      {"bookmar\xe2\x84\xaa[x]", R"(Bookmark("x"))"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shownPath(in), want) << in;
}

TEST(ParsePath, RefusedPathsSayWhereAndWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"paragraph[1]//table[2]", "addressing error: invalid path at position 13: unexpected text"},
      {"x/p[1]", "addressing error: invalid path at position 0: unexpected text"},
      {"paragraph[1]/foo", "addressing error: trailing unparsed path: foo"},
      {"paragraph [1]", "addressing error: trailing unparsed path: paragraph [1]"},
      {"notes[1]", "addressing error: trailing unparsed path: [1]"},
      {"notesx", "addressing error: trailing unparsed path: notesx"},
      {"notes\xc3\xa9", "addressing error: trailing unparsed path: notes\xc3\xa9"},
      {"p[]", "addressing error: trailing unparsed path: p[]"},
      {"cell[3]", "addressing error: cell requires row,col"},
      {"cell[1,2,3]", "addressing error: invalid index: 2,3"},
      {"heading[1]", "addressing error: heading requires level,index"},
      {"heading[1,2,3]", "addressing error: heading requires level,index"},
      {"heading[1,]", "addressing error: empty index"},
      {"page[1-3]", "addressing error: invalid index: 1-3"},
      {"table[2147483648]", "addressing error: invalid index: 2147483648"},
      // ſ folds to s in the match but lower-cases to itself.
      {"\xc5\xbflide[1]", "addressing error: unknown segment type: \xc5\xbflide"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shownPath(in), want) << in;
}

TEST(ParseIndex, DecimalIndicesAndRanges) {
  const std::pair<std::string, std::string> cases[] = {
      {"3", "Single(3)"},
      {" +7 ", "Single(7)"},
      {"-1", "Single(-1)"},
      {"2 : 5", "Range(2, 5)"},
      {"5:2", "Range(5, 2)"},
      {"-3:-1", "Range(-3, -1)"},
      {"1-3", "addressing error: invalid index: 1-3"},
      {":3", "addressing error: empty index"},
      {"", "addressing error: empty index"},
      {"1 2", "addressing error: invalid index: 1 2"},
      {"2147483647", "Single(2147483647)"},
      {"-2147483649", "addressing error: invalid index: -2147483649"},
      {"0x10", "addressing error: invalid index: 0x10"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shownRange(parse_range_or_index(in)), want) << in;
}

TEST(ResolveJs, NegativeEndsCountFromTheEnd) {
  const auto single = resolve_js(RangeOrIndex::single(0), "n");
  EXPECT_EQ(single.start, "0");
  EXPECT_FALSE(single.end);
  EXPECT_EQ(resolve_js(RangeOrIndex::single(-2), "Application.ActiveDocument.Paragraphs.Count").start,
            "(Application.ActiveDocument.Paragraphs.Count + -2 + 1)");
  const auto range = resolve_js(RangeOrIndex::range(-3, -1), "c.Count");
  EXPECT_EQ(range.start, "(c.Count + -3 + 1)");
  EXPECT_EQ(range.end, "(c.Count + -1 + 1)");
  EXPECT_EQ(resolve_js(RangeOrIndex::range(2, 4), "c").end, "4");
}

TEST(StringOrIndex, IntegersArePositionsEverythingElseANameTrimmed) {
  EXPECT_EQ(parse_string_or_index(" 2 "), (StringOrIndex{StringOrIndex::Index{2}}));
  EXPECT_EQ(parse_string_or_index(" Title 1 "), (StringOrIndex{StringOrIndex::Name{"Title 1"}}));
  EXPECT_EQ(parse_string_or_index(""), (StringOrIndex{StringOrIndex::Name{""}}));
  EXPECT_EQ(parse_string_or_index("99999999999"), (StringOrIndex{StringOrIndex::Name{"99999999999"}}));
}

TEST(JSONForms, IndexRangeAndCellFromValues) {
  struct jsonCase {
    std::string value, index, range, cell;
  };
  const jsonCase cases[] = {
      {"4294967297", "1", "Single(1)", "addressing error: cell must be [row, col] array"},
      {"-1", "-1", "Single(-1)", "addressing error: cell must be [row, col] array"},
      {R"(" 7 ")", "7", "Single(7)", "addressing error: cell must be [row, col] array"},
      {R"("2:4")", "addressing error: invalid index: 2:4", "Range(2, 4)",
       "addressing error: cell must be [row, col] array"},
      {"2.0", "addressing error: expected numeric index", "addressing error: invalid range/index value",
       "addressing error: cell must be [row, col] array"},
      {"1e2", "addressing error: expected numeric index", "addressing error: invalid range/index value",
       "addressing error: cell must be [row, col] array"},
      {"9223372036854775808", "addressing error: expected numeric index",
       "addressing error: invalid range/index value", "addressing error: cell must be [row, col] array"},
      {"[2]", "addressing error: expected numeric index", "Single(2)",
       "addressing error: cell array must have 2 elements"},
      {"[2, \"4\"]", "addressing error: expected numeric index", "Range(2, 4)", "2,4"},
      {"[]", "addressing error: expected numeric index",
       "addressing error: range array must have 1 or 2 elements",
       "addressing error: cell array must have 2 elements"},
      {"[1, true]", "addressing error: expected numeric index", "addressing error: expected numeric index",
       "addressing error: expected numeric index"},
      {"[\"x\", true]", "addressing error: expected numeric index", "addressing error: invalid index: x",
       "addressing error: invalid index: x"},
      {"true", "addressing error: expected numeric index", "addressing error: invalid range/index value",
       "addressing error: cell must be [row, col] array"},
      {"null", "addressing error: expected numeric index", "addressing error: invalid range/index value",
       "addressing error: cell must be [row, col] array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto v = pathJSON(c.value);
    auto i = parse_index_from_value(v);
    EXPECT_EQ(i ? std::to_string(*i) : i.error().Text(), c.index);
    EXPECT_EQ(shownRange(parse_range_from_value(v)), c.range);
    auto cell = parse_cell_pair(v);
    EXPECT_EQ(cell ? std::to_string(cell->first) + "," + std::to_string(cell->second) : cell.error().Text(),
              c.cell);
  }
}

TEST(ParsePosCm, FourNumbersInCentimetres) {
  auto pos = parse_pos_cm("1, 2,3 ,4");
  ASSERT_TRUE(pos) << pos.error().Text();
  EXPECT_EQ((std::vector<double>{pos->left, pos->top, pos->width, pos->height}),
            (std::vector<double>{1, 2, 3, 4}));
  auto forms = parse_pos_cm("-1.5,.5,2e1,+3.");
  ASSERT_TRUE(forms) << forms.error().Text();
  EXPECT_EQ((std::vector<double>{forms->left, forms->top, forms->width, forms->height}),
            (std::vector<double>{-1.5, 0.5, 20, 3}));
  auto words = parse_pos_cm("inf,-Infinity,NaN,0");
  ASSERT_TRUE(words) << words.error().Text();
  EXPECT_TRUE(std::isinf(words->left) && words->left > 0);
  EXPECT_TRUE(std::isinf(words->top) && words->top < 0);
  EXPECT_TRUE(std::isnan(words->width));

  const std::pair<std::string, std::string> refused[] = {
      {"1,2,3", "addressing error: --pos must be four numbers: left,top,width,height (cm)"},
      {"1,2,3,4,5", "addressing error: --pos must be four numbers: left,top,width,height (cm)"},
      {"1,2,x,4", "addressing error: invalid --pos number: x"},
      {"1,, 3,4", "addressing error: invalid --pos number: "},
      {"1,2,0x10,4", "addressing error: invalid --pos number: 0x10"},
      {"1,2,1e,4", "addressing error: invalid --pos number: 1e"},
  };
  for (const auto& [in, want] : refused) {
    auto got = parse_pos_cm(in);
    EXPECT_EQ(got ? "parsed" : got.error().Text(), want) << in;
  }
}

TEST(ParseInsertAt, ParagraphsAndCharacterOffsets) {
  using K = InsertPoint::Kind;
  const std::pair<std::string, InsertPoint> parsed[] = {
      {"c12", {K::Char, 12}},     {"P 3", {K::Paragraph, 3}}, {"-1", {K::Paragraph, -1}},
      {" 7 ", {K::Paragraph, 7}}, {"C-2", {K::Char, -2}},
  };
  for (const auto& [in, want] : parsed) {
    auto got = parse_insert_at(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << in;
  }
  const std::pair<std::string, std::string> refused[] = {
      {" ", "addressing error: invalid --insert-at; expected pN, cN, or N"},
      {"p", "addressing error: invalid --insert-at 'p'; missing number"},
      {"c ", "addressing error: invalid --insert-at 'c'; missing number"},
      {"+3", "addressing error: invalid --insert-at '+3'; expected pN, cN, or N"},
      {"pX", "addressing error: invalid --insert-at 'pX'; expected pN, cN, or N"},
      {"x1", "addressing error: invalid --insert-at 'x1'; expected pN, cN, or N"},
  };
  for (const auto& [in, want] : refused) {
    auto got = parse_insert_at(in);
    EXPECT_EQ(got ? "parsed" : got.error().Text(), want) << in;
  }
}

}  // namespace
}  // namespace velocli::addressing
