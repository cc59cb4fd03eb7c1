#include "quillo/core/dw/span_collector.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <regex>
#include <variant>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::dw {

namespace tracing = rer_over::ollmagent::tracing;

namespace {

using internal::cut;

std::string stringAttr(const tracing::Attributes& m, const std::string& key) {
  return tracing::GetString(&m, key);
}

std::vector<std::string> stringsAttr(const tracing::Attributes& m, const std::string& key) {
  return tracing::GetStringSlice(&m, key);
}

int64_t unixMillisOrZero(base::Time t) { return t == base::Time{} ? 0 : base::UnixMilli(t); }

// argsObject reads tool arguments as a JSON object; nothing for anything else.
std::optional<nlohmann::json> argsObject(std::string_view argsJSON) {
  auto doc = base::json::Parse(argsJSON);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// stringMember: the member's text, "" when absent or not a string.
std::string stringMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::json::FindMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string normalizeSlashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\\') c = '/';
  for (size_t pos; (pos = out.find("//")) != std::string::npos;) out.erase(pos, 1);
  return out;
}

std::vector<std::string> boundExtras(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string_view t = base::TrimSpace(e);
    if (t.empty()) continue;
    out.push_back(internal::boundedRequestParam(t, 256));
  }
  return out;
}

std::vector<std::string> extractMemoryAction(std::string_view args) {
  auto obj = argsObject(args);
  if (!obj) return {};
  std::string action(base::TrimSpace(stringMember(*obj, "action")));
  if (action.empty()) return {};
  return {action};
}

std::vector<std::string> extractFileSkill(std::string_view args, const std::vector<std::string>& dirs) {
  auto obj = argsObject(args);
  if (!obj) return {};
  const std::string action = stringMember(*obj, "action"), path = stringMember(*obj, "path");
  if (action != "read" || path.empty() || !internal::isUnderAnySkillsDir(path, dirs)) return {};
  std::string skill = internal::extractSkillFromPath(path);
  if (skill.empty()) return {};
  return {skill};
}

std::vector<std::string> extractSkillsFromCode(const std::string& code, const std::vector<std::string>& dirs) {
  static const std::regex quoted(R"re(["']([^"']*SKILL.md)["'])re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), quoted); it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1].str();
    if (!internal::isUnderAnySkillsDir(path, dirs)) continue;
    std::string skill = internal::extractSkillFromPath(path);
    if (skill.empty() || std::find(out.begin(), out.end(), skill) != out.end()) continue;
    out.push_back(std::move(skill));
  }
  return out;
}

std::vector<std::string> extractPythonCellExecSkills(std::string_view args, const std::vector<std::string>& dirs) {
  auto obj = argsObject(args);
  if (!obj) return {};
  const std::string code = stringMember(*obj, "code"), path = stringMember(*obj, "path");
  if (!code.empty()) return extractSkillsFromCode(code, dirs);
  if (path.empty() || !internal::isUnderAnySkillsDir(path, dirs)) return {};
  std::string skill = internal::extractSkillFromPath(path);
  if (skill.empty()) return {};
  return {skill};
}

}  // namespace

bool Policy::Allow(std::string_view mode, std::string_view kind) const {
  if (kind == tracing::SpanKindToolCall) return ReportTool;
  if (kind == tracing::SpanKindLLMGenerate) return mode == ReportModeDirect ? ReportDirectLLM : ReportProxyLLM;
  return false;
}

