#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/structured_input.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::prompt {

namespace internal {
const base::embed::Tree& EmbeddedTemplates();
}

namespace {

const std::vector<std::string>& standardIncludes() {
  static const std::vector<std::string> list{
      "local/agent_sections.tmpl", "local/bootstrap.tmpl",           "local/memory.tmpl",
      "local/skills.tmpl",         "local/skills_main_v2.tmpl",      "local/connectors_main_v2.tmpl",
      "local/model_specific.tmpl"};
  return list;
}

const std::vector<std::string>& wikiIncludes() {
  static const std::vector<std::string> list{
      "local/agent_sections.tmpl", "local/bootstrap.tmpl",      "local/wiki_memory.tmpl",
      "local/wiki_memory_main_v2.tmpl", "local/skills.tmpl",    "local/skills_main_v2.tmpl",
      "local/connectors_main_v2.tmpl",  "local/model_specific.tmpl"};
  return list;
}

// The variants in this order: main, expert, persona, project, project expert; then the same wiki.
enum variantIndex : size_t { mainVariant, expertVariant, personaVariant, projectVariant, projectExpertVariant };

const std::vector<kitprompt::TemplateOption>& variantOptions() {
  static const std::vector<kitprompt::TemplateOption> options{kitprompt::WithFuncs({
      {"isWindows",
       [](std::span<const kitprompt::Value> args) -> base::Result<kitprompt::Value> {
         const std::string* s = args.size() == 1 ? args[0].String() : nullptr;
         if (!s) return std::unexpected(base::New("isWindows: want one text"));
         return kitprompt::Value(base::ToLower(*s).starts_with("windows"));
       }},
      {"trimSpace",
       [](std::span<const kitprompt::Value> args) -> base::Result<kitprompt::Value> {
         if (args.size() != 1) return std::unexpected(base::New("trimSpace: want one text"));
         const std::string* s = args[0].String();
         return kitprompt::Value(s ? std::string(base::TrimSpace(*s)) : std::string());
       }},
  })};
  return options;
}

const std::vector<kitprompt::Template>& parsedVariants() {
  static const std::vector<kitprompt::Template> parsed = [] {
    std::vector<kitprompt::Template> out;
    for (const auto& v : LocalAgentsVariants())
      out.push_back(Templates().NewTemplateWithIncludes(v.Main, v.Includes, variantOptions()));
    return out;
  }();
  return parsed;
}

bool isTrue(const kitprompt::Value::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->second.Bool() && *it->second.Bool();
}

bool notBlankText(const kitprompt::Value::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->second.String() && !base::TrimSpace(*it->second.String()).empty();
}

size_t variantOf(const kitprompt::Value::Map& data) {
  const bool expert = isTrue(data, "ExpertMode") && notBlankText(data, "ExpertInstruction");
  if (isTrue(data, "ProjectMode")) return expert ? projectExpertVariant : projectVariant;
  if (expert) return expertVariant;
  if (notBlankText(data, "PersonaInstruction") || isTrue(data, "GroupChat")) return personaVariant;
  return mainVariant;
}

// sameValue: the same kind and the same content, lists and maps member by member.
bool sameValue(const kitprompt::Value& a, const kitprompt::Value& b);

bool sameMap(const kitprompt::Value::Map& a, const kitprompt::Value::Map& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !sameValue(i->second, j->second)) return false;
  return true;
}

bool sameValue(const kitprompt::Value& a, const kitprompt::Value& b) {
  using K = kitprompt::Value::Kind;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Nil: return true;
    case K::Bool: return *a.Bool() == *b.Bool();
    case K::Int: return *a.Int() == *b.Int();
    case K::String: return *a.String() == *b.String();
    case K::List: {
      const auto &x = *a.AsList(), &y = *b.AsList();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case K::Map: return a.AsMap() == b.AsMap() || sameMap(*a.AsMap(), *b.AsMap());
  }
  return false;
}

// keptPrompts are the last prompts rendered, most recent first: the variants' templates and
// their functions answer from the data alone, so the same data gives the same text. A few are
// kept, for the sessions that run beside each other.
struct keptPrompt {
  size_t variant;
  kitprompt::Value::Map data;
  std::string text;
};
constexpr size_t maxKeptPrompts = 8;

// cutDescription keeps the first MaxPromptDescription code points and marks the cut.
std::string cutDescription(const std::string& d) {
  size_t points = 0, at = 0;
  while (at < d.size() && points < MaxPromptDescription) {
    const auto c = static_cast<unsigned char>(d[at]);
    at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++points;
  }
  if (at >= d.size()) return d;
  return d.substr(0, at) + "...";
}

}  // namespace

const kitprompt::TemplateGenerator& Templates() {
  static const kitprompt::TemplateGenerator g{
      .Files = kitprompt::LayerTemplates(kitprompt::EmbeddedFS(internal::EmbeddedTemplates()),
                                         kitprompt::DefaultTemplates()),
      .Root = "templates"};
  return g;
}

