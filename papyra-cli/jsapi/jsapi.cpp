#include "papyra-cli/jsapi/jsapi.h"

#include <map>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "papyra-cli/params/params.h"

namespace papyra_cli::jsapi {

constexpr std::string_view JSONRecordPackage(const void*) { return "main"; }

namespace {

constexpr size_t kMaxSections = 8;
constexpr size_t kPageRunes = 8000;

struct wikiQuery {
  std::string Title;
  std::vector<std::string> Keywords;
  static constexpr std::string_view kRecordName = "wikiQuery";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("keywords", s.Keywords);
  }
};

struct wikiRequest {
  std::string Component;
  std::vector<wikiQuery> Queries;
  static constexpr std::string_view kRecordName = "wikiRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("component", s.Component);
    v("queries", s.Queries);
  }
};

struct registryEntry {
  std::string Path, Title, Component;
  static constexpr std::string_view kRecordName = "wikiRegistryEntry";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("component", s.Component);
  }
};

// registryFile wraps the registry's array, which the record codec reads as a member.
struct registryFile {
  std::vector<registryEntry> Entries;
  static constexpr std::string_view kRecordName = "registry";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("entries", s.Entries);
  }
};

base::Result<std::vector<registryEntry>> decodeRegistry(std::string_view text) {
  if (auto err = base::json::Valid(text)) return std::unexpected(err);
  auto got = base::record::Decode<registryFile>("{\"entries\":" + std::string(text) + "}");
  if (!got) return std::unexpected(got.error());
  return std::move(got->Entries);
}

std::string_view dropBOM(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s; }

bool mentions(std::string_view text, const std::vector<std::string>& lowered) {
  const std::string t = base::ToLower(text);
  for (const auto& k : lowered) {
    if (t.find(k) != std::string::npos) return true;
  }
  return false;
}

struct part {
  std::string title;
  size_t start, end;  // line range of the content
};

// parts splits lines [from, to) at lines beginning with marker.
std::vector<part> parts(const std::vector<std::string>& lines, size_t from, size_t to,
                        std::string_view marker) {
  std::vector<part> out;
  for (size_t i = from; i < to; ++i) {
    if (!lines[i].starts_with(marker)) continue;
    if (!out.empty()) out.back().end = i;
    out.push_back(
        {std::string(base::TrimSpace(std::string_view(lines[i]).substr(marker.size()))), i + 1, to});
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines, const part& p) {
  std::vector<std::string> v(lines.begin() + static_cast<long>(p.start),
                             lines.begin() + static_cast<long>(p.end));
  return base::Join(v, "\n");
}

base::Result<std::vector<registryEntry>> readRegistry(const std::string& dir) {
  auto text = base::fs::ReadFile(base::fs::Join({dir, "registry.json"}));
  if (!text) return std::unexpected(base::Errorf("无法读取 wiki registry: %w", text.error()));
  const std::string_view body = dropBOM(*text);
  if (base::TrimSpace(body).empty()) return std::unexpected(base::New("wiki registry.json 为空"));
  auto got = decodeRegistry(body);
  if (got) return got;
  auto repaired = decodeRegistry(RepairTruncatedJSONArray(body));
  if (repaired) return repaired;
  return std::unexpected(base::Errorf("registry.json 解析失败: %v", got.error()));
}

std::string cutRunes(std::string_view text, size_t n, bool* cut) {
  size_t i = 0, runes = 0;
  while (i < text.size() && runes < n) {
    auto d = base::utf8::DecodeRune(text.substr(i));
    i += d.size ? d.size : 1;
    ++runes;
  }
  *cut = i < text.size();
  return std::string(text.substr(0, i));
}

void printUsage(const sys::System& sys) {
  const std::string& n = sys.S->CLIName;
  sys.Say(base::Sprintf(
      "%s jsapi wiki — 本地 JSAPI wiki 查阅\n\nUsage:\n  %s jsapi wiki --file <params.json|->\n\n参数 JSON:\n"
      "  "
      "{\"component\":\"vcalc|velo|vshow|pdf\",\"queries\":[{\"title\":\"...\",\"keywords\":[\"...\"]}]}\n\n"
      "Wiki 数据目录（按优先级）:\n  --wiki-dir <path>  >  环境变量 PAPYRA_JSAPI_WIKI_DIR  >  "
      "./jsapi/references/wiki\n",
      n, n));
}

}  // namespace

std::string ClassifyWikiSection(std::string_view title, std::string_view content) {
  const std::string t = base::ToLower(title);
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (t.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"踩坑", "错误", "error"})) return "踩坑";
  if (has({"约束", "禁止", "constraint"})) return "约束";
  if (has({"api", "参数"})) return "API";
  if (content.find("```javascript") != std::string_view::npos ||
      content.find("JSON.stringify") != std::string_view::npos)
    return "代码";
  return "指引";
}

std::vector<Section> ExtractWikiSections(std::string_view page, const std::vector<std::string>& keywords) {
  std::vector<std::string> lowered;
  for (const auto& k : keywords) lowered.push_back(base::ToLower(k));
  const auto lines = base::Split(page, "\n");
  std::vector<Section> matched, companions;
  for (const auto& sec : parts(lines, 0, lines.size(), "## ")) {
    if (sec.title == "适用场景") continue;
    const auto subs = parts(lines, sec.start, sec.end, "### ");
    const std::string content = joined(lines, sec);
    if (subs.empty()) {
      companions.push_back(
          {ClassifyWikiSection(sec.title, content), sec.title, std::string(base::TrimSpace(content))});
      continue;
    }
    if (!mentions(sec.title + "\n" + content, lowered)) continue;
    for (const auto& sub : subs) {
      const std::string sc = joined(lines, sub);
      if (!mentions(sub.title + "\n" + sc, lowered)) continue;
      matched.push_back({ClassifyWikiSection(sub.title, sc), sub.title, std::string(base::TrimSpace(sc))});
    }
  }
  if (matched.empty()) return {};
  for (auto& c : companions) matched.push_back(std::move(c));
  if (matched.size() > kMaxSections) matched.resize(kMaxSections);
  return matched;
}

