// The input records of the MCP tools: one record a tool (the four script tools share ScriptInput),
// each declared once with its fields in order, the key, the member and the description a model
// reads. The same declaration gives the tool's published input schema and the decoder of a call's
// arguments (input_record.h); a member's initial value is the field's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velocli/server/input_record.h"

namespace velocli::server {

// The defaults that records share with the tools.
inline constexpr std::string_view default_chart_type = "xlColumnClustered";
inline constexpr std::string_view default_pdf_export_format = "png";

// ---- general tools ----

struct SearchInput {
  std::string query;
  uint32_t max = 20;
  static constexpr std::string_view kRecordName = "SearchInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("query", s.query, "Search query text (file name or content keyword)", Required);
    v("max", s.max, "Maximum number of results to return (default: 20)");
  }
};

struct FileInfoInput {
  std::string input;
  static constexpr std::string_view kRecordName = "FileInfoInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the file to inspect (any format)", Required);
  }
};

struct ImageExtractInput {
  std::string input;
  static constexpr std::string_view kRecordName = "ImageExtractInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the image file for OCR text extraction", Required);
  }
};

struct BrowserInput {
  std::string command;
  std::string input;
  std::optional<std::string> output;
  std::optional<JSONValue> args;
  static constexpr std::string_view kRecordName = "BrowserInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.command, R"~(CDP command name (e.g. "screenshot", "navigate"))~", Required);
    v("input", s.input, "URL or target input", Required);
    v("output", s.output, "Output file path (e.g. for screenshots)");
    v("args", s.args, "Additional command arguments as JSON");
  }
};

struct ScriptInput {
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> script;
  std::optional<std::string> script_file;
  bool ui = false;
  static constexpr std::string_view kRecordName = "ScriptInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the document file to operate on", Required);
    v("output", s.output, "Output file path (optional)");
    v("script", s.script, "Inline JSAPI script code to execute");
    v("script_file", s.script_file, "Path to a .js script file to execute");
    v("ui", s.ui, "Run with VELO UI visible (headed mode); default is headless");
  }
};

// RawScriptFields are the four fields of the three raw-script tools; only the input's description
// differs between them.
template <class S, class V>
void RawScriptFields(S& s, V& v, const char* input_description) {
  v("input", s.input, input_description, Required);
  v("output", s.output, "Output file path (optional)");
  v("script", s.script, "Inline JSAPI script code");
  v("script_file", s.script_file, "Path to a .js script file");
}

struct WriterInput {
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> script;
  std::optional<std::string> script_file;
  static constexpr std::string_view kRecordName = "WriterInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    RawScriptFields(s, v, "Path to the .docx file");
  }
};

struct SpreadsheetInput {
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> script;
  std::optional<std::string> script_file;
  static constexpr std::string_view kRecordName = "SpreadsheetInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    RawScriptFields(s, v, "Path to the .xlsx file");
  }
};

struct PresentationInput {
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> script;
  std::optional<std::string> script_file;
  static constexpr std::string_view kRecordName = "PresentationInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    RawScriptFields(s, v, "Path to the .pptx file");
  }
};

// ---- word-processing documents ----

struct DocReadInput {
  std::string input;
  std::string what = "full";
  std::optional<JSONValue> target;
  static constexpr std::string_view kRecordName = "DocReadInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .docx file", Required);
    v("what", s.what,
      R"~(What to read: "full" (all text), "outline", "metadata", "tables", "paragraph" (default: "full"))~");
    v("target", s.target,
      R"~(Element addressing target as JSON, e.g. {"paragraph": 3} or {"find": "keyword"})~");
  }
};

