// Connector results as the model's text: an error result is its first message, a tool listing a
// Markdown overview of the tools, any other result its text items joined, with every non-text item
// saved to a private file and named by its file URI, and an over-long text saved whole and cut.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quillo/core/connectors/connector.h"

namespace quillo::core::connectors {

// MaxResultRunes is the most characters (code points) of a result that reach the model.
inline constexpr size_t MaxResultRunes = 20000;
// MaxDescriptionRunes is the most characters of a description in the tool table.
inline constexpr size_t MaxDescriptionRunes = 120;

// ProcessResult turns result into text; outputDir ("" for TempDir) receives the files. The action
// "list" formats a tool listing, every other action content. An error result gives its first
// non-empty text, or "connector returned error", and no error.
base::Result<std::string> ProcessResult(const std::string& outputDir, const CallToolResult* result,
                                        const std::string& action);

namespace internal {
base::Result<std::string> FormatToolList(const std::string& outputDir, const CallToolResult& result);
base::Result<std::string> FormatContent(const std::string& outputDir, const CallToolResult& result);
// SaveItemToFile writes one item's data to a new file of outputDir (mode 0600), named by draw (8
// random hexadecimal digits when none) and the type's suffix, and returns its path. A name that is
// taken is never written through: another is drawn.
base::Result<std::string> SaveItemToFile(const std::string& outputDir, const ContentItem& item,
                                         const std::function<std::string()>& draw = {});
// DecodeBase64Blob decodes standard or URL-safe base64, with or without padding.
base::Result<std::string> DecodeBase64Blob(std::string_view text);
// SuffixFor is the file suffix of a MIME type, or fallback.
std::string_view SuffixFor(std::string_view mimeType, std::string_view fallback);
}  // namespace internal

}  // namespace quillo::core::connectors
