#include "velocli/cli/grammar.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace velocli::cli {

namespace {

// ---- The tables

enum class Kind { Text, Int32, UInt32, Float, Flag };

struct Arg {
  std::string_view id;         // the record field that holds it
  std::string_view long_name;  // without "--"; empty for a positional
  char short_name = 0;
  std::string_view value_name;
  Kind kind = Kind::Text;
  bool required = false;
  const char* default_value = nullptr;
  std::string_view help;
  bool many = false;             // a positional that takes every positional word
  bool trailing = false;         // a positional that, once begun, takes every later word
  std::string_view hidden_long;  // a second long name, not shown in help

  bool positional() const { return long_name.empty(); }
  bool takesValue() const { return kind != Kind::Flag; }
};

struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<Arg> args;
  std::vector<Command> subs;
  bool action_required = false;  // an action must follow; nothing at all after the word shows help
  std::string_view hidden_alias;
};

// The argument kinds the tables are written with.
Arg pos(std::string_view id, std::string_view name, std::string_view help) {
  return {.id = id, .value_name = name, .required = true, .help = help};
}
Arg optPos(std::string_view id, std::string_view name, std::string_view help) {
  return {.id = id, .value_name = name, .help = help};
}
Arg required(Arg a) {
  a.required = true;
  return a;
}
Arg defaulted(Arg a, const char* value) {
  a.default_value = value;
  return a;
}
Arg shortO(Arg a) {
  a.short_name = 'o';
  return a;
}
const Arg kQuiet{.id = "quiet", .long_name = "quiet", .short_name = 'q', .kind = Kind::Flag,
                 .help = "Suppress non-essential output"};
const Arg kDryRun{.id = "dry_run", .long_name = "dry-run", .kind = Kind::Flag, .help = "Show what would run without executing"};
const Arg kVersion{.id = "version", .long_name = "version", .kind = Kind::Flag, .help = "Print version information"};
const Arg kHelp{.id = "help", .long_name = "help", .short_name = 'h', .kind = Kind::Flag, .help = "Print help"};
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// O is an option; F a flag.
Arg O(std::string_view id, std::string_view long_name, std::string_view value_name, std::string_view help,
      Kind kind = Kind::Text) {
  return {.id = id, .long_name = long_name, .value_name = value_name, .kind = kind, .help = help};
}
Arg F(std::string_view id, std::string_view long_name, std::string_view help) {
  return {.id = id, .long_name = long_name, .kind = Kind::Flag, .help = help};
}

Command docCommand() {
  const std::string_view docFile = "Path to the .docx file";
  return {
      .name = "doc",
      .about = "Word document (.docx) operations",
      .subs =
          {
              {.name = "read",
               .about = "Read document content (text, outline, metadata, tables)",
               .args = {pos("file", "FILE", docFile),
                        defaulted(O("what", "what", "WHAT", "What to read: full, outline, metadata, tables, paragraph"),
                                  "full"),
                        O("paragraph", "paragraph", "PARAGRAPH", "Paragraph index or range (e.g. '3' or '1-5')"),
                        O("table", "table", "TABLE", "Table index (0-based)", Kind::Int32),
                        O("find", "find", "FIND", "Search text pattern"),
                        O("bookmark", "bookmark", "BOOKMARK", "Bookmark name to locate"),
                        O("section", "section", "SECTION", "Section number", Kind::Int32),
                        optPos("path", "PATH", "Element addressing path (e.g. 'paragraph[0].text')")}},
              {.name = "create",
               .about = "Create a new document from text or template",
               .args = {shortO(required(O("output", "output", "OUTPUT", "Output file path for the new document"))),
                        [] {
                          Arg a = O("from_file", "from-file", "FROM_FILE", "Path to a text file to convert");
                          a.hidden_long = "from-text";
                          return a;
                        }(),
                        O("text", "text", "TEXT", "Inline text content"),
                        O("template", "template", "TEMPLATE", "Path to a template document"),
                        O("data", "data", "DATA", "JSON data for template filling")}},
              {.name = "edit",
               .about = "Edit document content (find/replace, append, insert)",
               .args = {pos("file", "FILE", "Path to the .docx file to edit"),
                        O("find", "find", "FIND", "Text to search for"),
                        O("replace", "replace", "REPLACE", "Replacement text (used with --find)"),
                        F("regex", "regex", "Enable regex mode for find/replace"),
                        O("append", "append", "APPEND", "Text to append at the end"),
                        O("insert_at", "insert-at", "INSERT_AT",
                          "Insert point: pN or N = paragraph N (before), cN = character N"),
                        O("text", "text", "TEXT", "Text content for the insertion"),
                        O("image", "image", "IMAGE", "Local image file to insert at --insert-at"),
                        optPos("path", "PATH", "Element addressing path")}},
              {.name = "export",
               .about = "Export document to txt, html, markdown, or png images",
               .args = {pos("file", "FILE", docFile),
                        required(O("format", "format", "FORMAT",
                                   "Export format: txt, html, md/markdown, or png/image (one PNG per page)")),
                        shortO(O("output", "output", "OUTPUT",
                                 "Output file path (txt/html/md) or directory (png); auto-generated if omitted")),
                        O("page", "page", "PAGE", "Page number for png export (1-based; all pages if omitted)", Kind::Int32)}},
              {.name = "check", .about = "Proofread and check document for errors", .args = {pos("file", "FILE", docFile)}},
              {.name = "compare",
               .about = "Compare two documents and show differences",
               .args = {pos("file1", "FILE1", "Path to the first .docx file"),
                        pos("file2", "FILE2", "Path to the second .docx file")}},
              {.name = "fill",
               .about = "Fill a document template with JSON data",
               .args = {pos("template", "TEMPLATE", "Path to the template document"),
                        required(O("data", "data", "DATA", "JSON file path or inline JSON string")),
                        shortO(required(O("output", "output", "OUTPUT", "Output file path for the filled document")))}},
              {.name = "script",
               .about = "Run a custom JSAPI script on a document",
               .args = {pos("file", "FILE", "Path to the document"), O("script", "script", "SCRIPT", "Inline JSAPI script code"),
                        O("script_file", "script-file", "SCRIPT_FILE", "Path to a .js script file"),
                        F("ui", "ui", "Run with VELO UI visible (headed mode)")}},
          },
      .action_required = true,
  };
}

