#include "velocli/cli/grammar.h"

#include <gtest/gtest.h>

#include <functional>

namespace velocli::cli {
namespace {

std::vector<std::string> line(const std::vector<std::string>& words) {
  std::vector<std::string> out{"/usr/local/bin/velocli"};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

// parsed is the record of a line that must parse.
Cli parsed(const std::vector<std::string>& words) {
  auto got = parse(line(words));
  if (auto* e = std::get_if<ParseExit>(&got)) {
    ADD_FAILURE() << "refused: " << e->err << e->out;
    return {};
  }
  return std::get<Cli>(std::move(got));
}

ParseExit refused(const std::vector<std::string>& words) {
  auto got = parse(line(words));
  if (auto* e = std::get_if<ParseExit>(&got)) return *e;
  ADD_FAILURE() << "parsed";
  return {};
}

template <class T>
const T& commandOf(const Cli& c) {
  static const T none{};
  if (!c.command || !std::holds_alternative<T>(c.command->command)) {
    ADD_FAILURE() << "another command";
    return none;
  }
  return std::get<T>(c.command->command);
}

template <class Action, class T>
const T& actionOf(const Cli& c) {
  static const T none{};
  const auto& holder = commandOf<Action>(c);
  if (!std::holds_alternative<T>(holder.action.action)) {
    ADD_FAILURE() << "another action";
    return none;
  }
  return std::get<T>(holder.action.action);
}

std::string usageError(std::string_view message, std::string_view usage) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(usage) + "\n\nFor more information, try '--help'.\n";
}

TEST(CommandLine, LinesReadIntoTheirRecords) {
  using C = Commands;
  struct lineCase {
    std::vector<std::string> words;
    std::function<void(const Cli&)> check;
  };
  const lineCase cases[] = {
      {{}, [](const Cli& c) { EXPECT_FALSE(c.command || c.quiet || c.dry_run || c.version); }},
      {{"-q"}, [](const Cli& c) { EXPECT_TRUE(!c.command && c.quiet && !c.dry_run); }},
      {{"--dry-run"}, [](const Cli& c) { EXPECT_TRUE(!c.command && c.dry_run && !c.quiet); }},
      {{"--version"}, [](const Cli& c) { EXPECT_TRUE(!c.command && c.version); }},
      {{"--version", "doc", "read", "f.docx"},
       [](const Cli& c) { EXPECT_TRUE(c.version && c.command.has_value()); }},
      {{"doc", "read", "f", "-q"},
       [](const Cli& c) {
         EXPECT_TRUE(c.quiet);
         const auto& r = actionOf<C::Doc, DocAction::Read>(c);
         EXPECT_EQ(r.file, "f");
         EXPECT_EQ(r.what, "full");
         EXPECT_FALSE(r.paragraph || r.table || r.find || r.bookmark || r.section || r.path);
       }},
      {{"-q", "doc", "--dry-run", "read", "f"},
       [](const Cli& c) {
         EXPECT_TRUE(c.quiet && c.dry_run);
         EXPECT_EQ((actionOf<C::Doc, DocAction::Read>(c).file), "f");
       }},
      {{"doc", "read", "f", "--find", "", "--table=-2147483648", "--what", "outline", "paragraph[0].text"},
       [](const Cli& c) {
         const auto& r = actionOf<C::Doc, DocAction::Read>(c);
         EXPECT_EQ(r.find, std::optional<std::string>("")) << "an empty value is given, not absent";
         EXPECT_EQ(r.table, INT32_MIN);
         EXPECT_EQ(r.what, "outline");
         EXPECT_EQ(r.path, "paragraph[0].text");
       }},
      {{"doc", "create", "--from-text", "t.txt", "-o", "n.docx"},
       [](const Cli& c) {
         const auto& r = actionOf<C::Doc, DocAction::Create>(c);
         EXPECT_EQ(r.from_file, "t.txt");
         EXPECT_EQ(r.output, "n.docx");
       }},
      {{"doc", "edit", "f", "--regex"}, [](const Cli& c) { EXPECT_TRUE((actionOf<C::Doc, DocAction::Edit>(c).regex)); }},
      {{"doc", "fill", "t.docx", "--data={\"a\":1}", "-oout.docx"},
       [](const Cli& c) {
         const auto& r = actionOf<C::Doc, DocAction::Fill>(c);
         EXPECT_EQ(r.template_, "t.docx");
         EXPECT_EQ(r.data, "{\"a\":1}");
         EXPECT_EQ(r.output, "out.docx");
       }},
      {{"search", "q"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::Search>(c).max, 20u); }},
      {{"search", "q", "--max", "0"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::Search>(c).max, 0u); }},
      {{"search", "q", "--max=4294967295"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::Search>(c).max, UINT32_MAX); }},
      {{"run", "X"},
       [](const Cli& c) {
         const auto& r = commandOf<C::Run>(c);
         EXPECT_TRUE(r.extra.empty() && !r.input && !r.output && !r.args);
       }},
      {{"run", "X", "--input", "a", "x", "--output", "b"},
       [](const Cli& c) {
         const auto& r = commandOf<C::Run>(c);
         EXPECT_EQ(r.input, "a");
         EXPECT_EQ(r.output, std::nullopt);
         EXPECT_EQ(r.extra, (std::vector<std::string>{"x", "--output", "b"}));
       }},
      {{"run", "X", "x", "--dry-run"},
       [](const Cli& c) {
         EXPECT_FALSE(c.dry_run);
         EXPECT_EQ(commandOf<C::Run>(c).extra, (std::vector<std::string>{"x", "--dry-run"}));
       }},
      {{"run", "X", "-z", "1"},
       [](const Cli& c) { EXPECT_EQ(commandOf<C::Run>(c).extra, (std::vector<std::string>{"-z", "1"})); }},
      {{"run", "X", "--dry-run", "-i", "in", "--args", "{}", "--weird", "-q"},
       [](const Cli& c) {
         EXPECT_TRUE(c.dry_run);
         EXPECT_FALSE(c.quiet) << "-q after the first extra word is an extra word";
         const auto& r = commandOf<C::Run>(c);
         EXPECT_EQ(r.input, "in");
         EXPECT_EQ(r.args, "{}");
         EXPECT_EQ(r.extra, (std::vector<std::string>{"--weird", "-q"}));
       }},
      {{"pdf", "read", "a", "--page=-1"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Pdf, PdfAction::Read>(c).page), "-1"); }},
      {{"pdf", "read", "a.pdf", "p[2]", "--what", "metadata"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Pdf, PdfAction::Read>(c).path), "p[2]"); }},
      {{"pdf", "merge", "a", "-o", "o", "b"},
       [](const Cli& c) {
         const auto& m = actionOf<C::Pdf, PdfAction::Merge>(c);
         EXPECT_EQ(m.files, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(m.output, "o");
       }},
      {{"pdf", "merge", "one.pdf", "-o", "out.pdf"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Pdf, PdfAction::Merge>(c).files.size()), 1u); }},
      {{"pdf", "annotate", "a.pdf", "--page", "1", "--text", "hi", "--x", "72.5", "--y", "7e2"},
       [](const Cli& c) {
         const auto& a = actionOf<C::Pdf, PdfAction::Annotate>(c);
         EXPECT_EQ(a.page, 1);
         EXPECT_EQ(a.x, 72.5);
         EXPECT_EQ(a.y, 700.0);
         EXPECT_EQ(a.start, std::nullopt);
       }},
      {{"pdf", "split", "a.pdf", "--pages", "0", "--output-dir", "d"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Pdf, PdfAction::Split>(c).pages), 0); }},
      {{"pdf", "export", "a.pdf", "--format", "PNG"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Pdf, PdfAction::Export>(c).format), "PNG"); }},
      {{"pdf", "export", "a.pdf"}, [](const Cli& c) { EXPECT_EQ((actionOf<C::Pdf, PdfAction::Export>(c).format), "png"); }},
      {{"pdf", "script", "a.pdf", "--ui", "--script", "code"},
       [](const Cli& c) {
         const auto& s = actionOf<C::Pdf, PdfAction::Script>(c);
         EXPECT_TRUE(s.ui);
         EXPECT_EQ(s.script, "code");
       }},
      {{"sheet", "read", "f.xlsx", "--what", ""},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Sheet, SheetAction::Read>(c).what), ""); }},
      {{"sheet", "read", "f.xlsx"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Sheet, SheetAction::Read>(c).what), "used_range"); }},
      {{"sheet", "clean", "f.xlsx"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Sheet, SheetAction::Clean>(c).operations), R"(["trim"])"); }},
      {{"sheet", "chart", "f.xlsx", "--range", "A1:B2"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Sheet, SheetAction::Chart>(c).chart_type), "xlColumnClustered"); }},
      {{"ppt", "read", "deck.pptx", "--slide", "2:4"},
       [](const Cli& c) {
         const auto& r = actionOf<C::Ppt, PptAction::Read>(c);
         EXPECT_EQ(r.slide, "2:4");
         EXPECT_EQ(r.what, "content");
       }},
      {{"ppt", "watermark", "deck.pptx", "--transparency", "7"},
       [](const Cli& c) { EXPECT_EQ((actionOf<C::Ppt, PptAction::Watermark>(c).transparency), 7.0); }},
      {{"ppt", "edit", "deck.pptx"}, [](const Cli& c) { EXPECT_EQ((actionOf<C::Ppt, PptAction::Edit>(c).file), "deck.pptx"); }},
      {{"describe", "x"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::Schema>(c).command_name, "x"); }},
      {{"schema"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::Schema>(c).command_name, std::nullopt); }},
      {{"auth"}, [](const Cli& c) { EXPECT_FALSE(commandOf<C::Auth>(c).status); }},
      {{"auth", "--status"}, [](const Cli& c) { EXPECT_TRUE(commandOf<C::Auth>(c).status); }},
      {{"export-config"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::ExportConfig>(c).agent, std::nullopt); }},
      {{"browser", "navigate", "https://x", "-o", "o.png"},
       [](const Cli& c) {
         const auto& b = commandOf<C::Browser>(c);
         EXPECT_EQ(b.input, "https://x");
         EXPECT_EQ(b.output, "o.png");
       }},
      {{"image", "extract", "t.png"},
       [](const Cli& c) { EXPECT_EQ(std::get<ImageAction::Extract>(commandOf<C::Image>(c).action.action).file, "t.png"); }},
      {{"grant-dir-access", "-"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::GrantDirAccess>(c).path, "-"); }},
      {{"info", "--", "-name"}, [](const Cli& c) { EXPECT_EQ(commandOf<C::Info>(c).file, "-name"); }},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += "'" + w + "' ";
    SCOPED_TRACE(shown);
    c.check(parsed(c.words));
  }
}