struct DocEditInput {
  std::string input;
  std::optional<std::string> find;
  std::optional<std::string> replace;
  bool regex = false;
  std::optional<std::string> append;
  std::optional<std::string> text;
  std::optional<std::string> image;
  std::optional<JSONValue> target;
  static constexpr std::string_view kRecordName = "DocEditInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .docx file to edit", Required);
    v("find", s.find, "Text pattern to search for (used with replace)");
    v("replace", s.replace, "Replacement text (requires find)");
    v("regex", s.regex, "Enable regex mode for find/replace patterns");
    v("append", s.append, "Text to append at the end of the document");
    v("text", s.text, "Text to insert (used with target.char / target.paragraph)");
    v("image", s.image, "Local image file path to insert (used with target.char / target.paragraph)");
    v("target", s.target, "Element addressing target as JSON for targeted edits");
  }
};

struct DocFillInput {
  std::string input;
  std::string data;
  std::string output;
  static constexpr std::string_view kRecordName = "DocFillInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the template .docx file containing placeholders", Required);
    v("data", s.data, "JSON data string with key-value pairs for placeholder replacement", Required);
    v("output", s.output, "Output path for the filled document", Required);
  }
};

struct DocCheckInput {
  std::string input;
  static constexpr std::string_view kRecordName = "DocCheckInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .docx file to check", Required);
  }
};

struct DocCreateInput {
  std::string output;
  std::optional<std::string> from_text;
  std::optional<std::string> data;
  static constexpr std::string_view kRecordName = "DocCreateInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.output, "Output path for the new .docx file", Required);
    v("from_text", s.from_text,
      "Plain text content for the new document (used verbatim; NOT a file path \u2014\n"
      "the CLI's `--from-file` file semantics do not apply here)");
    v("data", s.data, "JSON data string for template-based creation");
  }
};

struct DocExportInput {
  std::string input;
  std::string format;
  std::optional<std::string> output;
  std::optional<int32_t> page;
  static constexpr std::string_view kRecordName = "DocExportInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .docx file", Required);
    v("format", s.format,
      R"~(Export format: "txt", "html", "md"/"markdown", or "png"/"image" (one PNG per page))~", Required);
    v("output", s.output,
      "Output file path for txt/html/md, or output directory for png (auto-generated if omitted)");
    v("page", s.page, "Page number for png export (1-based). Omit to export all pages.");
  }
};

struct DocCompareInput {
  std::string input;
  std::string other;
  static constexpr std::string_view kRecordName = "DocCompareInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the first .docx file", Required);
    v("other", s.other, "Path to the second .docx file to compare against", Required);
  }
};

// ---- PDF files ----

struct PdfReadInput {
  std::string input;
  std::string what = "full";
  std::optional<JSONValue> target;
  static constexpr std::string_view kRecordName = "PdfReadInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file", Required);
    v("what", s.what,
      R"~(What to read: "full", "page", "metadata", "bookmarks", "fields" (default: "full"))~");
    v("target", s.target, R"~(Element addressing target as JSON, e.g. {"page": 1} or {"page": "1-3"})~");
  }
};

struct PdfSearchInput {
  std::string input;
  std::string query;
  static constexpr std::string_view kRecordName = "PdfSearchInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file", Required);
    v("query", s.query, "Text to search for in the PDF", Required);
  }
};

struct PdfFormInput {
  std::string input;
  std::optional<std::string> field;
  std::optional<std::string> value;
  static constexpr std::string_view kRecordName = "PdfFormInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file with form fields", Required);
    v("field", s.field, "Form field name to fill (omit to read all fields)");
    v("value", s.value, "Value to set for the specified field");
  }
};

struct PdfEditInput {
  std::string input;
  std::optional<std::string> merge;
  std::optional<int32_t> split;
  std::optional<std::string> watermark;
  std::optional<std::string> bookmark;
  std::optional<int32_t> bookmark_page;
  std::optional<std::string> output;
  static constexpr std::string_view kRecordName = "PdfEditInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file", Required);
    v("merge", s.merge, "Path to another PDF to merge with this one");
    v("split", s.split, "Pages per output file when splitting (must be > 0)");
    v("watermark", s.watermark, "Watermark text to overlay on pages");
    v("bookmark", s.bookmark, "Bookmark name to add");
    v("bookmark_page", s.bookmark_page, "Page number for the bookmark (1-based)");
    v("output", s.output, "Output file path (overwrites original if omitted)");
  }
};