Command sheetCommand() {
  const std::string_view sheetFile = "Path to the .xlsx file";
  return {
      .name = "sheet",
      .about = "Spreadsheet (.xlsx) operations",
      .subs =
          {
              {.name = "read",
               .about = "Read spreadsheet data (range, used range, metadata, formulas)",
               .args = {pos("file", "FILE", sheetFile),
                        O("range", "range", "RANGE", "Cell range (e.g. 'A1:C10', 'Sheet1!A1:B5')"),
                        O("sheet", "sheet", "SHEET", "Sheet name"),
                        defaulted(O("what", "what", "WHAT",
                                    "What to read when --range is omitted: used_range (default), charts, all_sheets"),
                                  "used_range"),
                        optPos("path", "PATH", "Element addressing path")}},
              {.name = "create",
               .about = "Create a new spreadsheet from JSON or CSV data",
               .args = {shortO(required(O("output", "output", "OUTPUT", "Output file path for the new spreadsheet"))),
                        O("from_json", "from-json", "FROM_JSON", "JSON file or inline JSON array data"),
                        O("from_csv", "from-csv", "FROM_CSV", "Path to a CSV file (absolute device path on OHOS)")}},
              {.name = "edit",
               .about = "Edit cell values or formulas",
               .args = {pos("file", "FILE", "Path to the .xlsx file to edit"),
                        required(O("range", "range", "RANGE", "Target cell or range (e.g. 'A1', 'B2:C5')")),
                        O("value", "value", "VALUE", "Value to set"),
                        O("formula", "formula", "FORMULA", "Formula to set (e.g. '=SUM(A1:A10)')"),
                        O("sheet", "sheet", "SHEET", "Sheet name (defaults to first sheet)")}},
              {.name = "export",
               .about = "Export spreadsheet to csv, png, or markdown",
               .args = {pos("file", "FILE", sheetFile),
                        required(O("format", "format", "FORMAT", "Export format: csv, png, or md/markdown")),
                        shortO(O("output", "output", "OUTPUT", "Output file path")),
                        O("sheet", "sheet", "SHEET", "Sheet name to export"),
                        O("range", "range", "RANGE", "Cell range for png export")}},
              {.name = "chart",
               .about = "Create a chart from data range",
               .args = {pos("file", "FILE", sheetFile),
                        required(O("range", "range", "RANGE", "Data range for chart (e.g. 'A1:B10')")),
                        defaulted(O("chart_type", "chart-type", "CHART_TYPE",
                                    "Chart type constant (e.g. xlColumnClustered, xlLine, xlPie)"),
                                  "xlColumnClustered")}},
              {.name = "clean",
               .about = "Clean and normalize spreadsheet data (trim, dedup, etc.)",
               .args = {pos("file", "FILE", sheetFile),
                        defaulted(O("operations", "operations", "OPERATIONS",
                                    "JSON array of operations: trim, dedup, remove_empty"),
                                  R"(["trim"])")}},
              {.name = "script",
               .about = "Run a custom JSAPI script on a spreadsheet",
               .args = {pos("file", "FILE", "Path to the spreadsheet"), O("script", "script", "SCRIPT", "Inline JSAPI script code"),
                        O("script_file", "script-file", "SCRIPT_FILE", "Path to a .js script file"),
                        F("ui", "ui", "Run with VELO UI visible (headed mode)")}},
          },
      .action_required = true,
  };
}

