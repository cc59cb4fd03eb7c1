#include "velocli/server/tools.h"

namespace velocli::server {

std::span<const Tool> tool_router() {
  static const std::vector<Tool> tools = [] {
    std::vector<Tool> t;
    internal::AddDocumentTools(t);
    internal::AddSheetTools(t);
    internal::AddPptTools(t);
    internal::AddPdfTools(t);
    internal::AddGeneralTools(t);
    return t;
  }();
  return tools;
}

const Tool* get_tool(std::string_view name) {
  for (const auto& t : tool_router()) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace velocli::server