struct PdfExtractInput {
  std::string input;
  std::string pages;
  std::string output;
  static constexpr std::string_view kRecordName = "PdfExtractInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file", Required);
    v("pages", s.pages, R"~(Page range to extract (1-based), e.g. "1-3,5")~", Required);
    v("output", s.output, "Output PDF file path", Required);
  }
};

struct PdfExportInput {
  std::string input;
  std::string format = std::string(default_pdf_export_format);
  std::optional<std::string> output;
  std::optional<int32_t> start_page;
  std::optional<int32_t> end_page;
  static constexpr std::string_view kRecordName = "PdfExportInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file", Required);
    v("format", s.format,
      R"~(Export format: "png" (page images into a directory), "txt" (plain text), or "md"/"markdown" (via Exports.ExportToMarkdown))~");
    v("output", s.output,
      "Output directory for PNG pages, or file path for txt/md (auto-generated if omitted)", HideDefault);
    v("start_page", s.start_page,
      "Markdown export only: start page (1-based, inclusive). Omit or 0 with end_page 0 for all pages.",
      HideDefault);
    v("end_page", s.end_page,
      "Markdown export only: end page (1-based, inclusive). Omit or 0 with start_page 0 for all pages.",
      HideDefault);
  }
};

struct PdfAnnotateInput {
  std::string input;
  std::optional<int32_t> page;
  std::optional<int32_t> start;
  std::optional<int32_t> end;
  std::optional<std::string> text;
  std::optional<double> x;
  std::optional<double> y;
  static constexpr std::string_view kRecordName = "PdfAnnotateInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the PDF file", Required);
    v("page", s.page, "Page number for the annotation (1-based)");
    v("start", s.start, "Highlight start character offset (0-based, inclusive); use with page+end");
    v("end", s.end, "Highlight end character offset (0-based, exclusive); use with page+start");
    v("text", s.text, "Text note content to add as annotation");
    v("x", s.x, "X coordinate for text annotation placement (PDF coords, pt from left)");
    v("y", s.y, "Y coordinate for text annotation placement (PDF coords, pt from bottom)");
  }
};

// ---- presentations ----

struct PptReadInput {
  std::string input;
  std::optional<JSONValue> target;
  static constexpr std::string_view kRecordName = "PptReadInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .pptx file", Required);
    v("target", s.target,
      R"~(Element addressing target as JSON, e.g. {"slide": 1} or {"slide": 2, "shapes": true})~");
  }
};

struct PptCreateInput {
  std::string output;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  static constexpr std::string_view kRecordName = "PptCreateInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.output, "Output path for the new .pptx file", Required);
    v("title", s.title, "Title text for the first slide");
    v("subtitle", s.subtitle, "Subtitle text for the first slide");
  }
};

struct PptEditInput {
  std::string input;
  std::optional<int32_t> slide;
  std::optional<std::string> shape;
  std::optional<std::string> text;
  std::optional<std::string> placeholder;
  std::optional<std::string> image;
  std::optional<std::vector<double>> pos;
  static constexpr std::string_view kRecordName = "PptEditInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .pptx file to edit", Required);
    v("slide", s.slide, "Target slide number (1-based)");
    v("shape", s.shape, "Shape name to modify");
    v("text", s.text, "Text content to set on the shape or placeholder");
    v("placeholder", s.placeholder, "Placeholder index or name to modify");
    v("image", s.image, "Local image file to insert on the slide (requires pos)");
    v("pos", s.pos, "Image rectangle in centimeters: [left, top, width, height]");
  }
};

struct PptExportInput {
  std::string input;
  std::string format;
  std::optional<std::string> output;
  std::optional<int32_t> slide;
  static constexpr std::string_view kRecordName = "PptExportInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .pptx file", Required);
    v("format", s.format,
      R"~(Export format: "pdf", "html", "png"/"image" (one PNG per slide), or "md"/"markdown")~", Required);
    v("output", s.output,
      "Output file path for pdf/html/md, or output directory for png (auto-generated if omitted)");
    v("slide", s.slide,
      "Slide number for png export (1-based). Omit to export every slide into the output directory.");
  }
};