Command pptCommand() {
  const std::string_view pptFile = "Path to the .pptx file";
  return {
      .name = "ppt",
      .about = "Presentation (.pptx) operations",
      .subs =
          {
              {.name = "read",
               .about = "Read presentation content (all slides, single slide, notes, shapes)",
               .args = {pos("file", "FILE", pptFile),
                        O("slide", "slide", "SLIDE", "Slide number or range (e.g. 1, 1:3; all slides if omitted)"),
                        defaulted(O("what", "what", "WHAT", "What to read: content (default), notes"), "content"),
                        optPos("path", "PATH", "Element addressing path (e.g. slide[1]/notes)")}},
              {.name = "create",
               .about = "Create a new presentation with title slide or from outline",
               .args = {shortO(required(O("output", "output", "OUTPUT", "Output file path for the new presentation"))),
                        O("title", "title", "TITLE", "Title slide text"), O("subtitle", "subtitle", "SUBTITLE", "Subtitle text"),
                        O("from_outline", "from-outline", "FROM_OUTLINE", "JSON outline data for multi-slide creation")}},
              {.name = "edit",
               .about = "Edit slides (add slide, change text, modify shapes)",
               .args = {pos("file", "FILE", "Path to the .pptx file to edit"), F("add_slide", "add-slide", "Add a new blank slide"),
                        O("title", "title", "TITLE", "Title text for new slide"),
                        O("subtitle", "subtitle", "SUBTITLE", "Subtitle text for new slide"),
                        O("slide", "slide", "SLIDE", "Target slide number", Kind::Int32),
                        O("shape", "shape", "SHAPE", "Shape name to modify"), O("text", "text", "TEXT", "Text content to set"),
                        O("placeholder", "placeholder", "PLACEHOLDER", "Placeholder index or name"),
                        O("image", "image", "IMAGE", "Local image file to insert on --slide (requires --pos)"),
                        O("pos", "pos", "POS", "Image rectangle in cm: left,top,width,height")}},
              {.name = "export",
               .about = "Export presentation to pdf, html, png images, or markdown",
               .args = {pos("file", "FILE", pptFile),
                        required(O("format", "format", "FORMAT",
                                   "Export format: pdf, html, png/image (one PNG/slide), or md/markdown")),
                        shortO(O("output", "output", "OUTPUT",
                                 "Output file path (pdf/html/md) or directory (png); auto if omitted")),
                        O("slide", "slide", "SLIDE", "Slide number for png export (1-based; all slides if omitted)",
                          Kind::Int32)}},
              {.name = "script",
               .about = "Run a custom JSAPI script on a presentation",
               .args = {pos("file", "FILE", "Path to the presentation"), O("script", "script", "SCRIPT", "Inline JSAPI script code"),
                        O("script_file", "script-file", "SCRIPT_FILE", "Path to a .js script file"),
                        F("ui", "ui", "Run with VELO UI visible (headed mode)")}},
              {.name = "watermark",
               .about = "Add or remove text watermark on slide master (tiled grid, single centered, or remove)",
               .args = {pos("file", "FILE", pptFile),
                        O("layout", "layout", "LAYOUT",
                          "Layout: 'tiled' (default, grid of rotated text), 'centered' (single centered box), or "
                          "'remove' (delete existing watermark)"),
                        O("text", "text", "TEXT", "Watermark text (default: '内部文件 请勿外传', ignored when layout='remove')"),
                        O("color", "color", "COLOR", "Font color in hex format (e.g. '#FF0000' or 'FF0000', tiled only)"),
                        O("transparency", "transparency", "TRANSPARENCY",
                          "Font transparency 0.0-1.0 (e.g. 0.5 for 50% transparent, tiled only)", Kind::Float)}},
          },
      .action_required = true,
  };
}

