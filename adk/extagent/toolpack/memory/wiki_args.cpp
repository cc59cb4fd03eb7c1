// The memory tool's checks before it touches the store: its signature, the argument check and the
// path rules.
#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/toolpack/memory/wiki_memory.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"

namespace adk::extagent::toolpack::memory {

namespace {

const std::string kArgsUserMsg = "参数格式错误";

common::MemoryToolError invalidPath(std::string_view path, std::string userMsg) {
  return {prompt::wikiMemoryTmpl("wiki_memory_invalid_path", prompt::Value::Map{{"path", path}}),
          std::move(userMsg)};
}

// beginsLonger: path begins with prefix and has more after it.
bool beginsLonger(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix);
}

bool controlPlanePath(std::string_view path) {
  return path == "log/rollout_mark" || path.starts_with("log/rollout_runs/");
}

llm::ObjectProperty stringProperty(std::string description, std::vector<std::string> values = {}) {
  return llm::ObjectProperty{
      .Type = "string", .Description = std::move(description), .Enum = std::move(values)};
}

}  // namespace

const std::vector<std::string>& DefaultAllowedPrefixes() {
  static const std::vector<std::string> prefixes = {"wiki/entities/", "wiki/projects/", "wiki/concepts/",
                                                    "wiki/lessons/",  "wiki/profile/",  "raw/",
                                                    "rollout/"};
  return prefixes;
}

int64_t WikiMemoryTool::coreLimit() const {
  return common::ResolveCoreMemoryCharLimit(State ? State->CoreMemoryCharLimit : CoreMemoryCharLimit);
}

bool WikiMemoryTool::restricted() const {
  return !AllowedPaths.empty() || !AllowedPathPrefixes.empty() || !ReadOnlyPathPrefixes.empty();
}

llm::Function WikiMemoryTool::Signature() const {
  const int64_t limit = coreLimit();
  llm::Function f;
  f.Name = "memory";
  auto props = std::make_shared<llm::PropertyMap>();
  if (CoreOnly) {
    f.Description =
        base::Sprintf("读取和维护核心记忆：仅保存每轮都适用的简短稳定规则，正文上限 %d 字符。", limit);
    props->Set("action",
               stringProperty("add 创建核心记忆；read 读取；patch 替换正文中的 old_content；remove 删除。",
                              {"add", "read", "patch", "remove"}));
    props->Set("brief", stringProperty("本次操作的简短说明。"));
    props->Set("path", stringProperty("核心记忆的固定路径。", {std::string(CoreMemoryPath)}));
    props->Set("new_content", stringProperty(base::Sprintf(
                                  "add 必须提供含 YAML frontmatter 的完整页面，例如：\n---\ntitle: 核心记忆\n"
                                  "summary: 每轮适用的稳定偏好与规则\n---\n正文\n。patch 提供替换文本。"
                                  "正文（不含 frontmatter）上限 %d 字符。",
                                  limit)));
    props->Set("old_content", stringProperty("patch 时需要替换的原文，必须唯一匹配。"));
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"action", "brief", "path"};
    return f;
  }
  f.Description = prompt::WikiMemoryToolDesc(limit);
  props->Set("action", stringProperty(prompt::wikiMemoryTmpl("wiki_memory_action_arg"),
                                      {"add", "read", "patch", "remove", "search"}));
  props->Set("brief", stringProperty(prompt::wikiMemoryTmpl("wiki_memory_brief_arg")));
  props->Set("path", stringProperty(prompt::wikiMemoryTmpl("wiki_memory_path_arg")));
  props->Set("new_content", stringProperty(prompt::wikiMemoryTmpl("wiki_memory_new_content_arg")));
  props->Set("old_content", stringProperty(prompt::wikiMemoryTmpl("wiki_memory_old_text_arg")));
  props->Set("query", stringProperty(prompt::wikiMemoryTmpl("wiki_memory_query_arg")));
  f.Parameters.Properties = props;
  f.Parameters.Required = std::vector<std::string>{"action", "brief"};
  return f;
}

