// The answer envelope of the connector tools, its YAML form for the user, and the host view.
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/toolpack/connectors/connectors.h"
#include "adk/extagent/hostops/exec_context.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::connectors {

namespace {

using json = nlohmann::json;

// envelope is the answer's two members: isError, and content as it came.
struct envelope {
  std::optional<bool> IsError;
  std::string Content;  // empty when absent
  static constexpr std::string_view kRecordName = "connectorEnvelope";
  static constexpr std::string_view kRecordPackage = "connectors";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("isError", s.IsError);
    v("content", s.Content, base::record::Raw);
  }
};

// needsQuotes: a text that YAML would read as something else (a number, a boolean, null) or not
// at all.
bool needsQuotes(const std::string& s) {
  static const re2::RE2 other(
      R"((?i)(|~|null|true|false|yes|no|on|off|y|n|[-+]?(\.inf|\.nan|inf|nan)|[-+]?[0-9][0-9_]*(\.[0-9_]*)?([eE][-+]?[0-9]+)?|[-+]?\.[0-9]+([eE][-+]?[0-9]+)?|0[xo][0-9a-f_]+))");
  return re2::RE2::FullMatch(s, other) || s.front() == ' ' || s.back() == ' ';
}

// scalarText is one scalar as yaml-cpp writes it; texts YAML would read as something else are
// quoted.
std::string scalarText(const json& v) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetOutputCharset(YAML::EmitNonAscii);
  if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || needsQuotes(s)) out << YAML::DoubleQuoted;
    out << s;
  } else {
    out << base::json::Marshal(v);  // numbers and booleans as JSON writes them
  }
  return out.c_str();
}

bool isBlock(const json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// flowText is a value that takes no block of its own: a scalar, or an empty mapping or list.
std::string flowText(const json& v) {
  if (v.is_object()) return "{}";
  if (v.is_array()) return "[]";
  return scalarText(v);
}

// emitBlock writes a non-empty mapping or list in block form, every line indented by indent; a
// nested block is four columns further in, and a list item's block starts on the item's line.
void emitBlock(std::string& out, const json& v, size_t indent) {
  const std::string pad(indent, ' ');
  auto value = [&](const json& item) {
    if (!isBlock(item)) {
      out += " " + flowText(item) + "\n";
      return;
    }
    out += "\n";
    emitBlock(out, item, indent + 4);
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {  // the document keeps its keys sorted
      out += pad + scalarText(json(it.key())) + ":";
      value(it.value());
    }
    return;
  }
  for (const auto& item : v) {
    if (!isBlock(item)) {
      out += pad + "-";
      value(item);
      continue;
    }
    const size_t at = out.size();
    emitBlock(out, item, indent + 4);
    out.replace(at, indent + 4, pad + "-   ");
  }
}

}  // namespace

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

namespace internal {

std::string rawMessageToString(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty() || raw == "null") return "";
  if (raw.front() == '"') {
    if (auto s = base::json::Unquote(raw)) return std::move(*s);
  }
  return std::string(raw);
}

SandboxEnvelope parseSandboxEnvelope(const common::OpValue& raw) {
  std::string text;
  if (const json* doc = raw.Doc(); doc && doc->is_string()) {
    text = doc->get<std::string>();
  } else {
    text = base::json::Marshal(raw.ToJSON());
  }
  auto env = base::record::Decode<envelope>(text);
  if (!env) {
    return {.Failed = true,
            .Detail = base::Sprintf("failed to parse connector response: %v", env.error()),
            .Content = std::move(text)};
  }
  if (!env->IsError || env->Content.empty()) {
    return {.Failed = true,
            .Detail = "invalid connector response envelope: isError and content are required",
            .Content = std::move(text)};
  }
  std::string content = rawMessageToString(env->Content);
  if (*env->IsError) return {.Failed = true, .Detail = content, .Content = content};
  const bool isJSON = !content.empty() && !base::json::Valid(content);
  return {.Content = std::move(content), .ContentIsJSON = isJSON};
}

std::optional<std::string> innerFailure(std::string_view content) {
  auto env = base::record::Decode<envelope>(content);
  if (!env || !env->IsError || !*env->IsError || env->Content.empty()) return std::nullopt;
  return rawMessageToString(env->Content);
}

std::string failedStepLine(std::string_view tool, common::OperationStep step) {
  std::string_view what = "future result failed";
  if (step == common::OperationStep::Create) what = "create operation failed";
  if (step == common::OperationStep::Start) what = "operation start failed";
  if (step == common::OperationStep::End) what = "operation end failed";
  return std::string(tool) + ": " + std::string(what) + ": %v";
}

std::string formatResultAsYAML(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return std::string(text);
  try {
    std::string out;
    if (isBlock(*doc)) {
      emitBlock(out, *doc, 0);
    } else {
      out = flowText(*doc);
    }
    return "---\n" + std::string(base::TrimSpace(out));
  } catch (const YAML::Exception&) {
    return std::string(text);
  }
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::connectors