Command pdfCommand() {
  const std::string_view pdfFile = "Path to the PDF file";
  return {
      .name = "pdf",
      .about = "PDF document operations",
      .subs =
          {
              {.name = "read",
               .about = "Read PDF content (full text, page text, metadata, bookmarks, form fields)",
               .args = {pos("file", "FILE", pdfFile),
                        defaulted(O("what", "what", "WHAT", "What to read: full, page, metadata, bookmarks, fields"), "full"),
                        O("page", "page", "PAGE",
                          "Page number or range (1-based, e.g. '1' or '1-3'; negative counts from the end)"),
                        optPos("path", "PATH", "Element addressing path")}},
              {.name = "annotate",
               .about = "Add annotations (highlight a text range, or add a text note)",
               .args = {pos("file", "FILE", pdfFile), O("page", "page", "PAGE", "Page number for annotation (1-based)", Kind::Int32),
                        O("start", "start", "START", "Highlight start character offset (0-based, inclusive)", Kind::Int32),
                        O("end", "end", "END", "Highlight end character offset (0-based, exclusive)", Kind::Int32),
                        O("text", "text", "TEXT", "Text note content"),
                        O("x", "x", "X", "X coordinate for text annotation (PDF coords, pt from left)", Kind::Float),
                        O("y", "y", "Y", "Y coordinate for text annotation (PDF coords, pt from bottom)", Kind::Float)}},
              {.name = "form",
               .about = "Read or fill PDF form fields",
               .args = {pos("file", "FILE", pdfFile),
                        O("fill", "fill", "FILL", "Form field name to fill (omit to read all fields)"),
                        O("value", "value", "VALUE", "Value to set for the field")}},
              {.name = "edit",
               .about = "Edit PDF (merge, split, watermark, bookmark operations)",
               .args = {pos("file", "FILE", pdfFile), O("merge", "merge", "MERGE", "Path to another PDF to merge with"),
                        O("split", "split", "SPLIT", "Pages per output file when splitting (must be > 0)", Kind::Int32),
                        O("watermark", "watermark", "WATERMARK", "Watermark text to add"),
                        O("bookmark", "bookmark", "BOOKMARK", "Bookmark name to add"),
                        O("bookmark_page", "bookmark-page", "BOOKMARK_PAGE", "Page number for bookmark", Kind::Int32),
                        O("output_dir", "output-dir", "OUTPUT_DIR", "Output directory for split pages"),
                        shortO(O("output", "output", "OUTPUT", "Output file path"))}},
              {.name = "merge",
               .about = "Merge multiple PDF files into one",
               .args = {[] {
                          Arg a = pos("files", "FILES", "PDF files to merge (at least one required)");
                          a.many = true;
                          return a;
                        }(),
                        shortO(required(O("output", "output", "OUTPUT", "Output path for merged PDF")))}},
              {.name = "split",
               .about = "Split PDF into multiple files by pages-per-file",
               .args = {pos("file", "FILE", pdfFile),
                        required(O("pages", "pages", "PAGES", "Number of pages per output file (must be > 0)", Kind::Int32)),
                        required(O("output_dir", "output-dir", "OUTPUT_DIR", "Directory for output files"))}},
              {.name = "extract",
               .about = "Extract page ranges into a new PDF file",
               .args = {pos("file", "FILE", pdfFile),
                        required(O("pages", "pages", "PAGES", "Page range to extract (e.g. '1-3,5')")),
                        shortO(required(O("output", "output", "OUTPUT", "Output PDF file path")))}},
              {.name = "bookmark",
               .about = "Read or add PDF bookmarks",
               .args = {pos("file", "FILE", pdfFile), F("read", "read", "Read existing bookmarks"),
                        O("add", "add", "ADD", "Bookmark name to add"),
                        O("page", "page", "PAGE", "Page number for the bookmark", Kind::Int32)}},
              {.name = "watermark",
               .about = "Add text watermark to PDF",
               .args = {pos("file", "FILE", pdfFile), required(O("text", "text", "TEXT", "Watermark text")),
                        shortO(O("output", "output", "OUTPUT", "Output file path (overwrites original if omitted)"))}},
              {.name = "export",
               .about = "Export PDF pages to PNG images, plain text, or markdown",
               .args = {pos("file", "FILE", pdfFile),
                        defaulted(O("format", "format", "FORMAT", "Export format: png, txt, or md/markdown"), "png"),
                        shortO(O("output", "output", "OUTPUT", "Output directory (png) or file path (txt/md); auto if omitted")),
                        O("start_page", "start-page", "START_PAGE",
                          "Markdown export: start page (1-based, inclusive); omit or 0 with --end-page 0 for all pages",
                          Kind::Int32),
                        O("end_page", "end-page", "END_PAGE",
                          "Markdown export: end page (1-based, inclusive); omit or 0 with --start-page 0 for all pages",
                          Kind::Int32)}},
              {.name = "search",
               .about = "Search for text in PDF",
               .args = {pos("file", "FILE", pdfFile), pos("query", "QUERY", "Text to search for")}},
              {.name = "script",
               .about = "Run a custom JSAPI script on a PDF",
               .args = {pos("file", "FILE", pdfFile), O("script", "script", "SCRIPT", "Inline JSAPI script code"),
                        O("script_file", "script-file", "SCRIPT_FILE", "Path to a .js script file"),
                        F("ui", "ui", "Run with VELO UI visible (headed mode)")}},
          },
      .action_required = true,
  };
}

Command rootCommand() {
  Command root{.name = "velocli", .about = "Velo Office document processing for AI Agents"};
  root.subs = {
      docCommand(),
      sheetCommand(),
      pptCommand(),
      pdfCommand(),
      {.name = "view", .about = "Open file in Velo Office UI", .args = {pos("file", "FILE", "File path to open")}},
      {.name = "schema",
       .about = "Show JSON schema for a command (alias: describe)",
       .args = {optPos("command_name", "COMMAND_NAME", "Command name to describe (omit for all)")},
       .hidden_alias = "describe"},
      {.name = "doctor", .about = "Check Velo Office installation and auth status"},
      {.name = "auth",
       .about = "Manage VELO API authorization",
       .args = {F("status", "status", "Check current authorization status")}},
      {.name = "list", .about = "List all available commands"},
      {.name = "run",
       .about = "Execute a low-level VELO bridge command directly",
       .args = {pos("command", "COMMAND", "Bridge command name (e.g. veloheadlessjscli)"),
                [] {
                  Arg a = O("input", "input", "INPUT", "Input file path");
                  a.short_name = 'i';
                  return a;
                }(),
                shortO(O("output", "output", "OUTPUT", "Output file path")),
                O("args", "args", "ARGS", "JSON string with additional arguments"),
                [] {
                  Arg a = optPos("extra", "EXTRA", "Additional arguments passed to the bridge command");
                  a.trailing = true;
                  return a;
                }()}},
      {.name = "install",
       .about = "Install MCP server config for an AI agent",
       .args = {pos("agent", "AGENT", "Agent identifier (e.g. claude, cursor)")}},
      {.name = "uninstall",
       .about = "Remove MCP server config for an AI agent",
       .args = {pos("agent", "AGENT", "Agent identifier to remove")}},
      {.name = "export-config",
       .about = "Export MCP server configuration JSON",
       .args = {optPos("agent", "AGENT", "Agent identifier (omit for default)")}},
      {.name = "info", .about = "Show file metadata (size, type, page count)", .args = {pos("file", "FILE", "File path to inspect")}},
      {.name = "search",
       .about = "Search for files on disk",
       .args = {pos("query", "QUERY", "Search query text"),
                defaulted(O("max", "max", "MAX", "Maximum number of results", Kind::UInt32), "20")}},
      {.name = "browser",
       .about = "Browser automation via CDP protocol",
       .args = {pos("command", "COMMAND", "CDP command name"), pos("input", "INPUT", "URL or target input"),
                shortO(O("output", "output", "OUTPUT", "Output file path"))}},
      {.name = "image",
       .about = "Image processing operations",
       .subs = {{.name = "extract", .about = "Extract text from image via OCR", .args = {pos("file", "FILE", "Path to image file")}}},
       .action_required = true},
      {.name = "grant-file-access",
       .about = "Request macOS sandbox access to a file (macOS only)",
       .args = {pos("path", "PATH", "File path to authorize")}},
      {.name = "grant-dir-access",
       .about = "Request macOS sandbox access to a directory (macOS only)",
       .args = {pos("path", "PATH", "Directory path to authorize")}},
  };
  return root;
}