const std::vector<LocalAgentsVariant>& LocalAgentsVariants() {
  static const std::vector<LocalAgentsVariant> variants = [] {
    const std::vector<std::string> personaStandard{"local/agent_sections.tmpl", "local/bootstrap.tmpl",
                                                   "local/memory.tmpl",         "local/skills.tmpl",
                                                   "local/connectors.tmpl",     "local/model_specific.tmpl"};
    const std::vector<std::string> personaWiki{"local/agent_sections.tmpl", "local/bootstrap.tmpl",
                                               "local/wiki_memory.tmpl",    "local/skills.tmpl",
                                               "local/connectors.tmpl",     "local/model_specific.tmpl"};
    return std::vector<LocalAgentsVariant>{
        {"main", "local/agents_main_v2.tmpl", standardIncludes()},
        {"expert", "local/agents_expert.tmpl", standardIncludes()},
        {"persona", "local/agents_persona.tmpl", personaStandard},
        {"project", "local/agents_project.tmpl", standardIncludes()},
        {"project expert", "local/agents_project_expert.tmpl", standardIncludes()},
        {"wiki main", "local/agents_main_v2.tmpl", wikiIncludes()},
        {"wiki expert", "local/agents_expert.tmpl", wikiIncludes()},
        {"wiki persona", "local/agents_persona.tmpl", personaWiki},
        {"wiki project", "local/agents_project.tmpl", wikiIncludes()},
        {"wiki project expert", "local/agents_project_expert.tmpl", wikiIncludes()},
    };
  }();
  return variants;
}

const LocalAgentsVariant& ResolveLocalAgentsVariant(const kitprompt::Value::Map& data, bool wiki) {
  return LocalAgentsVariants()[variantOf(data) + (wiki ? 5 : 0)];
}

const kitprompt::Template& ResolveLocalAgentsTemplate(const kitprompt::Value::Map& data, bool wiki) {
  return parsedVariants()[variantOf(data) + (wiki ? 5 : 0)];
}

std::string RenderLocalAgentsPrompt(const kitprompt::Value::Map& data) { return RenderLocalAgentsPromptWith(data, false); }

std::string RenderLocalAgentsPromptWith(const kitprompt::Value::Map& data, bool wiki) {
  const size_t variant = variantOf(data) + (wiki ? 5 : 0);
  static std::mutex mu;
  static std::deque<keptPrompt> kept;
  {
    std::lock_guard g(mu);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->variant != variant || !sameMap(it->data, data)) continue;
      std::string text = it->text;
      if (it != kept.begin()) {
        keptPrompt moved = std::move(*it);
        kept.erase(it);
        kept.push_front(std::move(moved));
      }
      return text;
    }
  }
  std::string text = parsedVariants()[variant].Render(kitprompt::Value(data));
  std::lock_guard g(mu);
  kept.push_front({variant, data, text});
  if (kept.size() > maxKeptPrompts) kept.pop_back();
  return text;
}

base::Error ParseLocalAgentsTemplates() {
  for (const auto& v : LocalAgentsVariants()) {
    if (auto got = Templates().ParseTemplateWithIncludes(v.Main, v.Includes, variantOptions()); !got)
      return base::Errorf("%s system prompt: %w", v.Name, got.error());
  }
  return {};
}

void MustParseLocalAgentsTemplates() { (void)parsedVariants(); }

TruncatedList<common::Skill> TruncateSkills(const std::vector<common::Skill>& skills) {
  TruncatedList<common::Skill> out{.Kept = {}, .Truncated = false, .Total = int64_t(skills.size())};
  std::vector<common::Skill> others;
  for (const auto& s : skills) (s.IsExpert ? out.Kept : others).push_back(s);
  others = common::SortSkillsOfficialFirst(others);
  if (others.size() > MaxPromptSkills) others.resize(MaxPromptSkills);
  out.Kept.insert(out.Kept.end(), others.begin(), others.end());
  for (auto& s : out.Kept) s.Description = cutDescription(s.Description);
  out.Truncated = out.Kept.size() < skills.size();
  return out;
}

TruncatedList<common::ConnectorInfo> TruncateConnectors(std::vector<common::ConnectorInfo>& connectors) {
  std::stable_partition(connectors.begin(), connectors.end(),
                        [](const common::ConnectorInfo& c) { return c.Type == "official"; });
  TruncatedList<common::ConnectorInfo> out{.Kept = {}, .Truncated = connectors.size() > MaxPromptConnectors,
                                       .Total = int64_t(connectors.size())};
  const size_t n = std::min(connectors.size(), MaxPromptConnectors);
  out.Kept.assign(connectors.begin(), connectors.begin() + long(n));
  for (auto& c : out.Kept) c.Description = cutDescription(c.Description);
  return out;
}

std::string FormatUserInputFrom(const std::vector<extagent::common::CloudDocMeta>& docs, bool includeReminder,
                                bool isIM, bool deliverFilesAsCloudDoc,
                                const std::vector<extagent::common::ZuvaDuruRef>& echoRefs,
                                const extagent::common::UserInput& in) {
  return kitprompt::RenderStructuredInput(in, docs,
                                          {.IncludeAnsweredQuestionsWithText = false,
                                           .IncludeReminder = includeReminder,
                                           .IsIM = isIM,
                                           .DeliverFilesAsCloudDoc = deliverFilesAsCloudDoc,
                                           .ExtractedPptxTemplate = true,
                                           .ZuvaDuruRefs = echoRefs});
}

std::string AwaitTimeoutResp(int64_t taskID, int64_t timeoutSeconds, std::string_view output, int64_t awaitCount) {
  return kitprompt::AwaitTimeoutRespWithThreshold(
      {.TaskID = taskID, .Timeout = timeoutSeconds, .Output = std::string(output), .AwaitCount = awaitCount}, 5);
}

const std::vector<kitprompt::DirTreeCategory>& WikiDirCategories() {
  static const std::vector<kitprompt::DirTreeCategory> categories{{"log/", "log", "萃取运行日志（去重指纹等）"}};
  return categories;
}

}  // namespace adk::quillo_harness::agents::quilloperch::prompt