std::expected<wikiMemoryArgs, common::MemoryToolError> WikiMemoryTool::parseArgs(
    const agents::ToolArguments& args) const {
  auto raw = args.MarshalJSON();
  if (!raw) return std::unexpected(common::MemoryToolError(raw.error().Text(), kArgsUserMsg));
  auto doc = base::json::Parse(*raw);
  if (!doc) return std::unexpected(common::MemoryToolError(doc.error().Text(), kArgsUserMsg));
  // Clear, the model-facing name wins over the older one it stands for.
  if (!RejectConflictingAliases && doc->is_object()) {
    if (base::json::FindMember(*doc, "new_content")) doc->erase("content");
    if (base::json::FindMember(*doc, "old_content")) doc->erase("old_text");
  }
  auto normalized = common::NormalizeWikiMemoryArgs(*doc);
  if (!normalized) return std::unexpected(common::MemoryToolError(normalized.error().Text(), kArgsUserMsg));
  auto decoded = base::record::Decode<wikiMemoryArgs>(base::json::Marshal(*normalized));
  if (!decoded)
    return std::unexpected(
        common::MemoryToolError(prompt::wikiMemoryTmpl("wiki_memory_parse_args_failed"), kArgsUserMsg));
  wikiMemoryArgs a = std::move(*decoded);
  if (a.Action.empty())
    return std::unexpected(
        common::MemoryToolError(prompt::wikiMemoryTmpl("wiki_memory_missing_action"), "缺少操作类型"));
  if (CoreOnly) {
    if (a.Action != "add" && a.Action != "read" && a.Action != "patch" && a.Action != "remove")
      return std::unexpected(
          common::MemoryToolError("核心记忆仅支持 add/read/patch/remove。", "不支持的操作"));
    if (a.Path != CoreMemoryPath)
      return std::unexpected(
          common::MemoryToolError("核心记忆路径必须为 core/核心记忆。", "路径不在当前任务范围内"));
  }
  if (!a.Path.empty()) {
    if (auto refused = validatePathForAction(a.Action, a.Path)) return std::unexpected(std::move(*refused));
  }
  return a;
}

base::Result<wikiMemoryArgs> WikiMemoryTool::ParseArgs(const agents::ToolArguments& args) const {
  auto got = parseArgs(args);
  if (!got)
    return std::unexpected(base::Error(std::make_shared<common::MemoryToolError>(std::move(got.error()))));
  return std::move(*got);
}

std::optional<common::MemoryToolError> WikiMemoryTool::validatePathForAction(std::string_view action,
                                                                             std::string_view path) const {
  if (path.contains("..") || path.starts_with('/') || path.starts_with('.'))
    return invalidPath(path, "路径不合法");
  if (path.size() >= 3 && path.ends_with(".md"))
    return common::MemoryToolError(
        prompt::wikiMemoryTmpl("wiki_memory_invalid_path_suffix", prompt::Value::Map{{"path", path}}),
        "路径不合法");
  if (controlPlanePath(path)) return invalidPath(path, "路径属于记忆编排控制面");
  if (restricted()) {
    for (const auto& p : AllowedPaths)
      if (path == p) return std::nullopt;
    for (const auto& p : AllowedPathPrefixes)
      if (beginsLonger(path, p)) return std::nullopt;
    if (action == "read")
      for (const auto& p : ReadOnlyPathPrefixes)
        if (beginsLonger(path, p)) return std::nullopt;
    return invalidPath(path, "路径不在当前任务范围内");
  }
  if (path.starts_with("core/")) return std::nullopt;
  // A fresh list each time: the defaults are never changed.
  std::vector<std::string> prefixes = DefaultAllowedPrefixes();
  prefixes.insert(prefixes.end(), ExtraAllowedPrefixes.begin(), ExtraAllowedPrefixes.end());
  for (const auto& p : prefixes) {
    if (!path.starts_with(p)) continue;
    if (path.size() == p.size()) return invalidPath(path, "路径不合法");
    return std::nullopt;
  }
  return common::MemoryToolError(prompt::WikiMemoryInvalidPathPrefixResp(path, prefixes), "路径不合法");
}

}  // namespace adk::extagent::toolpack::memory