const Command& grammar() {
  static const Command root = rootCommand();
  return root;
}

// ---- Help and usage

using Path = std::vector<const Command*>;

std::string fileName(std::string_view program) {
  const size_t slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

// ownOptions is every option of a level as help lists it: its own, the global flags, --version at
// the top, -h.
std::vector<const Arg*> ownOptions(const Command& cmd, bool root) {
  std::vector<const Arg*> out;
  for (const Arg& a : cmd.args) {
    if (!a.positional()) out.push_back(&a);
  }
  out.push_back(&kQuiet);
  out.push_back(&kDryRun);
  if (root) out.push_back(&kVersion);
  out.push_back(&kHelp);
  return out;
}

std::string valueShown(const Arg& a) { return "<" + std::string(a.value_name) + ">"; }

std::string positionalShown(const Arg& a) {
  std::string out = a.required ? valueShown(a) : "[" + std::string(a.value_name) + "]";
  if (a.many || a.trailing) out += "...";
  return out;
}

// display is how messages name an argument: --output <OUTPUT>, --ui, <FILE>, <FILES>....
std::string display(const Arg& a) {
  if (a.positional()) return positionalShown(a);
  std::string out = "--" + std::string(a.long_name);
  if (a.takesValue()) out += " " + valueShown(a);
  return out;
}

std::string commandPath(const std::string& prog, const Path& path) {
  std::string out = prog;
  for (size_t i = 1; i < path.size(); ++i) out += " " + std::string(path[i]->name);
  return out;
}

std::string usage(const std::string& prog, const Path& path) {
  const Command& cmd = *path.back();
  std::string out = "Usage: " + commandPath(prog, path) + " [OPTIONS]";
  for (const Arg& a : cmd.args) {
    if (!a.positional() && a.required) out += " " + display(a);
  }
  for (const Arg& a : cmd.args) {
    if (a.positional()) out += " " + positionalShown(a);
  }
  if (!cmd.subs.empty()) out += cmd.action_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string optionName(const Arg& a) {
  std::string out = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
  out += "--" + std::string(a.long_name);
  if (a.takesValue()) out += " " + valueShown(a);
  return out;
}

std::string withDefault(const Arg& a) {
  std::string out(a.help);
  if (a.default_value) out += " [default: " + std::string(a.default_value) + "]";
  return out;
}

// section writes a heading and its rows, the texts in one column two spaces after the widest name.
void section(std::string& out, std::string_view heading, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& [name, text] : rows) width = std::max(width, base::utf8::RuneCount(name));
  out += "\n" + std::string(heading) + ":\n";
  for (const auto& [name, text] : rows) {
    out += "  " + name + std::string(width - base::utf8::RuneCount(name) + 2, ' ') + text + "\n";
  }
}

std::string help(const std::string& prog, const Path& path) {
  const Command& cmd = *path.back();
  std::string out = std::string(cmd.about) + "\n\n" + usage(prog, path) + "\n";
  std::vector<std::pair<std::string, std::string>> commands, arguments, opts;
  for (const Command& sub : cmd.subs) commands.push_back({std::string(sub.name), std::string(sub.about)});
  if (!cmd.subs.empty()) commands.push_back({"help", std::string(kHelpAbout)});
  for (const Arg& a : cmd.args) {
    if (a.positional()) arguments.push_back({positionalShown(a), withDefault(a)});
  }
  for (const Arg* a : ownOptions(cmd, path.size() == 1)) opts.push_back({optionName(*a), withDefault(*a)});
  section(out, "Commands", commands);
  section(out, "Arguments", arguments);
  section(out, "Options", opts);
  return out;
}

// ---- Values

// intReason is why a word is no integer of the range, in the words of the parser's messages.
std::optional<std::string> intReason(std::string_view w, int64_t lo, int64_t hi) {
  if (w.empty()) return "cannot parse integer from empty string";
  std::string_view digits = w;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return "invalid digit found in string";
  if (negative && lo == 0) return "invalid digit found in string";
  __int128 v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > static_cast<__int128>(hi) + 1) break;
  }
  if (negative) v = -v;
  if (v > hi) return "number too large to fit in target type";
  if (v < lo) return "number too small to fit in target type";
  return std::nullopt;
}

