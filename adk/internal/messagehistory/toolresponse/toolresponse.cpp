#include "adk/internal/messagehistory/toolresponse/toolresponse.h"

#include <memory>

#include "base/strings.h"

namespace adk::internal::messagehistory::toolresponse {

namespace {

// reducerOf is a stateless reducer of fixed names and rule.
class reducerOf final : public ToolResponseReducer {
 public:
  using Rule = std::optional<llm::Message> (*)(const llm::Message&);
  reducerOf(std::vector<std::string> names, Rule rule) : names_(std::move(names)), rule_(rule) {}
  std::vector<std::string> ToolNames() const override { return names_; }
  std::optional<llm::Message> ReduceHistory(const ReduceContext&, const llm::Message& m) const override {
    return rule_(m);
  }

 private:
  std::vector<std::string> names_;
  Rule rule_;
};

llm::Message reduced(const llm::Message& m, std::string text) {
  llm::Message out;
  out.Role = llm::Role::Tool;
  out.Name = m.Name;
  out.ToolCallID = m.ToolCallID;
  out.Content = llm::MakeContent<llm::TextContent>(std::move(text));
  return out;
}

std::string pathAfterMarker(std::string_view text, std::string_view marker, std::string_view terminator) {
  const size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + marker.size());
  for (;;) {
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ':')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\uFF1A")) {
      rest.remove_prefix(std::string_view("\uFF1A").size());
    } else {
      break;
    }
  }
  if (!terminator.empty()) {
    const size_t end = rest.find(terminator);
    if (end == std::string_view::npos) return {};
    rest = rest.substr(0, end);
  } else {
    rest = rest.substr(0, rest.find_first_of("\r\n"));
  }
  return std::string(base::TrimSpace(rest));
}

std::optional<llm::Message> persistedFileRule(const llm::Message& m) {
  const std::string path = ParsePersistedFilePath(m.Content ? m.Content->Text() : std::string());
  if (!path.empty()) return KeepFileWithPath(path, m);
  return reduced(m, std::string(ClearedText));
}

std::optional<llm::Message> clearedRule(const llm::Message& m) { return reduced(m, std::string(ClearedText)); }

std::optional<llm::Message> unchangedRule(const llm::Message& m) { return m; }

std::optional<llm::Message> captionRule(const llm::Message& m) {
  if (!m.Content) return m;
  std::string caption = m.Content->Text();
  return reduced(m, caption.empty() ? std::string(ClearedText) : std::move(caption));
}

std::optional<llm::Message> successRule(const llm::Message& m) { return reduced(m, "success"); }

}  // namespace

std::string ParsePersistedFilePath(std::string_view text) {
  if (text.empty()) return {};
  std::string path = pathAfterMarker(text, "字节）已保存至", "。");
  if (path.empty()) path = pathAfterMarker(text, "完整输出已保存到文件", "");
  return path;
}

llm::Message KeepFileWithPath(std::string_view path, const llm::Message& m) {
  std::string quoted;
  for (char c : path) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  std::string text = std::string(ClearedText) + "\n\n";
  text += "<system_reminder>\n- 完整输出已保存到文件: " + std::string(path) + "\n";
  text += "- 如需查看完整内容，请使用 file(action=\"read\", path=\"" + quoted + "\") 工具读取该文件。\n";
  text += "</system_reminder>";
  return reduced(m, std::move(text));
}

const ToolResponseReducer& BashReducer() {
  static const reducerOf r({"bash"}, persistedFileRule);
  return r;
}
const ToolResponseReducer& ExecuteJupyterReducer() {
  static const reducerOf r({"python_cell_exec"}, persistedFileRule);
  return r;
}
const ToolResponseReducer& SpeechToTextReducer() {
  static const reducerOf r({"speech_to_text"}, persistedFileRule);
  return r;
}
const ToolResponseReducer& FileToolReducer() {
  static const reducerOf r({"file", "write_file"}, clearedRule);
  return r;
}
const ToolResponseReducer& PipInstallReducer() {
  static const reducerOf r({"pip_install"}, clearedRule);
  return r;
}
const ToolResponseReducer& SearchReducer() {
  static const reducerOf r({"web", "search", "url_fetch", "image_search"}, clearedRule);
  return r;
}
const ToolResponseReducer& GenerateImageReducer() {
  static const reducerOf r({"generate_image"}, captionRule);
  return r;
}
const ToolResponseReducer& TimerTaskReducer() {
  static const reducerOf r({"timer_task"}, unchangedRule);
  return r;
}
const ToolResponseReducer& ViewImageReducer() {
  static const reducerOf r({"view_image"}, unchangedRule);
  return r;
}
const ToolResponseReducer& DefaultReducer() {
  static const reducerOf r({}, successRule);
  return r;
}

}  // namespace adk::internal::messagehistory::toolresponse