std::string RepairTruncatedJSONArray(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (!t.starts_with('[') || t.find('}') == std::string_view::npos) return std::string(text);
  t = t.substr(0, t.rfind('}') + 1);
  return std::string(t) + "\n]";
}

base::Result<std::string> ResolveWikiFilePath(const std::string& dir, std::string_view path) {
  const std::string p = base::ReplaceAll(path, "\\", "/");
  const std::string cleaned = base::fs::Clean(p);
  auto refuse = [&] { return std::unexpected(base::Errorf("invalid wiki path: %q", path)); };
  if (p.empty() || p.starts_with('/') || cleaned == ".." || cleaned.starts_with("../")) return refuse();
  const std::string root = base::fs::Clean(dir);
  const std::string full = base::fs::Clean(base::fs::Join({root, cleaned}));
  if (full != root && !full.starts_with(root == "/" ? root : root + "/")) return refuse();
  return full;
}

base::Result<std::string> QueryWiki(std::string_view component, const std::vector<Query>& queries,
                                    const std::string& dir) {
  const std::string comp = base::ToLower(base::TrimSpace(component));
  if (comp != "vcalc" && comp != "velo" && comp != "vshow" && comp != "pdf") {
    return std::unexpected(
        base::Errorf("component 必须是 %s，收到: %q", "vcalc / velo / vshow / pdf", component));
  }
  std::vector<Query> kept;
  for (const auto& q : queries) {
    Query c{std::string(base::TrimSpace(q.Title)), {}};
    for (const auto& k : q.Keywords) {
      if (auto t = base::TrimSpace(k); !t.empty()) c.Keywords.emplace_back(t);
    }
    if (!c.Title.empty() && !c.Keywords.empty()) kept.push_back(std::move(c));
  }
  if (kept.empty()) return std::unexpected(base::New("queries 不能为空，每组需要 title + keywords"));
  auto registry = readRegistry(dir);
  if (!registry) return std::unexpected(registry.error());
  std::map<std::string, registryEntry> index;
  for (const auto& e : *registry) {
    if (e.Component == comp) index[base::ToLower(e.Title)] = e;
  }
  std::string out;
  for (const auto& q : kept) {
    auto it = index.find(base::ToLower(q.Title));
    if (it == index.end()) {
      out += base::Sprintf("\n[未找到] 标题 %q 在 %s 组件中不存在，请检查目录\n", q.Title, comp);
      continue;
    }
    const std::string& rel = it->second.Path;
    auto path = ResolveWikiFilePath(dir, rel);
    if (!path) {
      out += base::Sprintf("\n[读取失败] %s: %v\n", rel, path.error());
      continue;
    }
    auto text = base::fs::ReadFile(*path);
    if (!text) {
      out += base::Sprintf("\n[读取失败] %s: %v\n", rel, text.error());
      continue;
    }
    const std::string_view page = dropBOM(*text);
    if (page.empty()) {
      out += base::Sprintf("\n[空文件] %s\n", rel);
      continue;
    }
    auto sections = ExtractWikiSections(page, q.Keywords);
    if (sections.empty()) {
      bool cut = false;
      std::string shown = cutRunes(page, kPageRunes, &cut);
      if (cut) shown += "\n...(内容已截断)";
      out += base::Sprintf("\n[%s]\n%s\n", q.Title, shown);
      continue;
    }
    for (const auto& s : sections) out += base::Sprintf("\n[%s] %s\n%s\n", s.Tag, s.Title, s.Content);
  }
  return out;
}

int Run(sys::System& sys, const std::vector<std::string>& args, const client::Options& o) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    printUsage(sys);
    return 0;
  }
  if (args[0] != "wiki") {
    sys.Say(base::Sprintf("Error: unknown jsapi subcommand %q\n", args[0]));
    printUsage(sys);
    return 2;
  }
  std::string wikiDir;
  std::vector<std::string> rest;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--wiki-dir" && i + 1 < args.size()) {
      wikiDir = args[++i];
    } else {
      rest.push_back(args[i]);
    }
  }
  for (const char* h : {"--help", "-h"}) {
    if (std::find(rest.begin(), rest.end(), h) != rest.end()) {
      printUsage(sys);
      return 0;
    }
  }
  auto raw = params::ResolveParams(sys, o.Args, o.File, rest);
  if (!raw) {
    sys.Say(base::Sprintf("Error: %v\n", raw.error()));
    return 2;
  }
  auto req = base::record::Decode<wikiRequest>(*raw);
  if (!req) {
    sys.Say(base::Sprintf("Error: 参数 JSON 解析失败: %v\n", req.error()));
    return 2;
  }
  std::string dir(base::TrimSpace(wikiDir));
  if (dir.empty()) dir = std::string(base::TrimSpace(sys.Env->Get("PAPYRA_JSAPI_WIKI_DIR")));
  if (dir.empty()) dir = "jsapi/references/wiki";
  std::vector<Query> queries;
  for (const auto& q : req->Queries) queries.push_back({q.Title, q.Keywords});
  auto answer = QueryWiki(req->Component, queries, dir);
  if (!answer) {
    sys.Say(base::Sprintf("Error: %v\n", answer.error()));
    return 1;
  }
  sys.Print(*answer);
  return 0;
}

}  // namespace papyra_cli::jsapi
