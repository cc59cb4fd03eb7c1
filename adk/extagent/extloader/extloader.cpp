#include "adk/extagent/extloader/extloader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <list>
#include <mutex>

#include "base/fmt.h"

namespace adk::extagent::extloader {

struct ConfigNode::impl {
  YAML::Node node;
};

namespace {

const std::vector<std::string_view> fileKeys = {"runtime", "model", "prompt", "skills", "tools"};
const std::vector<std::string_view> rowKeys = {"id", "disabled", "config"};

base::Error yamlErr(const std::exception& e) { return base::New(e.what()); }

}  // namespace

const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> kinds(fileKeys.begin(), fileKeys.end());
  return kinds;
}

std::optional<HostValue> Lookup(const HostContext* h, const std::string& key) {
  if (!h) return std::nullopt;
  auto it = h->Extra.find(key);
  if (it == h->Extra.end()) return std::nullopt;
  return it->second;
}
std::string ResolveWorkdir(const HostContext* h) { return h ? h->Workdir : std::string(); }
std::string ResolveModelName(const HostContext* h) { return h ? h->ModelName : std::string(); }

ConfigNode::ConfigNode() = default;
bool ConfigNode::Absent() const { return !p_ || !p_->node.IsDefined(); }
bool ConfigNode::Null() const { return p_ && p_->node.IsDefined() && p_->node.IsNull(); }
bool ConfigNode::IsMap() const { return p_ && p_->node.IsMap(); }
bool ConfigNode::IsList() const { return p_ && p_->node.IsSequence(); }
bool ConfigNode::IsScalar() const { return p_ && p_->node.IsScalar(); }

std::vector<std::string> ConfigNode::Keys() const {
  std::vector<std::string> out;
  if (!IsMap()) return out;
  for (const auto& kv : p_->node) out.push_back(kv.first.Scalar());
  return out;
}

ConfigNode ConfigNode::Get(std::string_view key) const {
  if (!IsMap()) return {};
  for (const auto& kv : p_->node) {
    if (kv.first.Scalar() == key) return ConfigNode(std::make_shared<impl>(impl{kv.second}));
  }
  return {};
}

std::vector<ConfigNode> ConfigNode::Items() const {
  std::vector<ConfigNode> out;
  if (!IsList()) return out;
  for (const auto& n : p_->node) out.push_back(ConfigNode(std::make_shared<impl>(impl{n})));
  return out;
}

base::Result<std::string> ConfigNode::String() const {
  if (!IsScalar()) return std::unexpected(base::New("cannot unmarshal a non-scalar into string"));
  return p_->node.Scalar();
}

base::Result<bool> ConfigNode::Bool() const {
  try {
    if (IsScalar()) return p_->node.as<bool>();
  } catch (const std::exception&) {
  }
  return std::unexpected(
      base::Errorf("cannot unmarshal %q into bool", IsScalar() ? p_->node.Scalar() : "!!map"));
}

base::Result<int64_t> ConfigNode::Int() const {
  try {
    if (IsScalar()) return p_->node.as<int64_t>();
  } catch (const std::exception&) {
  }
  return std::unexpected(
      base::Errorf("cannot unmarshal %q into int", IsScalar() ? p_->node.Scalar() : "!!map"));
}

base::Result<std::vector<std::string>> ConfigNode::StringList() const {
  if (Absent() || Null()) return std::vector<std::string>{};
  if (!IsList()) return std::unexpected(base::New("cannot unmarshal a non-sequence into []string"));
  std::vector<std::string> out;
  for (const auto& n : Items()) {
    auto s = n.String();
    if (!s) return std::unexpected(s.error());
    out.push_back(*s);
  }
  return out;
}

std::string ConfigNode::YAML() const {
  if (!p_) return {};
  YAML::Emitter out;
  out << p_->node;
  return out.c_str();
}

base::Result<ConfigNode> ConfigNode::Parse(std::string_view text) {
  try {
    return ConfigNode(std::make_shared<impl>(impl{YAML::Load(std::string(text))}));
  } catch (const std::exception& e) {
    return std::unexpected(yamlErr(e));
  }
}

base::Error RejectUnknownKeys(const ConfigNode& node, const std::vector<std::string_view>& known,
                              std::string_view typeName) {
  if (node.Absent() || node.Null()) return {};
  if (!node.IsMap()) return base::Errorf("cannot unmarshal a non-mapping into %s", typeName);
  for (const auto& k : node.Keys()) {
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      return base::Errorf("field %s not found in type %s", k, typeName);
    }
  }
  return {};
}

base::Error DecodeConfig(const ConfigNode& node, NoConfig&) {
  return RejectUnknownKeys(node, {}, "extloader.NoConfig");
}