std::optional<int64_t> intValue(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<double> floatValue(std::string_view w) {
  if (w.starts_with("++") || w.starts_with("+-")) return std::nullopt;
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::general);
  if (p != w.data() + w.size()) return std::nullopt;
  // Beyond the range a decimal reads as infinity, or as zero below it.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(w).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::string> valueReason(const Arg& a, std::string_view w) {
  switch (a.kind) {
    case Kind::Int32:
      return intReason(w, INT32_MIN, INT32_MAX);
    case Kind::UInt32:
      return intReason(w, 0, UINT32_MAX);
    case Kind::Float:
      if (!floatValue(w)) return "invalid float literal";
      return std::nullopt;
    case Kind::Text:
    case Kind::Flag:
      break;
  }
  return std::nullopt;
}

// ---- Parsing

struct Matches {
  std::string name;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::unique_ptr<Matches> sub;
};

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv)
      : prog_(argv.empty() ? "velocli" : fileName(argv[0])),
        words_(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end()) {}

  // run parses the whole line into root; an exit when it ends in the parser.
  std::optional<ParseExit> run(Matches& root) {
    for (const std::string& w : words_) {
      if (!base::utf8::Valid(w)) return fail({&grammar()}, "invalid UTF-8 was detected in one or more arguments");
    }
    root_ = &root;
    return level({&grammar()}, root);
  }

 private:
  ParseExit fail(const Path& path, const std::string& message) const {
    return {.status = 2,
            .err = "error: " + message + "\n\n" + usage(prog_, path) + "\n\nFor more information, try '--help'.\n"};
  }
  ParseExit helpExit(const Path& path) const { return {.status = 0, .out = help(prog_, path)}; }

  // put stores one value of an argument, in the root's matches for a global flag.
  std::optional<ParseExit> put(const Path& path, Matches& m, const Arg& a, std::string value) {
    Matches& target = (&a == &kQuiet || &a == &kDryRun || &a == &kVersion) ? *root_ : m;
    auto& values = target.values[std::string(a.id)];
    if (!values.empty() && !a.many && !a.trailing)
      return fail(path, "the argument '" + display(a) + "' cannot be used multiple times");
    if (auto reason = valueReason(a, value))
      return fail(path, "invalid value '" + value + "' for '" + display(a) + "': " + *reason);
    values.push_back(std::move(value));
    return std::nullopt;
  }

  const Arg* findLong(const Command& cmd, std::string_view name, bool root) const {
    for (const Arg& a : cmd.args) {
      if (!a.positional() && (a.long_name == name || (!a.hidden_long.empty() && a.hidden_long == name))) return &a;
    }
    if (name == kQuiet.long_name) return &kQuiet;
    if (name == kDryRun.long_name) return &kDryRun;
    if (root && name == kVersion.long_name) return &kVersion;
    return nullptr;
  }

  const Arg* findShort(const Command& cmd, char c) const {
    for (const Arg& a : cmd.args) {
      if (!a.positional() && a.short_name == c) return &a;
    }
    if (c == kQuiet.short_name) return &kQuiet;
    return nullptr;
  }

  // takeValue is the value of an option: joined to it, or the next word unless that is an option.
  std::optional<std::string> takeValue(std::optional<std::string> joined, size_t& i) const {
    if (joined) return joined;
    if (i + 1 < words_.size()) {
      const std::string& next = words_[i + 1];
      if (!(next.size() > 1 && next.front() == '-')) {
        ++i;
        return next;
      }
    }
    return std::nullopt;
  }

  std::optional<ParseExit> level(const Path& path, Matches& m) {
    const Command& cmd = *path.back();
    const bool root = path.size() == 1;
    std::vector<const Arg*> positionals;
    for (const Arg& a : cmd.args) {
      if (a.positional()) positionals.push_back(&a);
    }
    size_t nextPositional = 0;
    bool onlyPositional = false;
    bool trailing = false;
    const size_t first = i_;
    // trailingNext: the next positional is the trailing list, so an unknown option begins it.
    auto trailingNext = [&] { return nextPositional < positionals.size() && positionals[nextPositional]->trailing; };

    for (; i_ < words_.size(); ++i_) {
      const std::string& w = words_[i_];
      if (trailing) {
        m.values[std::string(positionals[nextPositional]->id)].push_back(w);
        continue;
      }
      const bool option = !onlyPositional && w.size() > 1 && w.front() == '-';
      if (!onlyPositional && w == "--") {
        onlyPositional = true;
        continue;
      }
      if (option && w.starts_with("--")) {
        const size_t eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> joined;
        if (eq != std::string::npos) joined = w.substr(eq + 1);
        if (name == "help" && !joined) return helpExit(path);
        const Arg* a = findLong(cmd, name, root);
        if (!a) {
          if (trailingNext()) {
            trailing = true;
            --i_;  // taken again as the first trailing word
            continue;
          }
          return fail(path, "unexpected argument '" + w + "' found");
        }
        if (!a->takesValue()) {
          if (joined) return fail(path, "unexpected value '" + *joined + "' for '" + display(*a) + "' found; no more were expected");
          if (auto e = put(path, m, *a, "true")) return e;
          continue;
        }
        auto value = takeValue(std::move(joined), i_);
        if (!value) return fail(path, "a value is required for '" + display(*a) + "' but none was supplied");
        if (auto e = put(path, m, *a, std::move(*value))) return e;
        continue;
      }
      if (option) {
        // A cluster of short options; one that takes a value takes the rest of the word or the next.
        for (size_t k = 1; k < w.size(); ++k) {
          const char c = w[k];
          if (c == 'h') return helpExit(path);
          const Arg* a = findShort(cmd, c);
          if (!a) {
            if (k == 1 && trailingNext()) {
              trailing = true;
              --i_;
              break;
            }
            return fail(path, std::string("unexpected argument '-") + c + "' found");
          }
          if (!a->takesValue()) {
            if (auto e = put(path, m, *a, "true")) return e;
            continue;
          }
          std::optional<std::string> joined;
          if (k + 1 < w.size()) joined = w.substr(w[k + 1] == '=' ? k + 2 : k + 1);
          auto value = takeValue(std::move(joined), i_);
          if (!value) return fail(path, "a value is required for '" + display(*a) + "' but none was supplied");
          if (auto e = put(path, m, *a, std::move(*value))) return e;
          break;
        }
        continue;
      }
      if (!cmd.subs.empty() && !onlyPositional) {
        if (w == "help") return helpCommand(path);
        for (const Command& sub : cmd.subs) {
          if (sub.name == w || (!sub.hidden_alias.empty() && sub.hidden_alias == w)) {
            m.sub = std::make_unique<Matches>();
            m.sub->name = std::string(sub.name);
            ++i_;
            Path subPath = path;
            subPath.push_back(&sub);
            return level(subPath, *m.sub);
          }
        }
        return fail(path, "unrecognized subcommand '" + w + "'");
      }
      if (nextPositional >= positionals.size()) return fail(path, "unexpected argument '" + w + "' found");
      const Arg& p = *positionals[nextPositional];
      if (p.trailing) {
        trailing = true;
        --i_;
        continue;
      }
      if (auto e = put(path, m, p, w)) return e;
      if (!p.many) ++nextPositional;
    }

    if (!cmd.subs.empty() && cmd.action_required) {
      if (i_ == first) return ParseExit{.status = 2, .err = help(prog_, path)};
      std::string names;
      for (const Command& sub : cmd.subs) names += std::string(sub.name) + ", ";
      return fail(path, "'" + commandPath(prog_, path) + "' requires a subcommand but one was not provided\n  [subcommands: " +
                            names + "help]");
    }
    std::string missing;
    for (const bool wantPositional : {false, true}) {
      for (const Arg& a : cmd.args) {
        if (a.positional() == wantPositional && a.required && !m.values.contains(a.id)) missing += "\n  " + display(a);
      }
    }
    if (!missing.empty()) return fail(path, "the following required arguments were not provided:" + missing);
    for (const Arg& a : cmd.args) {
      if (a.default_value && !m.values.contains(a.id)) m.values[std::string(a.id)].push_back(a.default_value);
    }
    return std::nullopt;
  }

  // helpCommand prints the help of the command the words after "help" name.
  std::optional<ParseExit> helpCommand(Path path) {
    for (++i_; i_ < words_.size(); ++i_) {
      const Command& cmd = *path.back();
      const Command* found = nullptr;
      for (const Command& sub : cmd.subs) {
        if (sub.name == words_[i_] || (!sub.hidden_alias.empty() && sub.hidden_alias == words_[i_])) found = &sub;
      }
      if (!found) return fail(path, "unrecognized subcommand '" + words_[i_] + "'");
      path.push_back(found);
    }
    return helpExit(path);
  }

  std::string prog_;
  std::vector<std::string> words_;
  size_t i_ = 0;
  Matches* root_ = nullptr;
};

