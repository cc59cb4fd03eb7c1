#include "adk/extagent/toolpack/plan/plan_markdown.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <regex>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::plan {

namespace {

// resolvesToOther: a plain scalar with this text would read back as something other than a text
// (a null, a boolean or a number) in a YAML 1.1 or 1.2 reader; such values are written quoted.
bool resolvesToOther(const std::string& s) {
  static const std::set<std::string, std::less<>> words = {
      "~",     "null",  "Null", "NULL",  "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes",
      "YES",   "no",    "No",   "NO",    "on",   "On",   "ON",   "off",   "Off",   "OFF",   "y",   "Y",
      "n",     "N",     ".inf", ".Inf",  ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
      ".NaN",  ".NAN"};
  if (words.contains(s)) return true;
  static const std::regex number(
      R"(^[-+]?(0|[1-9][0-9_]*|0[0-7_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|0b[01_]+)$|^[-+]?([0-9][0-9_]*)?\.?[0-9_]*([eE][-+]?[0-9]+)?$)");
  bool hasDigit = false;
  for (char c : s) hasDigit = hasDigit || (c >= '0' && c <= '9');
  return hasDigit && std::regex_match(s, number);
}

void emitText(YAML::Emitter& out, const std::string& s) {
  if (resolvesToOther(s)) out << YAML::DoubleQuoted;
  out << s;
}

// yamlKind names what a node holds in a decoding error.
std::string_view yamlKind(const YAML::Node& n) {
  return n.IsSequence() ? "a list" : n.IsMap() ? "a mapping" : "a text";
}

base::Error mismatch(std::string_view target, std::string_view want, const YAML::Node& n) {
  return base::New(base::json::MismatchText(target, want, yamlKind(n)));
}

// textOf reads a scalar as text: null is empty; a list or a map is a decoding error.
base::Result<std::string> textOf(const YAML::Node& n, std::string_view field) {
  if (!n || n.IsNull()) return std::string();
  if (!n.IsScalar()) return std::unexpected(mismatch(field, "string", n));
  return n.Scalar();
}

// decodeFrontmatter reads the front matter record; other keys are ignored.
base::Result<CreatePlanArguments> decodeFrontmatter(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("yaml: %s", e.what()));
  }
  CreatePlanArguments out;
  if (!root || root.IsNull()) return out;
  if (!root.IsMap()) return std::unexpected(mismatch("front matter", "a mapping", root));
  try {
    for (const auto& kv : root) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      if (key == "name") {
        auto v = textOf(kv.second, "front matter.name");
        if (!v) return std::unexpected(v.error());
        out.Name = std::move(*v);
      } else if (key == "overview") {
        auto v = textOf(kv.second, "front matter.overview");
        if (!v) return std::unexpected(v.error());
        out.Overview = std::move(*v);
      } else if (key == "todos") {
        const YAML::Node& list = kv.second;
        if (!list || list.IsNull()) continue;
        if (!list.IsSequence()) return std::unexpected(mismatch("front matter.todos", "a list of todos", list));
        for (const auto& item : list) {
          PlanTodo t;
          if (item.IsNull()) {
            out.Todos.push_back(t);
            continue;
          }
          const std::string at = base::Sprintf("front matter.todos[%d]", static_cast<int64_t>(out.Todos.size()));
          if (!item.IsMap()) return std::unexpected(mismatch(at, "a mapping", item));
          for (const auto& f : item) {
            const std::string k = f.first.IsScalar() ? f.first.Scalar() : std::string();
            std::string* dst = k == "id" ? &t.ID : k == "content" ? &t.Content : k == "status" ? &t.Status : nullptr;
            if (!dst) continue;
            auto v = textOf(f.second, at + "." + k);
            if (!v) return std::unexpected(v.error());
            *dst = std::move(*v);
          }
          out.Todos.push_back(std::move(t));
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("yaml: %s", e.what()));
  }
  return out;
}

}  // namespace

bool isValidPlanTodoStatus(std::string_view status) {
  return status == TodoStatusPending || status == TodoStatusInProgress || status == TodoStatusCompleted ||
         status == TodoStatusCancelled;
}