TEST(CommandLine, RefusedLinesEndWithStatusTwoOnStandardError) {
  struct refusedCase {
    std::vector<std::string> words;
    std::string message;  // the first line after "error: "
    std::string usage;
  };
  const refusedCase cases[] = {
      {{"-q", "-q"}, "the argument '--quiet' cannot be used multiple times", "velocli [OPTIONS] [COMMAND]"},
      {{"-q", "doc", "read", "f", "--quiet"}, "the argument '--quiet' cannot be used multiple times",
       "velocli doc read [OPTIONS] <FILE> [PATH]"},
      {{"-V"}, "unexpected argument '-V' found", "velocli [OPTIONS] [COMMAND]"},
      {{"--vers"}, "unexpected argument '--vers' found", "velocli [OPTIONS] [COMMAND]"},
      {{"doct"}, "unrecognized subcommand 'doct'", "velocli [OPTIONS] [COMMAND]"},
      {{"list", "--version"}, "unexpected argument '--version' found", "velocli list [OPTIONS]"},
      {{"search", "q", "--max", "4294967296"},
       "invalid value '4294967296' for '--max <MAX>': number too large to fit in target type",
       "velocli search [OPTIONS] <QUERY>"},
      {{"search", "q", "--max", "-1"}, "a value is required for '--max <MAX>' but none was supplied",
       "velocli search [OPTIONS] <QUERY>"},
      {{"search", "q", "--max=-1"}, "invalid value '-1' for '--max <MAX>': invalid digit found in string",
       "velocli search [OPTIONS] <QUERY>"},
      {{"doc", "read", "f", "--table", "2147483648"},
       "invalid value '2147483648' for '--table <TABLE>': number too large to fit in target type",
       "velocli doc read [OPTIONS] <FILE> [PATH]"},
      {{"doc", "read", "f", "--table", "two"}, "invalid value 'two' for '--table <TABLE>': invalid digit found in string",
       "velocli doc read [OPTIONS] <FILE> [PATH]"},
      {{"pdf", "read", "a", "--page", "-1"}, "a value is required for '--page <PAGE>' but none was supplied",
       "velocli pdf read [OPTIONS] <FILE> [PATH]"},
      {{"pdf", "script", "a", "--ui", "--ui"}, "the argument '--ui' cannot be used multiple times",
       "velocli pdf script [OPTIONS] <FILE>"},
      {{"doc", "script", "a", "--ui=yes"}, "unexpected value 'yes' for '--ui' found; no more were expected",
       "velocli doc script [OPTIONS] <FILE>"},
      {{"pdf", "annotate", "a.pdf", "--x", "abc"}, "invalid value 'abc' for '--x <X>': invalid float literal",
       "velocli pdf annotate [OPTIONS] <FILE>"},
      {{"ppt", "watermark", "d", "--transparency", "half"},
       "invalid value 'half' for '--transparency <TRANSPARENCY>': invalid float literal",
       "velocli ppt watermark [OPTIONS] <FILE>"},
      {{"pdf", "merge", "-o", "out.pdf"}, "the following required arguments were not provided:\n  <FILES>...",
       "velocli pdf merge [OPTIONS] --output <OUTPUT> <FILES>..."},
      {{"pdf", "merge", "a.pdf", "b.pdf"}, "the following required arguments were not provided:\n  --output <OUTPUT>",
       "velocli pdf merge [OPTIONS] --output <OUTPUT> <FILES>..."},
      {{"browser", "navigate"}, "the following required arguments were not provided:\n  <INPUT>",
       "velocli browser [OPTIONS] <COMMAND> <INPUT>"},
      {{"doc", "create", "n.docx"}, "unexpected argument 'n.docx' found", "velocli doc create [OPTIONS] --output <OUTPUT>"},
      {{"doc", "compare", "a.docx"}, "the following required arguments were not provided:\n  <FILE2>",
       "velocli doc compare [OPTIONS] <FILE1> <FILE2>"},
      {{"doc", "--dry-run"},
       "'velocli doc' requires a subcommand but one was not provided\n  [subcommands: read, create, edit, export, check, "
       "compare, fill, script, help]",
       "velocli doc [OPTIONS] <COMMAND>"},
      {{"doc", "reed"}, "unrecognized subcommand 'reed'", "velocli doc [OPTIONS] <COMMAND>"},
      {{"help", "nothing"}, "unrecognized subcommand 'nothing'", "velocli [OPTIONS] [COMMAND]"},
      {{"view", "a", "b"}, "unexpected argument 'b' found", "velocli view [OPTIONS] <FILE>"},
      {{"doc", "read", "f", "-x"}, "unexpected argument '-x' found", "velocli doc read [OPTIONS] <FILE> [PATH]"},
      {{"doc", "read", "\xff"}, "invalid UTF-8 was detected in one or more arguments", "velocli [OPTIONS] [COMMAND]"},
  };
  for (const auto& c : cases) {
    const ParseExit e = refused(c.words);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_EQ(e.out, "") << c.message;
    EXPECT_EQ(e.err, usageError(c.message, c.usage));
  }

  // A command of the action group given nothing prints its help as the error.
  const ParseExit bare = refused({"doc"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, refused({"doc", "--help"}).out);
  EXPECT_TRUE(bare.err.starts_with("Word document (.docx) operations\n\nUsage: velocli doc [OPTIONS] <COMMAND>\n"));
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  const std::vector<std::string> asked[][2] = {
      {{"help", "image"}, {"image", "--help"}},
      {{"image", "help", "extract"}, {"image", "extract", "-h"}},
      {{"help", "doc", "read"}, {"doc", "read", "--help", "--bogus"}},
      {{"help", "describe"}, {"schema", "-h"}},
      {{"doc", "help"}, {"doc", "-h"}},
  };
  for (const auto& pair : asked) {
    const ParseExit a = refused(pair[0]), b = refused(pair[1]);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out) << pair[0][0];
  }
  EXPECT_TRUE(refused({"help", "image"}).out.starts_with("Image processing operations\n\nUsage: velocli image [OPTIONS] <COMMAND>\n"));
  // The usage names the program by the file it was started as.
  auto renamed = parse({"./tools/vc", "view"});
  EXPECT_NE(std::get<ParseExit>(renamed).err.find("Usage: vc view [OPTIONS] <FILE>"), std::string::npos);
}