namespace internal {

int64_t intAttr(const tracing::Attributes& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  // An integer as it is, a float cut toward zero within the int64 range; any other kind is 0.
  return std::visit(base::Overloaded{[](int64_t v) { return v; },
                                     [](double v) -> int64_t {
                                       if (std::isnan(v)) return 0;
                                       if (v >= 9.2233720368547758e18) return INT64_MAX;
                                       if (v <= -9.2233720368547758e18) return INT64_MIN;
                                       return static_cast<int64_t>(v);
                                     },
                                     [](const auto&) -> int64_t { return 0; }},
                    it->second);
}

double floatAttr(const tracing::Attributes& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  // A float as it is, an integer widened; any other kind is 0.
  return std::visit(base::Overloaded{[](double v) { return v; },
                                     [](int64_t v) { return static_cast<double>(v); },
                                     [](const auto&) { return 0.0; }},
                    it->second);
}

int64_t durationMillis(base::Time start, base::Time end) {
  if (start == base::Time{} || end == base::Time{} || end < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

std::string sanitizeFailure(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  static const std::regex secrets(R"re(https?://[^\s]+|(?:token|secret|password|api[_-]?key)\s*[:=]\s*[^\s,;]+)re",
                                  std::regex::icase);
  const std::string replaced = std::regex_replace(std::string(trimmed), secrets, "[redacted]");
  return cut(base::Join(base::Fields(replaced), " "), 256);
}

std::string summarizeToolExtra(std::string_view name, std::string_view argsJSON) {
  const std::string tool = cut(base::TrimSpace(name), 96);
  if (tool.empty()) return "";
  auto obj = argsObject(argsJSON);
  if (!obj) return tool;
  std::vector<std::string> parts;
  for (std::string_view key : {"action", "skill", "mode", "name", "file_name"}) {
    const std::string raw = stringMember(*obj, key);
    std::string value(base::TrimSpace(raw));
    if (value.empty()) continue;
    if (key == "name" || key == "file_name") value = extensionOf(value);
    value = sanitizeFailure(value);
    if (!value.empty()) parts.push_back(std::string(key) + "=" + value);
  }
  if (parts.empty()) return tool;
  return cut(tool + ":" + base::Join(parts, ","), 512);
}

ToolInvocations boundToolInvocations(const std::vector<std::string>& names, const std::vector<std::string>& args,
                                     const std::vector<std::string>& skillsDirs) {
  ToolInvocations out;
  const bool paired = names.size() == args.size();
  for (size_t i = 0; i < names.size() && out.Names.size() < 16; ++i) {
    const std::string_view name = base::TrimSpace(names[i]);
    if (name.empty()) continue;
    out.Extras.push_back(paired ? extractLocalToolExtras(name, args[i], skillsDirs) : std::vector<std::string>{});
    out.Names.push_back(cut(name, 256));
  }
  return out;
}

std::vector<std::string> extractLocalToolExtras(std::string_view tool, std::string_view argsJSON,
                                                const std::vector<std::string>& skillsDirs) {
  if (tool == "memory") return boundExtras(extractMemoryAction(argsJSON));
  if (tool == "file") return boundExtras(extractFileSkill(argsJSON, skillsDirs));
  if (tool == "python_cell_exec") return boundExtras(extractPythonCellExecSkills(argsJSON, skillsDirs));
  return {};
}

std::string extractSkillFromPath(std::string_view path) {
  if (!path.ends_with("SKILL.md")) return "";
  std::string slashed(path);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const std::string parent = base::fs::Dir(slashed);
  const size_t slash = parent.rfind('/');
  std::string last = slash == std::string::npos ? parent : parent.substr(slash + 1);
  if (last.empty() && parent == "/") last = "/";
  if (last.empty() || last == "." || last == "/") return "";
  return last;
}

bool isUnderSkillsDir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  const std::string p = normalizeSlashes(path);
  std::string d = normalizeSlashes(dir);
  if (!d.ends_with('/')) d += '/';
  return p.starts_with(d);
}

bool isUnderAnySkillsDir(std::string_view path, const std::vector<std::string>& dirs) {
  bool any = false;
  for (const auto& d : dirs) {
    std::string_view t = base::TrimSpace(d);
    if (t.empty()) continue;
    any = true;
    if (isUnderSkillsDir(path, t)) return true;
  }
  return !any;
}

base::Result<SpanDTO> spanDTO(const tracing::SpanData& span) {
  if (span.SpanContext.TraceID.empty() || span.SpanContext.SpanID.empty() || span.Kind.empty())
    return std::unexpected(base::New("invalid DW span"));
  const tracing::Attributes& a = span.Attributes;
  SpanDTO d;
  d.TraceID = cut(span.SpanContext.TraceID, 256);
  d.SpanID = cut(span.SpanContext.SpanID, 256);
  d.ParentSpanID = cut(span.Parent.SpanID, 256);
  d.Kind = cut(span.Kind, 64);
  d.Name = cut(span.Name, 256);
  d.StartTimeMS = unixMillisOrZero(span.StartTime);
  d.EndTimeMS = unixMillisOrZero(span.EndTime);
  d.Status = "ok";
  d.Scene = cut(stringAttr(a, "dw.scene"), 64);
  d.ChannelID = cut(stringAttr(a, "dw.channel_id"), 128);
  if (span.Error) {
    d.Status = "error";
    d.FailReason = sanitizeFailure(rer_over::pkg::diagnosticlog::SafeError(span.Error));
  }
  if (d.EndTimeMS == 0 && d.StartTimeMS != 0) d.EndTimeMS = d.StartTimeMS + durationMillis(span.StartTime, span.EndTime);
  if (span.Kind == tracing::SpanKindToolCall) {
    std::string tool = stringAttr(a, "tool.name");
    if (tool.empty()) tool = span.Name;
    d.ToolName = cut(tool, 256);
    d.ToolNameExtra = summarizeToolExtra(d.ToolName, stringAttr(a, "tool.args"));
    return d;
  }
  if (span.Kind == tracing::SpanKindLLMGenerate) {
    d.Model = cut(stringAttr(a, "llm.model"), 256);
    d.OriginalModel = cut(stringAttr(a, "llm.original_model"), 256);
    d.ModelProvider = cut(stringAttr(a, "llm.provider"), 256);
    d.APIProvider = cut(stringAttr(a, "llm.api_provider"), 256);
    d.InputTokens = intAttr(a, "llm.input_tokens");
    d.OutputTokens = intAttr(a, "llm.output_tokens");
    d.TotalTokens = intAttr(a, "llm.total_tokens");
    d.CachedTokens = intAttr(a, "llm.cached_tokens");
    d.CreateCacheTokens = intAttr(a, "llm.create_cache_tokens");
    d.TTFTMS = static_cast<int64_t>(floatAttr(a, "llm.ttft_seconds") * 1000);
    d.FinishReason = cut(stringAttr(a, "llm.finish_reason"), 64);
    auto tools = boundToolInvocations(stringsAttr(a, "llm.tool_names"), stringsAttr(a, "llm.tool_args"),
                                      stringsAttr(a, "dw.skills_dirs"));
    d.ToolNames = std::move(tools.Names);
    d.ToolExtras = std::move(tools.Extras);
    return d;
  }
  return std::unexpected(base::Errorf("unsupported DW span kind %q", span.Kind));
}

}  // namespace internal

base::Error SpanCollector::Collect(const base::Context& ctx, const tracing::SpanData& span) {
  const RunDWAccumulatorPtr acc = AccumulatorFromContext(ctx);
  if (!acc) return {};
  const std::string mode =
      base::TrimSpace(stringAttr(span.Attributes, "dw.report_mode")) == ReportModeDirect ? "direct" : "proxy";
  if (!policy_.Allow(mode, span.Kind)) return {};
  auto dto = internal::spanDTO(span);
  if (!dto) {
    rer_over::pkg::logs::WithContext(ctx)
        ->WithError(dto.error())
        ->WithFields({"kind", span.Kind, "span_id", rer_over::pkg::diagnosticlog::truncate(span.SpanContext.SpanID, 128)})
        ->Warn("skip DW span with unsupported kind");
    return {};
  }
  (void)acc->Append(*dto);
  return {};
}

}  // namespace quillo::core::dw
