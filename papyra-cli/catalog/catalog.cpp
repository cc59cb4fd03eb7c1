#include "papyra-cli/catalog/catalog.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace papyra_cli::catalog {

namespace internal {
const base::embed::Tree& EmbeddedData();
}  // namespace internal

constexpr std::string_view JSONRecordPackage(const void*) { return "catalog"; }

}  // namespace papyra_cli::catalog

// The records as the data files hold them.
template <>
struct base::record::RecordTraits<papyra_cli::catalog::ParamMeta> {
  static constexpr std::string_view Name = "ParamMeta";
  static constexpr std::string_view TypeName = "catalog.ParamMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("type", s.Type);
    v("required", s.Required, base::record::OmitEmpty);
    v("required_group", s.RequiredGroup, base::record::OmitEmpty);
    v("desc", s.Desc);
    v("enum", s.Enum, base::record::OmitEmpty);
    v("default", s.Default, base::record::OmitEmpty);
  }
};
template <>
struct base::record::RecordTraits<papyra_cli::catalog::ExampleMeta> {
  static constexpr std::string_view Name = "ExampleMeta";
  static constexpr std::string_view TypeName = "catalog.ExampleMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("input", s.Input);
  }
};
template <>
struct base::record::RecordTraits<papyra_cli::catalog::VariantMeta> {
  static constexpr std::string_view Name = "VariantMeta";
  static constexpr std::string_view TypeName = "catalog.VariantMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("alias_command", s.AliasCommand, base::record::OmitEmpty);
    v("brief", s.Brief);
    v("fixed_params", s.FixedParams, base::record::OmitEmpty);
    v("params", s.Params, base::record::OmitEmpty);
    v("examples", s.Examples, base::record::OmitEmpty);
  }
};
template <>
struct base::record::RecordTraits<papyra_cli::catalog::ActionMeta> {
  static constexpr std::string_view Name = "ActionMeta";
  static constexpr std::string_view TypeName = "catalog.ActionMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tool", s.Tool);
    v("title", s.Title);
    v("desc", s.Desc);
    v("category_id", s.CategoryID);
    v("category_title", s.CategoryTitle);
    v("params", s.Params, base::record::OmitEmpty);
    v("examples", s.Examples, base::record::OmitEmpty);
    v("variants", s.Variants, base::record::OmitEmpty);
  }
};
template <>
struct base::record::RecordTraits<papyra_cli::catalog::ServiceMeta> {
  static constexpr std::string_view Name = "ServiceMeta";
  static constexpr std::string_view TypeName = "catalog.ServiceMeta";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("title", s.Title);
    v("desc", s.Desc);
    v("tool_prefix", s.ToolPrefix);
    v("actions", s.ActionCount);
  }
};
template <>
struct base::record::RecordTraits<papyra_cli::catalog::Alias> {
  static constexpr std::string_view Name = "Alias";
  static constexpr std::string_view TypeName = "catalog.Alias";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.Command);
    v("service", s.Service);
    v("action", s.Action);
    v("variant", s.Variant);
  }
};

namespace papyra_cli::catalog {
namespace {

struct indexFile {
  std::vector<ServiceMeta> Services;
  std::vector<Alias> Aliases;
  static constexpr std::string_view kRecordName = "index";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("services", s.Services);
    v("aliases", s.Aliases, base::record::OmitEmpty);
  }
};

base::Result<ActionMeta> decodeAction(std::string_view name, std::string_view raw) {
  auto a = base::record::Decode<ActionMeta>(raw);
  if (!a) return std::unexpected(base::Errorf("catalog: action %s: %w", name, a.error()));
  a->Name = std::string(name);
  return a;
}

}  // namespace

Catalog& Catalog::Shipped() {
  static Catalog c(internal::EmbeddedData());
  return c;
}

Catalog::Catalog(const base::embed::Tree& tree) : tree_(&tree) {
  auto text = tree.ReadFile("index.json");
  if (!text) return;
  auto idx = base::record::Decode<indexFile>(*text);
  if (!idx) return;
  services_ = std::move(idx->Services);
  aliases_ = std::move(idx->Aliases);
  loaded_.assign(services_.size(), false);
  raw_.resize(services_.size());
}

Catalog::Catalog(std::vector<ServiceMeta> services) : services_(std::move(services)) {
  loaded_.assign(services_.size(), true);
  raw_.resize(services_.size());
  // A later variant with the same alias replaces an earlier one.
  for (auto& s : services_) {
    s.ActionCount = static_cast<int>(s.Actions.size());
    for (const auto& a : s.Actions) {
      for (const auto& v : a.Variants) {
        if (v.AliasCommand.empty()) continue;
        std::erase_if(aliases_, [&](const Alias& x) { return x.Command == v.AliasCommand; });
        aliases_.push_back({v.AliasCommand, s.Name, a.Name, v.ID});
      }
    }
  }
}

