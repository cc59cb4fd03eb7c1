#include "velocli/addressing/doc_target.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_member.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "velocli/jsapi/jsapi.h"

namespace velocli::addressing {

using error::VeloCliError;

namespace {

using json = nlohmann::ordered_json;

std::unexpected<VeloCliError> docFail(std::string message) {
  return std::unexpected(VeloCliError::Addressing(std::move(message)));
}

constexpr std::string_view kSelectionMessage =
    R"(range is a character selection, not an insertion point; use {"char": N} or --insert-at cN)";

// selectionOfText reads "A:B" with two different ends.
Result<DocTarget> selectionOfText(std::string_view text) {
  auto r = parse_range_or_index(text);
  if (!r) return std::unexpected(r.error());
  const auto* g = r->as_range();
  if (!g || g->start == g->end) return docFail(std::string(kSelectionMessage));
  return DocTarget{DocTarget::CharRange{g->start, g->end}};
}

// Plain decimal, without resolution.
std::string dec(int64_t v) { return std::to_string(v); }

// arrayFrom reads the paragraphs A to B of a collection as one array.
std::string arrayFrom(const ResolvedJs& r, std::string_view items) {
  return "Array.from({length: " + *r.end + " - " + r.start + " + 1}, (_, i) => " + std::string(items) +
         ".Item(" + r.start + " + i).Range.Text)";
}

constexpr std::string_view kParagraphs = "Application.ActiveDocument.Paragraphs";

}  // namespace

Result<DocTarget> DocTarget::from_json(const json& v) {
  using base::json::FindMember;
  if (!v.is_object()) return docFail("target must be a JSON object");
  if (v.empty()) return DocTarget{Full{}};
  const json* chr = FindMember(v, "char");
  const json* paragraph = FindMember(v, "paragraph");
  const json* section = FindMember(v, "section");
  if (chr && paragraph) return docFail("target cannot set both char and paragraph; pick one insertion point");
  if (chr) {
    auto i = parse_index_from_value(*chr);
    if (!i) return std::unexpected(i.error());
    return DocTarget{Char{*i}};
  }
  if (const json* range = FindMember(v, "range")) return parse_doc_char_selection(*range);
  if (paragraph && !section) {
    auto r = parse_range_from_value(*paragraph);
    if (!r) return std::unexpected(r.error());
    return DocTarget{Paragraph{*r}};
  }
  if (const json* table = FindMember(v, "table")) {
    Table t;
    auto i = parse_index_from_value(*table);
    if (!i) return std::unexpected(i.error());
    t.index = *i;
    if (const json* row = FindMember(v, "row")) {
      auto r = parse_index_from_value(*row);
      if (!r) return std::unexpected(r.error());
      t.row = *r;
    }
    if (const json* col = FindMember(v, "col")) {
      auto c = parse_index_from_value(*col);
      if (!c) return std::unexpected(c.error());
      t.col = *c;
    }
    if (const json* cell = FindMember(v, "cellName")) {
      auto rc = parse_cell_pair(*cell);
      if (!rc) return std::unexpected(rc.error());
      t.row = rc->first;
      t.col = rc->second;
    }
    return DocTarget{t};
  }
  if (section) {
    Section s;
    auto i = parse_index_from_value(*section);
    if (!i) return std::unexpected(i.error());
    s.index = *i;
    if (paragraph) {
      auto r = parse_range_from_value(*paragraph);
      if (!r) return std::unexpected(r.error());
      s.paragraph = *r;
    }
    return DocTarget{s};
  }
  if (const json* bookmark = FindMember(v, "bookmark"); bookmark && bookmark->is_string()) {
    return DocTarget{Bookmark{bookmark->get<std::string>()}};
  }
  if (const json* find = FindMember(v, "find"); find && find->is_string()) {
    return DocTarget{Find{find->get<std::string>()}};
  }
  if (const json* heading = FindMember(v, "heading")) {
    if (!heading->is_object()) return docFail("heading must be an object");
    // A non-negative JSON integer (the reader keeps those unsigned), narrowed to its low 8 bits.
    const json* level = FindMember(*heading, "level");
    const bool nonNegative =
        level && (level->is_number_unsigned() || (level->is_number_integer() && level->get<int64_t>() >= 0));
    if (!nonNegative) return docFail("heading.level required");
    Heading h;
    h.level = static_cast<uint8_t>(level->get<uint64_t>() & 0xff);
    h.index = 1;
    if (const json* index = FindMember(*heading, "index")) {
      auto i = parse_index_from_value(*index);
      if (!i) return std::unexpected(i.error());
      h.index = *i;
    }
    return DocTarget{h};
  }
  const json* start = FindMember(v, "start");
  const json* end = FindMember(v, "end");
  if (start && end) {
    auto s = parse_index_from_value(*start);
    if (!s) return std::unexpected(s.error());
    auto e = parse_index_from_value(*end);
    if (!e) return std::unexpected(e.error());
    return DocTarget{CharRange{*s, *e}};
  }
  if (const json* what = FindMember(v, "what"); what && what->is_string()) {
    const auto& w = what->get_ref<const std::string&>();
    if (w == "full" || w == "full_text") return DocTarget{Full{}};
    if (w == "outline") return DocTarget{Outline{}};
    if (w == "metadata") return DocTarget{Metadata{}};
    if (w == "tables") return DocTarget{Tables{}};
    return docFail("unknown doc what: " + w);
  }
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> shown;
  for (const auto& k : keys) shown.push_back(display_quoted(k));
  return docFail("unrecognized doc target keys: [" + base::Join(shown, ", ") + "]");
}

Result<DocTarget> path_to_doc_target(const std::vector<PathSegment>& path) {
  using S = PathSegment;
  if (path.empty()) return DocTarget{DocTarget::Full{}};
  const S* second = path.size() > 1 ? &path[1] : nullptr;
  return std::visit(
      base::Overloaded{
          [](const S::Paragraph& p) -> Result<DocTarget> { return DocTarget{DocTarget::Paragraph{p.range}}; },
          [&](const S::Table& t) -> Result<DocTarget> {
            DocTarget::Table out{.index = t.index};
            if (second) {
              if (const auto* c = std::get_if<S::Cell>(&second->value)) {
                out.row = c->row;
                out.col = c->col;
              }
            }
            return DocTarget{out};
          },
          [&](const S::Section& s) -> Result<DocTarget> {
            DocTarget::Section out{.index = s.index};
            if (second) {
              if (const auto* p = std::get_if<S::Paragraph>(&second->value)) out.paragraph = p->range;
            }
            return DocTarget{out};
          },
          [](const S::Bookmark& b) -> Result<DocTarget> { return DocTarget{DocTarget::Bookmark{b.text}}; },
          [](const S::Range& r) -> Result<DocTarget> { return selectionOfText(r.text); },
          [](const S::Find& f) -> Result<DocTarget> { return DocTarget{DocTarget::Find{f.text}}; },
          [](const S::Heading& h) -> Result<DocTarget> {
            return DocTarget{DocTarget::Heading{h.level, h.index}};
          },
          [&](const auto&) -> Result<DocTarget> {
            return docFail("segment " + display(path[0]) + " not valid as doc root");
          },
      },
      path[0].value);
}

DocTarget doc_target_from_what(std::string_view what) {
  if (what == "outline") return {DocTarget::Outline{}};
  if (what == "metadata") return {DocTarget::Metadata{}};
  if (what == "tables") return {DocTarget::Tables{}};
  return {DocTarget::Full{}};
}

Result<DocTarget> parse_doc_char_selection(const json& v) {
  if (v.is_array()) {
    if (v.size() != 2) return docFail("range must be [start, end] with two different character offsets");
    auto s = parse_index_from_value(v[0]);
    if (!s) return std::unexpected(s.error());
    auto e = parse_index_from_value(v[1]);
    if (!e) return std::unexpected(e.error());
    if (*s == *e) return docFail(std::string(kSelectionMessage));
    return DocTarget{DocTarget::CharRange{*s, *e}};
  }
  if (v.is_string()) return selectionOfText(v.get_ref<const std::string&>());
  if (internal::IsJSONInteger(v)) return docFail(std::string(kSelectionMessage));
  return docFail("invalid character range");
}

Result<InsertPoint> insert_point_from_target(const DocTarget& t) {
  if (const auto* p = std::get_if<DocTarget::Paragraph>(&t.value)) {
    if (p->range.as_range()) {
      return docFail("paragraph range is not an insertion point; use a single paragraph index");
    }
    return InsertPoint{InsertPoint::Kind::Paragraph, p->range.first()};
  }
  if (const auto* c = std::get_if<DocTarget::Char>(&t.value))
    return InsertPoint{InsertPoint::Kind::Char, c->offset};
  if (std::holds_alternative<DocTarget::CharRange>(t.value)) return docFail(std::string(kSelectionMessage));
  return docFail(R"(edit insertion requires {"char": N} or {"paragraph": N})");
}

std::string to_jsapi_accessor(const DocTarget& t) {
  using D = DocTarget;
  return std::visit(
      base::Overloaded{
          [](const D::Full&) { return std::string("Application.ActiveDocument.Content.Text"); },
          [](const D::Outline&) { return std::string("Application.ActiveDocument"); },
          [](const D::Metadata&) {
            return std::string("Application.ActiveDocument.BuiltInDocumentProperties");
          },
          [](const D::Tables&) { return std::string("Application.ActiveDocument.Tables"); },
          [](const D::Paragraph& p) {
            const auto r = resolve_js(p.range, "Application.ActiveDocument.Paragraphs.Count");
            if (r.end) return arrayFrom(r, kParagraphs);
            return std::string(kParagraphs) + ".Item(" + r.start + ").Range.Text";
          },
          [](const D::Table& tb) {
            const std::string table =
                "Application.ActiveDocument.Tables.Item(" +
                resolve_js(RangeOrIndex::single(tb.index), "Application.ActiveDocument.Tables.Count").start +
                ")";
            if (tb.row && tb.col)
              return table + ".Cell(" + dec(*tb.row) + ", " + dec(*tb.col) + ").Range.Text";
            if (tb.row) return table + ".Rows.Item(" + dec(*tb.row) + ").Range.Text";
            if (tb.col) return table + ".Columns.Item(" + dec(*tb.col) + ").Range.Text";
            return table + ".Range.Text";
          },
          [](const D::Section& s) {
            const std::string S =
                resolve_js(RangeOrIndex::single(s.index), "Application.ActiveDocument.Sections.Count").start;
            const std::string section = "Application.ActiveDocument.Sections.Item(" + S + ")";
            if (!s.paragraph) return section + ".Range.Text";
            const std::string paragraphs = section + ".Range.Paragraphs";
            const auto r = resolve_js(*s.paragraph, paragraphs + ".Count");
            if (r.end) return arrayFrom(r, paragraphs);
            return paragraphs + ".Item(" + r.start + ").Range.Text";
          },
          [](const D::Bookmark& b) {
            return "Application.ActiveDocument.Bookmarks('" + jsapi::js_escape(b.name) + "').Range.Text";
          },
          [](const D::Heading& h) { return "{level: " + dec(h.level) + ", index: " + dec(h.index) + "}"; },
          [](const D::Find& f) {
            return "Application.ActiveDocument.Content.Find.Execute('" + jsapi::js_escape(f.text) + "')";
          },
          [](const D::Char& c) {
            return "Application.ActiveDocument.Range(" + dec(c.offset) + ", " + dec(c.offset) + ")";
          },
          [](const D::CharRange& c) {
            return "Application.ActiveDocument.Range(" + dec(c.start) + ", " + dec(c.end) + ").Text";
          },
      },
      t.value);
}

}  // namespace velocli::addressing
