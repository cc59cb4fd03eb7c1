// The writer-document commands: run_doc, the handler of the doc command, and what the MCP server's
// writer tools share with it: the parameter builders, the read body of a target, the export rules
// and the operations that run one prepared writer script each.
//
// Every script runs on the headless writer runner (the runner with the suite's window for a script
// with ui) through execute_with_retry; parameter errors are returned before the suite is started.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "velocli/addressing/doc_target.h"
#include "velocli/cli/actions.h"
#include "velocli/commands/common.h"

namespace velocli::commands {

// DocCreateSource is where a new document's content comes from.
struct DocCreateSource {
  struct Text {
    std::string text;
  };
  struct TextFile {  // a text file the suite opens; no caller makes this one yet
    std::string path;
  };
  struct Data {  // JSON data for the filling body, applied to a new blank document
    std::string json;
  };
  std::variant<Text, TextFile, Data> source;

  // from_params: the text when present (the data is then not used), else the data, else Command
  // "specify --text, --from-file, or --data".
  static error::Result<DocCreateSource> from_params(std::optional<std::string> text,
                                                    std::optional<std::string> data);
};

// DocEdit is one edit of an existing document.
struct DocEdit {
  struct FindReplace {
    std::string find, replace;
    bool regex = false;  // the suite's wildcard matching
  };
  struct Append {
    std::string text;
  };
  struct InsertText {
    std::string text;
    addressing::InsertPoint at;
  };
  struct InsertImage {
    std::string image;
    addressing::InsertPoint at;
  };
  std::variant<FindReplace, Append, InsertText, InsertImage> edit;

  // from_params checks, in order: text and image together; insert_at; the target (a JSON object,
  // absent on the command line) and its agreement with insert_at; exactly one operation; then which
  // one, an image being a regular file here. The edit takes the texts over.
  static error::Result<DocEdit> from_params(std::optional<std::string> find,
                                            std::optional<std::string> replace, bool regex,
                                            std::optional<std::string> append,
                                            const std::optional<std::string>& insert_at,
                                            std::optional<std::string> text,
                                            const std::optional<std::string>& image,
                                            const nlohmann::ordered_json* target);
};

// script_for_target is the read body of a target: the full text, outline, metadata and tables
// bodies, one paragraph or a paragraph range, the search, or the value of the target's accessor.
std::string script_for_target(const addressing::DocTarget& target);
// normalize_doc_export_format maps a format word (any letter case) to "txt", "html", "md" or "png".
error::Result<std::string> normalize_doc_export_format(std::string_view format);
// validate_export_page allows a page of 1 or more with png alone.
error::Result<void> validate_export_page(std::string_view format, std::optional<int32_t> page);
// default_doc_export_output: for png the folder beside the document named after it (d/r.docx: d/r),
// else "output.<format>" in the working folder.
std::string default_doc_export_output(std::string_view file, std::string_view format);
// build_create_body_script is the new-document script of a Text or Data source saved as output.
std::string build_create_body_script(const DocCreateSource& source, std::string_view output);

// The operations: each runs one writer script and gives back its answer text. An operation that
// takes a text, data or an edit over lets it go once the script's body holds it, and the body once
// the script does: an argument of many megabytes is not held in all its forms at once.
error::Result<std::string> doc_check(const base::Context& ctx, CommandContext& c, std::string_view file);
error::Result<std::string> doc_create(const base::Context& ctx, CommandContext& c, DocCreateSource source,
                                      std::string_view output);
error::Result<std::string> doc_edit(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    DocEdit edit);
// doc_export normalizes the format, checks the page and chooses the output itself (an empty one is
// none); a png export makes its folder first.
error::Result<std::string> doc_export(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view format, const std::optional<std::string>& output,
                                      std::optional<int32_t> page);
error::Result<std::string> doc_fill(const base::Context& ctx, CommandContext& c,
                                    std::string_view template_path, std::string json,
                                    std::string_view output);
error::Result<std::string> doc_script(const base::Context& ctx, CommandContext& c, std::string_view file,
                                      std::string_view script, bool ui);
// doc_read runs the read body of the target; doc_compare compares the document with another one.
error::Result<std::string> doc_read(const base::Context& ctx, CommandContext& c, std::string_view file,
                                    const addressing::DocTarget& target);
error::Result<std::string> doc_compare(const base::Context& ctx, CommandContext& c, std::string_view file,
                                       std::string_view other);

// run_doc carries out one doc action with a context of its own and prints the answer in the
// success envelope unless quiet; dry_run measures the script instead of running it.
error::Result<void> run_doc(const base::Context& ctx, cli::DocAction action, bool quiet, bool dry_run);

}  // namespace velocli::commands