namespace internal {
base::Error nilNew(const std::string& id) { return base::Errorf("extloader: nil New for %s", id); }
}  // namespace internal

base::Error Registry::Register(const Kind& kind, const std::string& id, const std::string& slot,
                               int64_t priority, Binder binder) {
  if (std::find(Kinds().begin(), Kinds().end(), kind) == Kinds().end()) {
    return base::Errorf("extloader: invalid kind %q", kind);
  }
  if (id.empty()) return base::New("extloader: empty id");
  if (!binder) return base::Errorf("extloader: nil binder for %s", id);
  std::unique_lock l(mu_);
  if (byID_.contains(id)) return base::Errorf("extloader: duplicate register %q", id);
  byID_[id] = Entry{kind, slot, priority, std::move(binder)};
  order_.push_back(id);
  return {};
}

const Registry::Entry* Registry::lookup(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::ids() const {
  std::shared_lock l(mu_);
  return order_;
}

struct row {
  std::string id;
  bool disabled = false;
  ConfigNode config;
};

// A row as kept between loads: its configuration as YAML text, read again for each load, so that
// no two loads share a parsed node.
struct keptRow {
  std::string id;
  bool disabled = false;
  std::optional<std::string> config;  // none: the row has no configuration
};
using keptFile = std::map<std::string, std::vector<keptRow>>;

namespace {

base::Result<extensionmanager::Factory> bindEntry(const Registry::Entry& e, const Kind& kind,
                                                  const std::string& id, const ConfigNode& node,
                                                  const HostContext* host) {
  auto f = e.binder(node, host);
  if (!f) return std::unexpected(base::Errorf("extloader: %s %q: %w", kind, id, f.error()));
  if (!*f) return std::unexpected(base::Errorf("extloader: %s %q: nil factory", kind, id));
  return *f;
}

// decodeFile reads the file strictly: five optional lists of rows, nothing else.
base::Result<keptFile> decodeFile(std::string_view yaml) {
  auto doc = ConfigNode::Parse(yaml);
  if (!doc) return std::unexpected(doc.error());
  if (doc->Absent() || doc->Null()) return std::unexpected(base::New("EOF"));
  if (auto err = RejectUnknownKeys(*doc, fileKeys, "extloader.fileDecl")) return std::unexpected(err);
  keptFile out;
  for (const auto& kind : fileKeys) {
    ConfigNode list = doc->Get(kind);
    if (list.Absent() || list.Null()) continue;
    if (!list.IsList())
      return std::unexpected(base::Errorf("cannot unmarshal a non-sequence into []extloader.rowDecl"));
    for (const auto& item : list.Items()) {
      if (auto err = RejectUnknownKeys(item, rowKeys, "extloader.rowDecl")) return std::unexpected(err);
      keptRow r;
      if (ConfigNode id = item.Get("id"); !id.Absent() && !id.Null()) {
        auto s = id.String();
        if (!s) return std::unexpected(s.error());
        r.id = *s;
      }
      if (ConfigNode d = item.Get("disabled"); !d.Absent() && !d.Null()) {
        auto b = d.Bool();
        if (!b) return std::unexpected(b.error());
        r.disabled = *b;
      }
      if (ConfigNode c = item.Get("config"); !c.Absent()) r.config = c.YAML();
      out[std::string(kind)].push_back(std::move(r));
    }
  }
  return out;
}

// decodedFile is the file's rows, decoded once per text: a program loads its few assembly
// documents again for every agent it makes. A document that does not decode is read again.
base::Result<std::shared_ptr<const keptFile>> decodedFile(std::string_view yaml) {
  constexpr size_t keptTexts = 8;
  static std::mutex mu;
  static std::list<std::pair<std::string, std::shared_ptr<const keptFile>>> kept;  // latest first
  {
    std::lock_guard g(mu);
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->first != yaml) continue;
      kept.splice(kept.begin(), kept, it);
      return kept.front().second;
    }
  }
  auto file = decodeFile(yaml);
  if (!file) return std::unexpected(file.error());
  auto got = std::make_shared<const keptFile>(std::move(*file));
  std::lock_guard g(mu);
  kept.emplace_front(std::string(yaml), got);
  if (kept.size() > keptTexts) kept.pop_back();
  return got;
}

base::Result<row> rowOf(const keptRow& k) {
  row r{.id = k.id, .disabled = k.disabled, .config = {}};
  if (k.config) {
    auto node = ConfigNode::Parse(*k.config);
    if (!node) return std::unexpected(node.error());
    r.config = std::move(*node);
  }
  return r;
}

}  // namespace

struct Registry::plan {
  struct step {
    const Entry* entry;
    const std::string* kind;
    const keptRow* row;
  };
  std::shared_ptr<const keptFile> file;  // holds the rows the steps point at
  std::vector<step> steps;
};