std::pair<std::vector<PlanTodo>, std::string> normalizePlanTodos(const std::vector<PlanTodo>& todos,
                                                                 const std::vector<PlanTodo>& previous) {
  std::map<std::string, std::string, std::less<>> prevStatus;
  for (const auto& p : previous) prevStatus[p.ID] = p.Status;
  std::set<std::string, std::less<>> seen;
  std::vector<PlanTodo> out;
  out.reserve(todos.size());
  for (size_t i = 0; i < todos.size(); ++i) {
    PlanTodo t{.ID = std::string(base::TrimSpace(todos[i].ID)),
               .Content = std::string(base::TrimSpace(todos[i].Content)),
               .Status = std::string(base::TrimSpace(todos[i].Status))};
    if (t.ID.empty()) return {{}, base::Sprintf("todos[%d].id 不能为空", int64_t(i))};
    if (t.Content.empty()) return {{}, base::Sprintf("todos[%d].content 不能为空", int64_t(i))};
    if (!seen.insert(t.ID).second) return {{}, base::Sprintf("todo id %q 重复", t.ID)};
    if (t.Status.empty()) {
      auto it = prevStatus.find(t.ID);
      t.Status = it != prevStatus.end() && !it->second.empty() ? it->second : std::string(TodoStatusPending);
    }
    if (!isValidPlanTodoStatus(t.Status)) return {{}, base::Sprintf("todo %q 的 status %q 非法", t.ID, t.Status)};
    out.push_back(std::move(t));
  }
  return {std::move(out), ""};
}

namespace internal {

base::Result<std::string> buildPlanMarkdown(std::string_view name, std::string_view overview, std::string_view body,
                                            const std::vector<PlanTodo>& todos) {
  std::string planName(base::TrimSpace(name));
  if (planName.empty()) planName = "plan";
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetOutputCharset(YAML::EmitNonAscii);
  out << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value;
  emitText(out, planName);
  out << YAML::Key << "overview" << YAML::Value;
  emitText(out, std::string(overview));
  if (!todos.empty()) {
    out << YAML::Key << "todos" << YAML::Value << YAML::BeginSeq;
    for (const auto& t : todos) {
      out << YAML::BeginMap;
      out << YAML::Key << "id" << YAML::Value;
      emitText(out, t.ID);
      out << YAML::Key << "content" << YAML::Value;
      emitText(out, t.Content);
      out << YAML::Key << "status" << YAML::Value;
      emitText(out, t.Status);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  if (!out.good()) return std::unexpected(base::Errorf("serialize plan frontmatter: %s", out.GetLastError()));
  std::string yaml = out.c_str();
  std::string doc = "---\n";
  doc += yaml;
  if (yaml.empty() || yaml.back() != '\n') doc += '\n';
  doc += "---\n\n";
  doc += base::TrimSpace(body);
  doc += '\n';
  return doc;
}

base::Result<SplitPlan> splitPlanFrontmatter(std::string_view text) {
  const std::string normalized = base::ReplaceAll(text, "\r\n", "\n");
  std::string_view s = normalized;
  if (!s.starts_with("---\n")) return std::unexpected(base::New("plan file must start with YAML frontmatter"));
  const std::string_view rest = s.substr(4);
  constexpr std::string_view closing = "\n---\n";
  const size_t end = rest.find(closing);
  if (end == std::string_view::npos) return std::unexpected(base::New("plan frontmatter is not closed"));
  return SplitPlan{.Frontmatter = std::string(rest.substr(0, end)),
                   .Body = std::string(base::TrimSpace(rest.substr(end + 5)))};
}

}  // namespace internal

base::Result<CreatePlanArguments> parsePlanMarkdown(std::string_view text) {
  auto split = internal::splitPlanFrontmatter(text);
  if (!split) return std::unexpected(split.error());
  auto fm = decodeFrontmatter(split->Frontmatter);
  if (!fm) return std::unexpected(base::Errorf("parse plan frontmatter: %w", fm.error()));
  auto [todos, problem] = normalizePlanTodos(fm->Todos, {});
  if (!problem.empty()) return std::unexpected(base::Errorf("invalid plan frontmatter: %s", problem));
  for (const auto& t : fm->Todos) {
    if (!t.Status.empty() && !isValidPlanTodoStatus(t.Status))
      return std::unexpected(base::Errorf("todo %q has invalid status %q", t.ID, t.Status));
  }
  std::string name(base::TrimSpace(fm->Name));
  if (name.empty()) return std::unexpected(base::New("plan frontmatter name is required"));
  CreatePlanArguments out;
  out.Name = std::move(name);
  out.Overview = std::string(base::TrimSpace(fm->Overview));
  out.Plan = std::move(split->Body);
  out.Todos = std::move(todos);
  return out;
}

base::Result<std::vector<PlanTodo>> TodosFromPlanMarkdown(std::string_view text) {
  auto doc = parsePlanMarkdown(text);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->Todos);
}

}  // namespace adk::extagent::toolpack::plan