// ---- Reading into the records

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// reader fills a record from the matches of its level, field by field.
struct reader {
  const Command& cmd;
  Matches& m;
  std::optional<std::string>& failure;

  const Arg* arg(std::string_view id) const {
    for (const Arg& a : cmd.args) {
      if (a.id == id) return &a;
    }
    return nullptr;
  }

  template <class F>
  void operator()(std::string_view id, F& field) {
    if (failure) return;
    auto it = m.values.find(id);
    const bool present = it != m.values.end() && !it->second.empty();
    if (!arg(id)) {
      failure = "no argument " + std::string(id) + " in the grammar of " + std::string(cmd.name);
      return;
    }
    if constexpr (std::is_same_v<F, bool>) {
      field = present;
    } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
      if (present) field = std::move(it->second);
    } else if constexpr (isOptional<F>::value) {
      if (present) field = convert<typename F::value_type>(it->second.front());
    } else {
      if (!present) {
        failure = "the following required argument was not provided: " + std::string(id);
        return;
      }
      field = convert<F>(it->second.front());
    }
  }

  template <class V>
  void sub(V& variant);

  template <class T>
  static T convert(std::string& text) {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::move(text);
    } else if constexpr (std::is_same_v<T, double>) {
      return floatValue(text).value_or(0);
    } else {
      return static_cast<T>(intValue(text).value_or(0));
    }
  }
};

