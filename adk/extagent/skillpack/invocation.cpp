#include "adk/extagent/skillpack/invocation.h"

#include <algorithm>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::skillpack {

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderInvocation(std::string_view name, std::string_view folder, std::string_view content,
                             const StringMap* env, const StringMap* args, std::string_view extra) {
  std::vector<std::string> leftover;
  std::string body(content);
  if (args) {
    for (const auto& [key, value] : *args) {
      if (content.find("{{" + key + "}}") == std::string_view::npos) leftover.push_back(key + ": " + value);
    }
    for (const auto& [key, value] : *args) body = base::ReplaceAll(body, "{{" + key + "}}", value);
  }
  std::string out = base::Sprintf("<skill name=\"%s\" location=\"%s\">\nReferences are relative to %s.\n\n%s\n</skill>",
                                  EscapeXML(name), EscapeXML(folder), folder, base::TrimSpace(body));
  if (env && !env->empty()) out += ExecutionToolsNote;
  if (!leftover.empty()) {
    std::sort(leftover.begin(), leftover.end());
    out += "\n\n<skill_arguments>\n";
    out += base::Join(leftover, "\n");
    out += "\n</skill_arguments>";
  }
  if (!extra.empty()) {
    out += "\n\n";
    out += extra;
  }
  return out;
}

namespace internal {

base::Result<std::string> selectLines(std::string_view text, int64_t start, int64_t end) {
  if (start < 0 || end < 0 || (end > 0 && end < start)) return std::unexpected(base::New("invalid line range"));
  if (start == 0 && end == 0) return std::string(text);
  const std::vector<std::string> lines = base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n");
  const auto count = static_cast<int64_t>(lines.size());
  if (end == 0 || end > count) end = count;
  if (start == 0) start = 1;
  if (start > count) return std::unexpected(base::New("start_line exceeds file length"));
  std::string out;
  for (int64_t i = start; i <= end; ++i) {
    if (i > start) out += '\n';
    out += lines[static_cast<size_t>(i - 1)];
  }
  return out;
}

}  // namespace internal
}  // namespace adk::extagent::skillpack
