// The parsed actions of the document commands, one record a command with one variant an action,
// with the fields the command handlers read (an absent optional is an option not given). The
// command line's grammar fills them; the handlers of velocli/commands carry them out. Each variant
// lists its fields once, under the ids of the grammar's arguments (Fields), in the order the
// command line declares them; the reader of the parsed command line fills the record by them. The
// variants are declared before their record, so that the record is default-constructible (a nested
// record's default member values are not yet known inside its enclosing class).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velocli::cli {

namespace doc_action {

struct Read {
  std::string file;
  std::string what = "full";
  std::optional<std::string> paragraph, find, bookmark, path;
  std::optional<int32_t> table, section;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("what", s.what);
    v("paragraph", s.paragraph);
    v("table", s.table);
    v("find", s.find);
    v("bookmark", s.bookmark);
    v("section", s.section);
    v("path", s.path);
  }
};
struct Create {
  std::string output;
  std::optional<std::string> from_file, text, template_, data;  // template_ is not read
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.output);
    v("from_file", s.from_file);
    v("text", s.text);
    v("template", s.template_);
    v("data", s.data);
  }
};
struct Edit {
  std::string file;
  std::optional<std::string> find, replace, append, insert_at, text, image, path;  // path is not read
  bool regex = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("find", s.find);
    v("replace", s.replace);
    v("regex", s.regex);
    v("append", s.append);
    v("insert_at", s.insert_at);
    v("text", s.text);
    v("image", s.image);
    v("path", s.path);
  }
};
struct Export {
  std::string file;
  std::string format;
  std::optional<std::string> output;
  std::optional<int32_t> page;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("format", s.format);
    v("output", s.output);
    v("page", s.page);
  }
};
struct Check {
  std::string file;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
  }
};
struct Compare {
  std::string file1, file2;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file1", s.file1);
    v("file2", s.file2);
  }
};
struct Fill {
  std::string template_, data, output;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("template", s.template_);
    v("data", s.data);
    v("output", s.output);
  }
};
struct Script {
  std::string file;
  std::optional<std::string> script, script_file;
  bool ui = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("script", s.script);
    v("script_file", s.script_file);
    v("ui", s.ui);
  }
};

}  // namespace doc_action

struct DocAction {
  using Read = doc_action::Read;
  using Create = doc_action::Create;
  using Edit = doc_action::Edit;
  using Export = doc_action::Export;
  using Check = doc_action::Check;
  using Compare = doc_action::Compare;
  using Fill = doc_action::Fill;
  using Script = doc_action::Script;
  std::variant<Read, Create, Edit, Export, Check, Compare, Fill, Script> action;
};

namespace pdf_action {

struct Read {
  std::string file;
  std::string what = "full";
  std::optional<std::string> page;  // a page or an N:M range
  std::optional<std::string> path;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("what", s.what);
    v("page", s.page);
    v("path", s.path);
  }
};
struct Annotate {
  std::string file;
  std::optional<int32_t> page, start, end;
  std::optional<std::string> text;
  std::optional<double> x, y;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("page", s.page);
    v("start", s.start);
    v("end", s.end);
    v("text", s.text);
    v("x", s.x);
    v("y", s.y);
  }
};
struct Form {
  std::string file;
  std::optional<std::string> fill, value;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("fill", s.fill);
    v("value", s.value);
  }
};
struct Edit {
  std::string file;
  std::optional<std::string> merge;
  std::optional<int32_t> split;
  std::optional<std::string> watermark, bookmark;
  std::optional<int32_t> bookmark_page;
  std::optional<std::string> output_dir, output;  // output is not read
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("merge", s.merge);
    v("split", s.split);
    v("watermark", s.watermark);
    v("bookmark", s.bookmark);
    v("bookmark_page", s.bookmark_page);
    v("output_dir", s.output_dir);
    v("output", s.output);
  }
};
struct Merge {
  std::vector<std::string> files;
  std::string output;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("files", s.files);
    v("output", s.output);
  }
};
struct Split {
  std::string file;
  int32_t pages = 0;  // pages per part
  std::string output_dir;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("pages", s.pages);
    v("output_dir", s.output_dir);
  }
};
struct Extract {
  std::string file;
  std::string pages;  // a page list the suite reads ("1-3,5")
  std::string output;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("pages", s.pages);
    v("output", s.output);
  }
};
struct Bookmark {
  std::string file;
  bool read = false;
  std::optional<std::string> add;
  std::optional<int32_t> page;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("read", s.read);
    v("add", s.add);
    v("page", s.page);
  }
};
struct Watermark {
  std::string file;
  std::string text;
  std::optional<std::string> output;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("text", s.text);
    v("output", s.output);
  }
};
struct Export {
  std::string file;
  std::string format = "png";
  std::optional<std::string> output;
  std::optional<int32_t> start_page, end_page;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("format", s.format);
    v("output", s.output);
    v("start_page", s.start_page);
    v("end_page", s.end_page);
  }
};
struct Search {
  std::string file;
  std::string query;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("query", s.query);
  }
};
struct Script {
  std::string file;
  std::optional<std::string> script, script_file;
  bool ui = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("script", s.script);
    v("script_file", s.script_file);
    v("ui", s.ui);
  }
};

}  // namespace pdf_action

