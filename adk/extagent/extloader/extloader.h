// The extension loader: a declarative extension file (YAML) becomes the ordered list of extension
// factories an agent is assembled from. Code registers one binder per extension id (its kind, an
// optional exclusive slot with a priority, and how its configuration section becomes a factory);
// Load checks a file against the registry and returns the factories kind by kind (runtime, model,
// prompt, skills, tools); LoadAll uses every registered id with an empty configuration, the
// highest priority winning each slot.
//
//   extloader::Registry reg;
//   (void)extloader::Add<SkillPackConfig>(&reg, {.Kind = "skills", .ID = "skillpack", .New = newSkillPack});
//   auto loaded = extloader::Load(fileBytes, &reg, &host);
//
// A configuration type T is read by a DecodeConfig(const ConfigNode&, T&) found by argument-
// dependent lookup; it rejects keys it does not know (RejectUnknownKeys).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adk/extagent/extensionmanager/extension.h"
#include "base/error.h"

namespace adk::extagent::extloader {

using Kind = std::string;
inline constexpr std::string_view KindRuntime = "runtime";
inline constexpr std::string_view KindModel = "model";
inline constexpr std::string_view KindPrompt = "prompt";
inline constexpr std::string_view KindSkills = "skills";
inline constexpr std::string_view KindTools = "tools";
// Kinds are the valid kinds in loading order.
const std::vector<std::string>& Kinds();

// HostValue is one further host value: a text, or a shared object that its users reach through
// the interface it offers (extensionmanager::ServiceAs).
using HostValue = std::variant<std::string, extensionmanager::ServicePtr>;

// HostContext is host data every binder is handed; all operations work on a null host.
struct HostContext {
  std::string Workdir;
  std::string ModelName;
  std::map<std::string, HostValue> Extra;  // further host values by name
};
std::optional<HostValue> Lookup(const HostContext* h, const std::string& key);
std::string ResolveWorkdir(const HostContext* h);
std::string ResolveModelName(const HostContext* h);

// ConfigNode is one YAML value of the extension file, read-only.
class ConfigNode {
 public:
  ConfigNode();  // absent
  // Absent: the key was not there. Null: tagged "!!null" (or written as null / ~).
  bool Absent() const;
  bool Null() const;
  bool IsMap() const;
  bool IsList() const;
  bool IsScalar() const;
  std::vector<std::string> Keys() const;  // of a map, in file order
  ConfigNode Get(std::string_view key) const;
  std::vector<ConfigNode> Items() const;  // of a list
  base::Result<std::string> String() const;
  base::Result<bool> Bool() const;
  base::Result<int64_t> Int() const;
  base::Result<std::vector<std::string>> StringList() const;
  // YAML writes the value back out as YAML text.
  std::string YAML() const;
  // Parse reads one YAML document.
  static base::Result<ConfigNode> Parse(std::string_view text);

  struct impl;

 private:
  explicit ConfigNode(std::shared_ptr<const impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const impl> p_;
};

// RejectUnknownKeys: a mapping may hold only the known keys ("field %s not found in type %s").
base::Error RejectUnknownKeys(const ConfigNode& node, const std::vector<std::string_view>& known,
                              std::string_view typeName);

// NoConfig is the configuration of an id that takes none: an absent, null or empty mapping.
struct NoConfig {};
base::Error DecodeConfig(const ConfigNode& node, NoConfig& out);

struct Loaded;

using Binder = std::function<base::Result<extensionmanager::Factory>(const ConfigNode&, const HostContext*)>;

// Registry holds the binders by id; filled once, then read (Load and LoadAll may run at once).
class Registry {
 public:
  base::Error Register(const Kind& kind, const std::string& id, const std::string& slot, int64_t priority,
                       Binder binder);
  struct Entry {
    Kind kind;
    std::string slot;
    int64_t priority = 0;
    Binder binder;
  };
  // lookup gives the entry of id (null: none); it stays valid while the registry lives, as entries
  // are never removed or replaced.
  const Entry* lookup(const std::string& id) const;
  std::vector<std::string> ids() const;

 private:
  friend base::Result<Loaded> Load(std::string_view yaml, const Registry* r, const HostContext* host);
  struct plan;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> byID_;
  std::vector<std::string> order_;
  // The files loaded from the registry whose rows were all valid, each with the entries of its
  // rows (a few, latest first): a later load of such a file binds them without checking them
  // again. They hold while the registry lives, as entries are never removed or replaced.
  mutable std::mutex plansMu_;
  mutable std::vector<std::shared_ptr<const plan>> plans_;
};

template <class T>
struct Spec {
  extloader::Kind Kind;
  std::string ID;
  std::string Slot;
  int64_t Priority = 0;
  std::function<base::Result<extensionmanager::Factory>(const T&, const HostContext*)> New;
};

namespace internal {
// decodeConfig: an absent or null node leaves the record zero; anything else is written back out
// and read strictly.
template <class T>
base::Error decodeConfig(const ConfigNode& node, T& out) {
  if (node.Absent() || node.Null()) return {};
  auto again = ConfigNode::Parse(node.YAML());
  if (!again) return again.error();
  return DecodeConfig(*again, out);
}
base::Error nilNew(const std::string& id);
}  // namespace internal

// Add registers spec with the binder that decodes the id's configuration section into a fresh T.
template <class T>
base::Error Add(Registry* r, Spec<T> spec) {
  if (!spec.New) return internal::nilNew(spec.ID);
  if (!r) return base::New("extloader: nil registry");
  auto fn = std::move(spec.New);
  return r->Register(
      spec.Kind, spec.ID, spec.Slot, spec.Priority,
      [fn](const ConfigNode& node, const HostContext* host) -> base::Result<extensionmanager::Factory> {
        T cfg{};
        if (auto err = internal::decodeConfig(node, cfg)) return std::unexpected(err);
        static const HostContext empty;
        return fn(cfg, host ? host : &empty);
      });
}

// Ref names one loaded factory.
struct Ref {
  extloader::Kind Kind;
  std::string ID;
  friend bool operator==(const Ref&, const Ref&) = default;
};

struct Loaded {
  std::vector<extensionmanager::Factory> Factories;
  std::vector<Ref> Refs;
};

base::Result<Loaded> Load(std::string_view yaml, const Registry* r, const HostContext* host);
base::Result<Loaded> LoadAll(const Registry* r, const HostContext* host);

}  // namespace adk::extagent::extloader