TEST(CommandLine, GoldenHelp) {
  EXPECT_EQ(refused({"--help"}).out, R"(Velo Office document processing for AI Agents

Usage: velocli [OPTIONS] [COMMAND]

Commands:
  doc                Word document (.docx) operations
  sheet              Spreadsheet (.xlsx) operations
  ppt                Presentation (.pptx) operations
  pdf                PDF document operations
  view               Open file in Velo Office UI
  schema             Show JSON schema for a command (alias: describe)
  doctor             Check Velo Office installation and auth status
  auth               Manage VELO API authorization
  list               List all available commands
  run                Execute a low-level VELO bridge command directly
  install            Install MCP server config for an AI agent
  uninstall          Remove MCP server config for an AI agent
  export-config      Export MCP server configuration JSON
  info               Show file metadata (size, type, page count)
  search             Search for files on disk
  browser            Browser automation via CDP protocol
  image              Image processing operations
  grant-file-access  Request macOS sandbox access to a file (macOS only)
  grant-dir-access   Request macOS sandbox access to a directory (macOS only)
  help               Print this message or the help of the given subcommand(s)

Options:
  -q, --quiet    Suppress non-essential output
      --dry-run  Show what would run without executing
      --version  Print version information
  -h, --help     Print help
)");
  EXPECT_EQ(refused({"doc", "create", "--help"}).out, R"(Create a new document from text or template

Usage: velocli doc create [OPTIONS] --output <OUTPUT>

Options:
  -o, --output <OUTPUT>        Output file path for the new document
      --from-file <FROM_FILE>  Path to a text file to convert
      --text <TEXT>            Inline text content
      --template <TEMPLATE>    Path to a template document
      --data <DATA>            JSON data for template filling
  -q, --quiet                  Suppress non-essential output
      --dry-run                Show what would run without executing
  -h, --help                   Print help
)");
  EXPECT_EQ(refused({"pdf", "export", "-h"}).out, R"(Export PDF pages to PNG images, plain text, or markdown

Usage: velocli pdf export [OPTIONS] <FILE>

Arguments:
  <FILE>  Path to the PDF file

Options:
      --format <FORMAT>          Export format: png, txt, or md/markdown [default: png]
  -o, --output <OUTPUT>          Output directory (png) or file path (txt/md); auto if omitted
      --start-page <START_PAGE>  Markdown export: start page (1-based, inclusive); omit or 0 with --end-page 0 for all pages
      --end-page <END_PAGE>      Markdown export: end page (1-based, inclusive); omit or 0 with --start-page 0 for all pages
  -q, --quiet                    Suppress non-essential output
      --dry-run                  Show what would run without executing
  -h, --help                     Print help
)");
  EXPECT_EQ(refused({"run", "--help"}).out, R"(Execute a low-level VELO bridge command directly

Usage: velocli run [OPTIONS] <COMMAND> [EXTRA]...

Arguments:
  <COMMAND>   Bridge command name (e.g. veloheadlessjscli)
  [EXTRA]...  Additional arguments passed to the bridge command

Options:
  -i, --input <INPUT>    Input file path
  -o, --output <OUTPUT>  Output file path
      --args <ARGS>      JSON string with additional arguments
  -q, --quiet            Suppress non-essential output
      --dry-run          Show what would run without executing
  -h, --help             Print help
)");
}

TEST(CommandLine, EveryRecordFieldIsAnArgumentOfItsGrammar) {
  EXPECT_EQ(internal::RecordMismatches(), std::vector<std::string>{});
  // Every option of an action read into its field (the names of options and fields differ).
  const Cli c = parsed({"pdf", "edit", "a.pdf", "--merge", "m", "--split", "3", "--watermark", "w", "--bookmark", "b",
                        "--bookmark-page", "4", "--output-dir", "d", "-o", "o"});
  const auto& e = actionOf<Commands::Pdf, PdfAction::Edit>(c);
  EXPECT_EQ(e.merge, "m");
  EXPECT_EQ(e.split, 3);
  EXPECT_EQ(e.watermark, "w");
  EXPECT_EQ(e.bookmark, "b");
  EXPECT_EQ(e.bookmark_page, 4);
  EXPECT_EQ(e.output_dir, "d");
  EXPECT_EQ(e.output, "o");
}

}  // namespace
}  // namespace velocli::cli
