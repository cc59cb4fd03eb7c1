// The built-in catalogue of the Mac local connectors (their tools and schemas), the folder
// connectors' table and the argument check that every call passes before any native work.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillo/core/connectors/connector.h"

namespace quillo::core::connectors::maclocal {

// DirectoryConnector is one folder connector: the platform's standard-folder code and the
// folder's name as the model-facing messages write it.
struct DirectoryConnector {
  uint64_t Directory;
  std::string_view Label;
};

// FindDirectoryConnector is the folder connector of that name, or null for any other connector.
const DirectoryConnector* FindDirectoryConnector(std::string_view name);

// ToolCatalogue is connector name to its tools in document order, parsed once; empty when the
// built-in document did not parse (CatalogueError then says why).
const std::map<std::string, std::vector<ToolInfo>, std::less<>>& ToolCatalogue();
base::Error CatalogueError();
// IsCatalogueConnector: the catalogue parsed and names the connector.
bool IsCatalogueConnector(std::string_view name);

// Validate checks a tool call's arguments (an object, or null for none) against the catalogue
// and the rules the tools rely on; the first failure found is returned.
base::Error Validate(std::string_view connector, std::string_view tool, const nlohmann::json& arguments);

// ValidateTextWrite refuses what a folder connector's write_file never stores: data that is not
// text, a file type outside the writable list, more than MaxFileBytes.
base::Error ValidateTextWrite(std::string_view path, std::string_view data);

// MaxFileBytes bounds a file read and a file written.
inline constexpr size_t MaxFileBytes = 16 << 20;

// IsText: valid UTF-8 without a zero byte.
bool IsText(std::string_view data);

namespace internal {
std::string_view CatalogueDocument();
// ParseCatalogue reads a catalogue document (exposed for the test of a broken one).
base::Result<std::map<std::string, std::vector<ToolInfo>, std::less<>>> ParseCatalogue(std::string_view doc);
// IsLexicallyLocal: the relative path does not climb out of its start once "." and ".." are
// resolved textually.
bool IsLexicallyLocal(std::string_view path);
// LowerExt is the last element's part from its last "." on, lower-cased.
std::string LowerExt(std::string_view path);
}  // namespace internal

}  // namespace quillo::core::connectors::maclocal
