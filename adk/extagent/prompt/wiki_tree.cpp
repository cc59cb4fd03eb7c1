#include "adk/extagent/prompt/wiki_tree.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

#include "adk/extagent/common/shared_state.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::prompt {

namespace {

// The built-in categories of the "wiki/" folder, in the order the tree shows them.
const std::vector<DirTreeCategory>& wikiCategories() {
  static const std::vector<DirTreeCategory> categories = {
      {"wiki/entities/", "entities", "人物、组织、产品、工具"},
      {"wiki/projects/", "projects", "项目进展、技术方案、关键决策"},
      {"wiki/concepts/", "concepts", "术语、规范、方法论、流程"},
      {"wiki/lessons/", "lessons", "踩坑经验、被纠正后的正确做法"},
      {"wiki/profile/", "profile", "用户个人信息（身份背景、偏好、习惯等）"},
  };
  return categories;
}

using pagesByLabel = std::map<std::string, std::vector<const common::PageMeta*>, std::less<>>;

void writePageName(std::string& out, const common::PageMeta& page) {
  out += internal::wikiPageDisplayName(page.Path);
  if (!page.Summary.empty()) {
    out += "  — ";
    out += page.Summary;
  }
  out += '\n';
}

// writeCategory writes one folder line (after its connector) and its pages, each line starting with
// indent.
void writeCategory(std::string& out, const DirTreeCategory& c, const pagesByLabel& groups,
                   std::string_view indent) {
  out += c.Label;
  out += "/  — ";
  out += c.Desc;
  auto it = groups.find(c.Label);
  if (it == groups.end() || it->second.empty()) {
    out += '\n';
    return;
  }
  std::vector<std::pair<std::string, const common::PageMeta*>> pages;
  for (const auto* p : it->second) pages.emplace_back(internal::wikiPageDisplayName(p->Path), p);
  std::stable_sort(pages.begin(), pages.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  out += base::Sprintf("  [%d pages]\n", int64_t(pages.size()));
  for (size_t i = 0; i < pages.size(); i++) {
    out += indent;
    out += i + 1 == pages.size() ? "└── " : "├── ";
    writePageName(out, *pages[i].second);
  }
}

// writeWikiSubcategories writes the "wiki/" folder's built-in categories.
void writeWikiSubcategories(std::string& out, const pagesByLabel& groups) {
  const auto& categories = wikiCategories();
  for (size_t i = 0; i < categories.size(); i++) {
    bool last = i + 1 == categories.size();
    out += last ? "│   └── " : "│   ├── ";
    writeCategory(out, categories[i], groups, last ? "│       " : "│   │   ");
  }
}

const common::PageMeta* corePage(const std::vector<common::PageMeta>& pages) {
  const common::PageMeta* core = nullptr;
  for (const auto& p : pages)
    if (p.Path == CoreMemoryPagePath) core = &p;  // the last one counts
  return core;
}

std::string normalizeLineEnds(std::string_view text) { return base::ReplaceAll(text, "\r\n", "\n"); }

// parseSources reads the `sources` list of a front matter; a document that is not a mapping, or a
// field that is not a list of texts, is an error.
base::Result<std::vector<std::string>> parseSources(const std::string& frontmatter) {
  try {
    YAML::Node doc = YAML::Load(frontmatter);
    if (!doc.IsDefined() || doc.IsNull()) return std::vector<std::string>{};
    if (!doc.IsMap()) return std::unexpected(base::New("front matter: expected mapping"));
    YAML::Node sources = doc["sources"];
    if (!sources.IsDefined() || sources.IsNull()) return std::vector<std::string>{};
    if (!sources.IsSequence()) return std::unexpected(base::New("front matter: sources is not a list"));
    std::vector<std::string> out;
    for (const auto& item : sources) {
      if (item.IsNull()) {
        out.emplace_back();
      } else if (item.IsScalar()) {
        out.push_back(item.Scalar());
      } else {
        return std::unexpected(base::New("front matter: sources holds a value that is no text"));
      }
    }
    return out;
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("front matter: %s", std::string(e.what())));
  }
}

}  // namespace

