// The parsed actions of the document commands, one record a command with one variant an action,
// with the fields the command handlers read (an absent optional is an option not given). The
// command line's grammar fills them; the handlers of velocli/commands carry them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velocli::cli {

struct DocAction {
  struct Read {
    std::string file;
    std::string what = "full";
    std::optional<std::string> paragraph, find, bookmark, path;
    std::optional<int32_t> table, section;
  };
  struct Create {
    std::string output;
    std::optional<std::string> from_file, text, template_, data;  // template_ is not read
  };
  struct Edit {
    std::string file;
    std::optional<std::string> find, replace, append, insert_at, text, image, path;  // path is not read
    bool regex = false;
  };
  struct Export {
    std::string file;
    std::string format;
    std::optional<std::string> output;
    std::optional<int32_t> page;
  };
  struct Check {
    std::string file;
  };
  struct Compare {
    std::string file1, file2;
  };
  struct Fill {
    std::string template_, data, output;
  };
  struct Script {
    std::string file;
    std::optional<std::string> script, script_file;
    bool ui = false;
  };
  std::variant<Read, Create, Edit, Export, Check, Compare, Fill, Script> action;
};

struct PdfAction {
  struct Read {
    std::string file;
    std::string what = "full";
    std::optional<std::string> page;  // a page or an N:M range
    std::optional<std::string> path;
  };
  struct Annotate {
    std::string file;
    std::optional<int32_t> page, start, end;
    std::optional<std::string> text;
    std::optional<double> x, y;
  };
  struct Form {
    std::string file;
    std::optional<std::string> fill, value;
  };
  struct Edit {
    std::string file;
    std::optional<std::string> merge;
    std::optional<int32_t> split;
    std::optional<std::string> watermark, bookmark;
    std::optional<int32_t> bookmark_page;
    std::optional<std::string> output_dir, output;  // output is not read
  };
  struct Merge {
    std::vector<std::string> files;
    std::string output;
  };
  struct Split {
    std::string file;
    int32_t pages = 0;  // pages per part
    std::string output_dir;
  };
  struct Extract {
    std::string file;
    std::string pages;  // a page list the suite reads ("1-3,5")
    std::string output;
  };
  struct Bookmark {
    std::string file;
    bool read = false;
    std::optional<std::string> add;
    std::optional<int32_t> page;
  };
  struct Watermark {
    std::string file;
    std::string text;
    std::optional<std::string> output;
  };
  struct Export {
    std::string file;
    std::string format = "png";
    std::optional<std::string> output;
    std::optional<int32_t> start_page, end_page;
  };
  struct Search {
    std::string file;
    std::string query;
  };
  struct Script {
    std::string file;
    std::optional<std::string> script, script_file;
    bool ui = false;
  };
  std::variant<Read, Annotate, Form, Edit, Merge, Split, Extract, Bookmark, Watermark, Export, Search, Script>
      action;
};

struct PptAction {
  struct Read {
    std::string file;
    std::optional<std::string> slide;  // an index or an N:M range
    std::string what = "content";
    std::optional<std::string> path;
  };
  struct Create {
    std::string output;
    std::optional<std::string> title, subtitle, from_outline;
  };
  struct Edit {
    std::string file;
    bool add_slide = false;
    std::optional<std::string> title, subtitle;
    std::optional<int32_t> slide;
    std::optional<std::string> shape, text, placeholder, image, pos;
  };
  struct Export {
    std::string file;
    std::string format;
    std::optional<std::string> output;
    std::optional<int32_t> slide;
  };
  struct Script {
    std::string file;
    std::optional<std::string> script, script_file;
    bool ui = false;
  };
  struct Watermark {
    std::string file;
    std::optional<std::string> layout, text, color;
    std::optional<double> transparency;
  };
  std::variant<Read, Create, Edit, Export, Script, Watermark> action;
};

struct SheetAction {
  struct Read {
    std::string file;
    std::optional<std::string> range, sheet, path;
    std::string what = "used_range";
  };
  struct Create {
    std::string output;
    std::optional<std::string> from_json, from_csv;
  };
  struct Edit {
    std::string file;
    std::string range;
    std::optional<std::string> value, formula, sheet;
  };
  struct Export {
    std::string file;
    std::string format;
    std::optional<std::string> output, sheet, range;
  };
  struct Chart {
    std::string file;
    std::string range;
    std::string chart_type = "xlColumnClustered";
  };
  struct Clean {
    std::string file;
    std::string operations = R"(["trim"])";  // JSON text, placed into the script unchecked
  };
  struct Script {
    std::string file;
    std::optional<std::string> script, script_file;
    bool ui = false;
  };
  std::variant<Read, Create, Edit, Export, Chart, Clean, Script> action;
};

}  // namespace velocli::cli