base::Error Catalog::split(size_t i) {
  rawActions& r = raw_[i];
  if (r.split) return {};
  if (!tree_) return base::New("catalog: no data");
  auto text = tree_->ReadFile(services_[i].Name + ".json");
  if (!text) return text.error();
  auto ms = base::json::Members(*text);
  if (!ms) return base::Errorf("catalog: %s: %w", services_[i].Name, ms.error());
  for (auto& m : *ms) r.byName.emplace_back(std::move(m.key), m.value);
  r.split = true;
  return {};
}

base::Error Catalog::Load(const ServiceMeta& svc) {
  const size_t i = indexOf(svc);
  if (i >= services_.size() || loaded_[i]) return {};
  if (auto err = split(i)) return err;
  std::vector<ActionMeta> actions;
  actions.reserve(raw_[i].byName.size());
  for (const auto& [name, raw] : raw_[i].byName) {
    auto a = decodeAction(name, raw);
    if (!a) return a.error();
    actions.push_back(std::move(*a));
  }
  services_[i].Actions = std::move(actions);
  loaded_[i] = true;
  return {};
}

const ServiceMeta* Catalog::FindService(std::string_view name) {
  const ServiceMeta* s = Service(name);
  if (!s || Load(*s)) return nullptr;
  return s;
}

const ServiceMeta* Catalog::Service(std::string_view name) {
  for (const auto& s : services_) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

const ActionMeta* Catalog::Action(const ServiceMeta& s, std::string_view word) {
  const size_t i = indexOf(s);
  if (i >= services_.size()) return nullptr;
  if (loaded_[i]) return FindAction(s, word);
  if (split(i)) return nullptr;
  rawActions& r = raw_[i];
  const std::string dashed = base::ReplaceAll(word, "_", "-");
  for (std::string_view want : {word, std::string_view(dashed)}) {
    for (const auto& [name, raw] : r.byName) {
      if (name != want) continue;
      auto it = r.read.find(name);
      if (it != r.read.end()) return it->second.get();
      auto a = decodeAction(name, raw);
      if (!a) return nullptr;
      return r.read.emplace(name, std::make_unique<ActionMeta>(std::move(*a))).first->second.get();
    }
  }
  return nullptr;
}

const ActionMeta* Catalog::FindAction(const ServiceMeta& s, std::string_view word) {
  for (const auto& a : s.Actions) {
    if (a.Name == word) return &a;
  }
  const std::string dashed = base::ReplaceAll(word, "_", "-");
  for (const auto& a : s.Actions) {
    if (a.Name == dashed) return &a;
  }
  return nullptr;
}

std::optional<Catalog::Found> Catalog::LookupVariantAlias(std::string_view tool) {
  const Alias* hit = nullptr;
  for (const auto& a : aliases_) {
    if (a.Command == tool) hit = &a;
  }
  if (!hit) return std::nullopt;
  const ServiceMeta* s = Service(hit->Service);
  const ActionMeta* a = s ? Action(*s, hit->Action) : nullptr;
  if (!a || a->Name != hit->Action) return std::nullopt;
  for (const auto& v : a->Variants) {
    if (v.ID == hit->Variant && v.AliasCommand == hit->Command) return Found{s, a, &v};
  }
  return std::nullopt;
}

bool IsPropertyLevelAction(const ServiceMeta* s, const ActionMeta* a) {
  return s && a && s->Name == "velo" && a->Name.find('.') != std::string::npos;
}

std::string NormalizeVariantToken(std::string_view word) { return base::ReplaceAll(word, "-", "_"); }

const VariantMeta* FindVariantOnAction(const ActionMeta* a, std::string_view word) {
  if (!a || word.empty()) return nullptr;
  const std::string want = NormalizeVariantToken(word);
  for (const auto& v : a->Variants) {
    if (NormalizeVariantToken(v.ID) == want) return &v;
  }
  return nullptr;
}

base::Result<std::string> MergeFixedParams(std::string_view params,
                                           const std::map<std::string, std::string>& fixed) {
  if (fixed.empty()) return std::string(params);
  // The members as the user gave them, their values kept byte for byte; fixed pairs replace them.
  std::map<std::string, std::string> members;
  const std::string_view trimmed = base::TrimSpace(params);
  if (!trimmed.empty() && trimmed != "null") {
    auto ms = base::json::Members(trimmed);
    if (!ms) return std::unexpected(base::Errorf("invalid JSON params: %w", ms.error()));
    for (const auto& m : *ms) {
      auto norm = base::json::Normalize(m.value);
      if (!norm) return std::unexpected(base::Errorf("invalid JSON params: %w", norm.error()));
      members[m.key] = std::move(*norm);
    }
  }
  for (const auto& [k, v] : fixed) members[k] = base::json::Quote(v);
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    base::json::AppendString(out, k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

std::string PropertyVariantReferenceDir(std::string_view action) {
  const size_t dot = action.find('.', 1);
  if (dot == std::string_view::npos) return std::string(action);
  std::string out(action);
  out[dot] = '-';
  return out;
}

}  // namespace papyra_cli::catalog