namespace internal {

std::string wikiPageDisplayName(std::string_view path) {
  std::string_view p = base::TrimRight(path, "/");
  if (auto at = p.rfind('/'); at != std::string_view::npos) p = p.substr(at + 1);
  return std::string(p);
}

wikiContent splitWikiContent(std::string_view page) {
  std::string text = normalizeLineEnds(page);
  if (text.size() <= 3 || !text.starts_with("---\n")) return {.Body = std::move(text)};
  std::string_view rest = std::string_view(text).substr(4);
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return {.Body = std::move(text)};
  wikiContent c{.HasFrontmatter = true, .Frontmatter = std::string(rest.substr(0, close))};
  std::string_view after = rest.substr(close + 4);
  // The rest of the closing line goes; with no line feed after it, what follows the hyphens stays.
  if (size_t nl = after.find('\n'); nl != std::string_view::npos) after = after.substr(nl + 1);
  c.Body = std::string(base::TrimLeft(after, "\n"));
  return c;
}

std::string extractWikiFrontmatterYAML(std::string_view page) { return splitWikiContent(page).Frontmatter; }

std::vector<std::string> stripSourceAnchors(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources) {
    std::string entry = s.substr(0, std::min(s.rfind('#'), s.size()));
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

base::Result<std::string> replaceYAMLSequenceField(std::string_view yaml, std::string_view key,
                                                   const std::vector<std::string>& values) {
  try {
    YAML::Node doc = YAML::Load(std::string(yaml));
    if (!doc.IsMap()) return std::unexpected(base::New("front matter: expected mapping"));
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& v : values) seq.push_back(v);
    bool replaced = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) {
        seq.SetStyle(it->second.Style());
        // Nodes are references: this makes the mapping's value the new list.
        it->second = seq;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      seq.SetStyle(YAML::EmitterStyle::Flow);
      doc[std::string(key)] = seq;
    }
    YAML::Emitter out;
    out << doc;
    if (!out.good()) return std::unexpected(base::Errorf("front matter: %s", out.GetLastError()));
    return std::string(out.c_str(), out.size());
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Errorf("front matter: %s", std::string(e.what())));
  }
}

}  // namespace internal

std::string BuildWikiDirTreeWithCoreMemoryLimit(const std::vector<common::PageMeta>& pages,
                                                int64_t coreMemoryCharLimit,
                                                const std::vector<DirTreeCategory>& extraCategories) {
  const common::PageMeta* core = corePage(pages);
  pagesByLabel groups;
  for (const auto& p : pages) {
    if (p.Path == CoreMemoryPagePath) continue;
    for (const auto& c : wikiCategories()) {
      if (p.Path.starts_with(c.Prefix)) {
        groups[c.Label].push_back(&p);
        break;
      }
    }
    for (const auto& c : extraCategories)
      if (p.Path.starts_with(c.Prefix)) groups[c.Label].push_back(&p);
  }

  std::string out = base::Sprintf("├── core/  — 核心记忆（单文件，每轮全文注入，≤%d字）  (每轮注入)",
                                  common::ResolveCoreMemoryCharLimit(coreMemoryCharLimit));
  out += core ? "  [已创建]\n" : "  [未创建]\n";
  if (core) {
    out += "│   └── ";
    writePageName(out, *core);
  }
  out += "├── wiki/\n";
  writeWikiSubcategories(out, groups);
  for (size_t i = 0; i < extraCategories.size(); i++) {
    bool last = i + 1 == extraCategories.size();
    out += last ? "└── " : "├── ";
    writeCategory(out, extraCategories[i], groups, last ? "    " : "│   ");
  }
  return out;
}

std::vector<std::string> FilterProfilePaths(const std::vector<common::PageMeta>& pages) {
  if (!HasInjectableCoreMemory(pages)) return {};
  return {std::string(CoreMemoryPagePath)};
}

bool HasInjectableCoreMemory(const std::vector<common::PageMeta>& pages) {
  return corePage(pages) != nullptr;
}

std::string StripWikiFrontmatter(std::string_view page) { return internal::splitWikiContent(page).Body; }

bool WikiHasSources(std::string_view page) {
  auto c = internal::splitWikiContent(page);
  if (!c.HasFrontmatter) return false;
  auto sources = parseSources(c.Frontmatter);
  return sources && !sources->empty();
}

std::string StripWikiSourceAnchors(std::string_view page) {
  auto c = internal::splitWikiContent(page);
  if (!c.HasFrontmatter) return std::string(page);
  auto sources = parseSources(c.Frontmatter);
  if (!sources || sources->empty()) return std::string(page);
  auto stripped = internal::stripSourceAnchors(*sources);
  if (stripped == *sources) return std::string(page);
  auto yaml = internal::replaceYAMLSequenceField(c.Frontmatter, "sources", stripped);
  if (!yaml) return std::string(page);
  std::string out = "---\n";
  out += base::TrimRight(*yaml, "\n");
  out += "\n---\n";
  if (!c.Body.empty()) {
    out += '\n';
    out += c.Body;
  }
  return out;
}

}  // namespace adk::extagent::prompt