struct PptWatermarkInput {
  std::string input;
  std::optional<std::string> layout;
  std::optional<std::string> text;
  std::optional<std::string> color;
  std::optional<double> transparency;
  static constexpr std::string_view kRecordName = "PptWatermarkInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .pptx file", Required);
    v("layout", s.layout,
      R"~(Layout: "tiled" (default, grid of rotated text covering the slide), "centered" (single centered rotated box), or "remove" (delete existing watermark))~");
    v("text", s.text,
      "Watermark text (default: \"\u5185\u90e8\u6587\u4ef6 \u8bf7\u52ff\u5916\u4f20\", ignored when "
      "layout=\"remove\")");
    v("color", s.color, R"~(Font color in hex format (e.g. "#FF0000" or "FF0000", tiled only))~");
    v("transparency", s.transparency, "Font transparency 0.0-1.0 (e.g. 0.5 for 50% transparent, tiled only)");
  }
};

// ---- spreadsheets ----

struct SheetReadInput {
  std::string input;
  std::optional<JSONValue> target;
  static constexpr std::string_view kRecordName = "SheetReadInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .xlsx file", Required);
    v("target", s.target,
      R"~(Element addressing target as JSON, e.g. {"range": "A1:C10", "sheet": "Sheet1"})~");
  }
};

struct SheetCreateInput {
  std::string output;
  std::optional<std::string> from_json;
  std::optional<std::string> from_csv;
  static constexpr std::string_view kRecordName = "SheetCreateInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("output", s.output, "Output path for the new .xlsx file", Required);
    v("from_json", s.from_json, "JSON data: array of arrays or path to .json file");
    v("from_csv", s.from_csv, "Path to a CSV file to import");
  }
};

struct SheetEditInput {
  std::string input;
  std::string range;
  std::optional<std::string> value;
  std::optional<std::string> formula;
  std::optional<std::string> sheet;
  static constexpr std::string_view kRecordName = "SheetEditInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .xlsx file to edit", Required);
    v("range", s.range, R"~(Target cell or range, e.g. "A1", "B2:C5")~", Required);
    v("value", s.value, "Value to set in the cell(s)");
    v("formula", s.formula, R"~(Formula to set, e.g. "=SUM(A1:A10)")~");
    v("sheet", s.sheet, "Sheet name (defaults to first sheet)");
  }
};

struct SheetChartInput {
  std::string input;
  std::string range;
  std::string chart_type = std::string(default_chart_type);
  static constexpr std::string_view kRecordName = "SheetChartInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .xlsx file", Required);
    v("range", s.range, R"~(Data range for the chart, e.g. "A1:B10")~", Required);
    v("chart_type", s.chart_type,
      R"~(Chart type constant, e.g. "xlColumnClustered", "xlLine", "xlPie" (default: "xlColumnClustered"))~");
  }
};

struct SheetCleanInput {
  std::string input;
  std::string operations = R"~(["trim"])~";
  static constexpr std::string_view kRecordName = "SheetCleanInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .xlsx file", Required);
    v("operations", s.operations,
      R"~(JSON array of cleaning operations: "trim", "dedup", "remove_empty" (default: ["trim"]))~");
  }
};

struct SheetExportInput {
  std::string input;
  std::string format;
  std::optional<std::string> output;
  std::optional<std::string> sheet;
  static constexpr std::string_view kRecordName = "SheetExportInput";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("input", s.input, "Path to the .xlsx file", Required);
    v("format", s.format, R"~(Export format: "csv", "png", or "md"/"markdown")~", Required);
    v("output", s.output, "Output file path (auto-generated if omitted)");
    v("sheet", s.sheet, "Sheet name to export (defaults to first sheet)");
  }
};

}  // namespace velocli::server