struct PdfAction {
  using Read = pdf_action::Read;
  using Annotate = pdf_action::Annotate;
  using Form = pdf_action::Form;
  using Edit = pdf_action::Edit;
  using Merge = pdf_action::Merge;
  using Split = pdf_action::Split;
  using Extract = pdf_action::Extract;
  using Bookmark = pdf_action::Bookmark;
  using Watermark = pdf_action::Watermark;
  using Export = pdf_action::Export;
  using Search = pdf_action::Search;
  using Script = pdf_action::Script;
  std::variant<Read, Annotate, Form, Edit, Merge, Split, Extract, Bookmark, Watermark, Export, Search, Script>
      action;
};

namespace ppt_action {

struct Read {
  std::string file;
  std::optional<std::string> slide;  // an index or an N:M range
  std::string what = "content";
  std::optional<std::string> path;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("slide", s.slide);
    v("what", s.what);
    v("path", s.path);
  }
};
struct Create {
  std::string output;
  std::optional<std::string> title, subtitle, from_outline;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.output);
    v("title", s.title);
    v("subtitle", s.subtitle);
    v("from_outline", s.from_outline);
  }
};
struct Edit {
  std::string file;
  bool add_slide = false;
  std::optional<std::string> title, subtitle;
  std::optional<int32_t> slide;
  std::optional<std::string> shape, text, placeholder, image, pos;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("add_slide", s.add_slide);
    v("title", s.title);
    v("subtitle", s.subtitle);
    v("slide", s.slide);
    v("shape", s.shape);
    v("text", s.text);
    v("placeholder", s.placeholder);
    v("image", s.image);
    v("pos", s.pos);
  }
};
struct Export {
  std::string file;
  std::string format;
  std::optional<std::string> output;
  std::optional<int32_t> slide;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("format", s.format);
    v("output", s.output);
    v("slide", s.slide);
  }
};
struct Script {
  std::string file;
  std::optional<std::string> script, script_file;
  bool ui = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("script", s.script);
    v("script_file", s.script_file);
    v("ui", s.ui);
  }
};
struct Watermark {
  std::string file;
  std::optional<std::string> layout, text, color;
  std::optional<double> transparency;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("layout", s.layout);
    v("text", s.text);
    v("color", s.color);
    v("transparency", s.transparency);
  }
};

}  // namespace ppt_action

struct PptAction {
  using Read = ppt_action::Read;
  using Create = ppt_action::Create;
  using Edit = ppt_action::Edit;
  using Export = ppt_action::Export;
  using Script = ppt_action::Script;
  using Watermark = ppt_action::Watermark;
  std::variant<Read, Create, Edit, Export, Script, Watermark> action;
};

namespace sheet_action {

struct Read {
  std::string file;
  std::optional<std::string> range, sheet, path;
  std::string what = "used_range";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("range", s.range);
    v("sheet", s.sheet);
    v("what", s.what);
    v("path", s.path);
  }
};
struct Create {
  std::string output;
  std::optional<std::string> from_json, from_csv;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.output);
    v("from_json", s.from_json);
    v("from_csv", s.from_csv);
  }
};
struct Edit {
  std::string file;
  std::string range;
  std::optional<std::string> value, formula, sheet;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("range", s.range);
    v("value", s.value);
    v("formula", s.formula);
    v("sheet", s.sheet);
  }
};
struct Export {
  std::string file;
  std::string format;
  std::optional<std::string> output, sheet, range;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("format", s.format);
    v("output", s.output);
    v("sheet", s.sheet);
    v("range", s.range);
  }
};
struct Chart {
  std::string file;
  std::string range;
  std::string chart_type = "xlColumnClustered";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("range", s.range);
    v("chart_type", s.chart_type);
  }
};
struct Clean {
  std::string file;
  std::string operations = R"(["trim"])";  // JSON text, placed into the script unchecked
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("operations", s.operations);
  }
};
struct Script {
  std::string file;
  std::optional<std::string> script, script_file;
  bool ui = false;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("file", s.file);
    v("script", s.script);
    v("script_file", s.script_file);
    v("ui", s.ui);
  }
};

}  // namespace sheet_action

struct SheetAction {
  using Read = sheet_action::Read;
  using Create = sheet_action::Create;
  using Edit = sheet_action::Edit;
  using Export = sheet_action::Export;
  using Chart = sheet_action::Chart;
  using Clean = sheet_action::Clean;
  using Script = sheet_action::Script;
  std::variant<Read, Create, Edit, Export, Chart, Clean, Script> action;
};

}  // namespace velocli::cli