base::Result<Loaded> Load(std::string_view yaml, const Registry* r, const HostContext* hostIn) {
  constexpr size_t keptPlans = 8;
  const HostContext emptyHost;
  const HostContext* host = hostIn ? hostIn : &emptyHost;
  if (!r) return std::unexpected(base::New("extloader: nil registry"));
  auto file = decodedFile(yaml);
  if (!file) return std::unexpected(base::Errorf("extloader: yaml: %w", file.error()));
  Loaded out;
  std::shared_ptr<const Registry::plan> known;
  {
    std::lock_guard g(r->plansMu_);
    for (const auto& p : r->plans_)
      if (p->file == *file) known = p;
  }
  if (known) {
    for (const auto& st : known->steps) {
      auto made = rowOf(*st.row);
      if (!made) return std::unexpected(base::Errorf("extloader: yaml: %w", made.error()));
      auto f = bindEntry(*st.entry, *st.kind, made->id, made->config, host);
      if (!f) return std::unexpected(f.error());
      out.Factories.push_back(std::move(*f));
      out.Refs.push_back({*st.kind, made->id});
    }
    return out;
  }
  auto checked = std::make_shared<Registry::plan>();
  checked->file = *file;
  std::map<std::string, std::string> loaded;  // id -> kind
  std::map<std::string, std::string> slots;   // slot -> id
  for (const auto& kind : Kinds()) {
    auto it = (*file)->find(kind);
    if (it == (*file)->end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      const keptRow& kr = it->second[i];
      if (kr.id.empty())
        return std::unexpected(base::Errorf("extloader: %s[%d]: empty id", kind, static_cast<int64_t>(i)));
      if (kr.disabled) continue;
      auto made = rowOf(kr);
      if (!made) return std::unexpected(base::Errorf("extloader: yaml: %w", made.error()));
      const row& rw = *made;
      if (auto prev = loaded.find(rw.id); prev != loaded.end()) {
        return std::unexpected(
            base::Errorf("extloader: duplicate id %q (already in %s)", rw.id, prev->second));
      }
      auto e = r->lookup(rw.id);
      if (!e) return std::unexpected(base::Errorf("extloader: unknown id %q", rw.id));
      if (e->kind != kind)
        return std::unexpected(base::Errorf("extloader: id %q is %s, not %s", rw.id, e->kind, kind));
      if (!e->slot.empty()) {
        if (auto holder = slots.find(e->slot); holder != slots.end()) {
          return std::unexpected(
              base::Errorf("extloader: slot %q claimed by %q and %q", e->slot, holder->second, rw.id));
        }
        slots[e->slot] = rw.id;
      }
      auto f = bindEntry(*e, kind, rw.id, rw.config, host);
      if (!f) return std::unexpected(f.error());
      loaded[rw.id] = kind;
      out.Factories.push_back(std::move(*f));
      out.Refs.push_back({kind, rw.id});
      checked->steps.push_back({e, &kind, &kr});
    }
  }
  std::lock_guard g(r->plansMu_);
  r->plans_.insert(r->plans_.begin(), std::move(checked));
  if (r->plans_.size() > keptPlans) r->plans_.pop_back();
  return out;
}

base::Result<Loaded> LoadAll(const Registry* r, const HostContext* hostIn) {
  if (!r) return std::unexpected(base::New("extloader: nil registry"));
  const HostContext emptyHost;
  const HostContext* host = hostIn ? hostIn : &emptyHost;
  const std::vector<std::string> ids = r->ids();
  std::map<std::string, std::pair<std::string, int64_t>> holders;  // slot -> (id, priority)
  std::map<std::string, bool> selected;
  for (const auto& id : ids) {
    auto e = r->lookup(id);
    if (!e) continue;
    if (e->slot.empty()) {
      selected[id] = true;
      continue;
    }
    auto it = holders.find(e->slot);
    if (it == holders.end() || e->priority > it->second.second) {
      holders[e->slot] = {id, e->priority};
    } else if (e->priority == it->second.second) {
      return std::unexpected(base::Errorf("extloader: slot %q has tied priority %d (%q and %q)", e->slot,
                                          e->priority, it->second.first, id));
    }
  }
  for (const auto& [slot, holder] : holders) selected[holder.first] = true;
  Loaded out;
  for (const auto& kind : Kinds()) {
    for (const auto& id : ids) {
      if (!selected.contains(id)) continue;
      auto e = r->lookup(id);
      if (!e || e->kind != kind) continue;
      auto f = bindEntry(*e, kind, id, ConfigNode(), host);
      if (!f) return std::unexpected(f.error());
      out.Factories.push_back(std::move(*f));
      out.Refs.push_back({kind, id});
    }
  }
  return out;
}

}  // namespace adk::extagent::extloader