template <class A>
void readInto(A& alt, const Command& cmd, Matches& m, std::optional<std::string>& failure) {
  reader r{cmd, m, failure};
  A::Fields(alt, r);
}

template <class V, size_t... I>
void readAlternative(V& variant, size_t index, const Command& cmd, Matches& m, std::optional<std::string>& failure,
                     std::index_sequence<I...>) {
  (void)((index == I ? (readInto(variant.template emplace<I>(), cmd, m, failure), true) : false) || ...);
}

template <class V>
void reader::sub(V& variant) {
  if (failure) return;
  if (!m.sub) {
    failure = "a subcommand is required but one was not provided";
    return;
  }
  for (size_t k = 0; k < cmd.subs.size(); ++k) {
    if (cmd.subs[k].name == m.sub->name && k < std::variant_size_v<V>) {
      readAlternative(variant, k, cmd.subs[k], *m.sub, failure, std::make_index_sequence<std::variant_size_v<V>>{});
      return;
    }
  }
  failure = "the subcommand '" + m.sub->name + "' wasn't recognized";
}

// ---- Records against the grammar

// kindOf names the field kind a record's member stands for.
template <class F>
std::string_view kindOf() {
  if constexpr (std::is_same_v<F, std::string>) return "text";
  if constexpr (std::is_same_v<F, std::optional<std::string>>) return "optional text";
  if constexpr (std::is_same_v<F, int32_t>) return "integer";
  if constexpr (std::is_same_v<F, std::optional<int32_t>>) return "optional integer";
  if constexpr (std::is_same_v<F, uint32_t>) return "unsigned integer";
  if constexpr (std::is_same_v<F, std::optional<double>>) return "optional float";
  if constexpr (std::is_same_v<F, bool>) return "flag";
  if constexpr (std::is_same_v<F, std::vector<std::string>>) return "list";
  return "unknown";
}

std::string_view kindOf(const Arg& a) {
  if (a.many || a.trailing) return "list";
  switch (a.kind) {
    case Kind::Text:
      return a.required || a.default_value ? "text" : "optional text";
    case Kind::Int32:
      return a.required ? "integer" : "optional integer";
    case Kind::UInt32:
      return a.default_value || a.required ? "unsigned integer" : "optional unsigned integer";
    case Kind::Float:
      return "optional float";
    case Kind::Flag:
      return "flag";
  }
  return "unknown";
}

struct collector {
  const Command& cmd;
  std::string where;
  std::vector<std::string>& out;
  std::vector<std::string> seen;

  template <class F>
  void operator()(std::string_view id, F&) {
    const std::string field = where + "." + std::string(id);
    const Arg* found = nullptr;
    for (const Arg& a : cmd.args) {
      if (a.id == id) found = &a;
    }
    if (!found) {
      out.push_back(field + ": no such argument");
    } else if (kindOf<F>() != kindOf(*found)) {
      out.push_back(field + ": the record holds " + std::string(kindOf<F>()) + ", the grammar " +
                    std::string(kindOf(*found)));
    }
    seen.push_back(std::string(id));
  }
  template <class V>
  void sub(V&);
  void finish() {
    size_t k = 0;
    for (const Arg& a : cmd.args) {
      if (k < seen.size() && seen[k] == a.id) {
        ++k;
        continue;
      }
      out.push_back(where + "." + std::string(a.id) + ": not read by the record, or out of order");
    }
    for (; k < seen.size(); ++k) out.push_back(where + "." + seen[k] + ": read more than once, or out of order");
  }
};

template <class V, size_t... I>
void collectAlternatives(const Command& cmd, const std::string& where, std::vector<std::string>& out,
                         std::index_sequence<I...>) {
  if (std::variant_size_v<V> != cmd.subs.size()) {
    out.push_back(where + ": " + std::to_string(std::variant_size_v<V>) + " variants for " +
                  std::to_string(cmd.subs.size()) + " commands");
    return;
  }
  (
      [&] {
        std::variant_alternative_t<I, V> alt{};
        collector c{cmd.subs[I], where + " " + std::string(cmd.subs[I].name), out, {}};
        std::variant_alternative_t<I, V>::Fields(alt, c);
        c.finish();
      }(),
      ...);
}

template <class V>
void collector::sub(V&) {
  collectAlternatives<V>(cmd, where, out, std::make_index_sequence<std::variant_size_v<V>>{});
}

}  // namespace

std::variant<Cli, ParseExit> parse(const std::vector<std::string>& argv) {
  Matches root;
  Parser p(argv);
  if (auto exit = p.run(root)) return *exit;
  Cli cli;
  std::optional<std::string> failure;
  if (root.sub) {
    Commands commands;
    reader r{grammar(), root, failure};
    r.sub(commands.command);
    cli.command = std::move(commands);
  }
  if (failure) {
    return ParseExit{.status = 2, .err = "error: " + *failure + "\n"};
  }
  cli.quiet = root.values.contains("quiet");
  cli.dry_run = root.values.contains("dry_run");
  cli.version = root.values.contains("version");
  return cli;
}

namespace internal {

std::vector<std::string> RecordMismatches() {
  std::vector<std::string> out;
  Commands commands;
  collector c{grammar(), "velocli", out, {}};
  c.sub(commands.command);
  return out;
}

}  // namespace internal

}  // namespace velocli::cli
