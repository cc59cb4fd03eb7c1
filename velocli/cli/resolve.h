// The readers of paired or file-backed arguments that the document handlers call before anything
// reaches the suite: the script of a script action, inline data that may name a file, the text of a
// new writer document and the read target of a writer document. They read local files; they start
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velocli/addressing/doc_target.h"
#include "velocli/error/error.h"

namespace velocli::cli {

// resolve_script is the content of script_file (Io when it cannot be read as UTF-8 text; an inline
// script beside it is not used), else the inline script; with neither, Command "either --script or
// --script-file required".
error::Result<std::string> resolve_script(const std::optional<std::string>& script,
                                          const std::optional<std::string>& script_file);
// resolve_inline_data replaces a value that names an existing file-system entry by that file's
// content (Io for a folder or an unreadable file); other values stay, an absent one stays absent.
// flag ("--data", "--from-json", ...) is for messages.
error::Result<std::optional<std::string>> resolve_inline_data(std::string_view flag,
                                                              const std::optional<std::string>& value);
// resolve_create_text is text, or the content of the regular file from_file (a leading UTF-8 byte
// order mark removed), or absent; both given is a Command error.
error::Result<std::optional<std::string>> resolve_create_text(const std::optional<std::string>& text,
                                                              const std::optional<std::string>& from_file);
// resolve_doc_target: the first value present decides, in the order path, paragraph, table, find,
// bookmark, section; with none, the what-word.
error::Result<addressing::DocTarget> resolve_doc_target(
    std::string_view what, const std::optional<std::string>& paragraph, std::optional<int32_t> table,
    const std::optional<std::string>& find, const std::optional<std::string>& bookmark,
    std::optional<int32_t> section, const std::optional<std::string>& path);

// convert_trailing_args turns the trailing words of a direct run into its arguments, one encoded
// JSON value. For a script runner (a command ending in "jscli", or "ovelojsrunner") it is an object
// with sorted keys: "--key value" sets key to the text value, an option followed by nothing or by
// another option sets key to true, "--script-file path" sets "script" to that file's text (the empty
// text, with a warning on standard error, when it cannot be read), other words are dropped and the
// last occurrence of a key wins. For any other command it is the array of the words unchanged.
std::string convert_trailing_args(std::string_view command, std::vector<std::string> words);

// read_text_file is a file's whole content as UTF-8 text; Io when it cannot be read or is not
// valid UTF-8 (a folder cannot be read).
error::Result<std::string> read_text_file(const std::string& path);

}  // namespace velocli::cli
