// The service catalog: the 10 services of the cloud-documents tool service and their actions,
// each with its remote tool name, texts, parameters, examples and variants. It is data compiled into
// the program (catalog/data: an index of the services, and a file a service holding its actions by
// name, in catalog order), so that a run reads the index and then only the one action it calls;
// the help of a service reads the service whole. Nothing in it validates a call: parameters,
// required flags and enumerations are shown in the help only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

namespace papyra_cli::catalog {

struct ParamMeta {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string RequiredGroup;  // "url|link_id|file_id": a one-of group
  std::string Desc;
  std::vector<std::string> Enum;
  std::string Default;
};

struct ExampleMeta {
  std::string Name;
  std::string Input;  // a JSON object, indented
};

struct VariantMeta {
  std::string ID;
  std::string AliasCommand;
  std::string Brief;
  std::map<std::string, std::string> FixedParams;
  std::vector<ParamMeta> Params;
  std::vector<ExampleMeta> Examples;
};

struct ActionMeta {
  std::string Name;
  std::string Tool;
  std::string Title;
  std::string Desc;
  std::string CategoryID;
  std::string CategoryTitle;
  std::vector<ParamMeta> Params;
  std::vector<ExampleMeta> Examples;
  std::vector<VariantMeta> Variants;
};

struct ServiceMeta {
  std::string Name;
  std::string Title;
  std::string Desc;
  std::string ToolPrefix;
  int ActionCount = 0;
  std::vector<ActionMeta> Actions;  // filled when the service is loaded
};

// Alias is one entry of the alias index: a tool-name alias of a variant.
struct Alias {
  std::string Command, Service, Action, Variant;
};

class Catalog {
 public:
  // Shipped is the program's catalog.
  static Catalog& Shipped();
  // FromTree reads a catalog laid out as catalog/data is (index.json and <service>.json).
  explicit Catalog(const base::embed::Tree& tree);
  // FromServices is a catalog of services given whole (tests' fixtures); aliases are indexed from
  // their variants.
  explicit Catalog(std::vector<ServiceMeta> services);

  // Services lists every service in catalog order; its actions are there once loaded.
  const std::vector<ServiceMeta>& Services() const { return services_; }
  // FindService is the service of exactly that name, its actions loaded; null when none.
  const ServiceMeta* FindService(std::string_view name);
  // Service is the service of that name with its actions not read yet (Action reads one).
  const ServiceMeta* Service(std::string_view name);
  // Action finds an action of a service as FindAction does, reading that action alone when the
  // service is not loaded whole.
  const ActionMeta* Action(const ServiceMeta& s, std::string_view word);
  // Load reads a service's actions (once); an error when its data cannot be read.
  base::Error Load(const ServiceMeta& s);
  // FindAction finds the action of that name, else of the name with "_" read as "-".
  static const ActionMeta* FindAction(const ServiceMeta& s, std::string_view word);

  struct Found {
    const ServiceMeta* Service;
    const ActionMeta* Action;
    const VariantMeta* Variant;
  };
  // LookupVariantAlias finds the variant a `call` alias names.
  std::optional<Found> LookupVariantAlias(std::string_view tool);

 private:
  struct rawActions {
    bool split = false;
    std::vector<std::pair<std::string, std::string_view>> byName;          // name, encoded action
    std::map<std::string, std::unique_ptr<ActionMeta>, std::less<>> read;  // actions read alone
  };
  size_t indexOf(const ServiceMeta& s) const { return static_cast<size_t>(&s - services_.data()); }
  base::Error split(size_t i);

  const base::embed::Tree* tree_ = nullptr;
  std::vector<ServiceMeta> services_;
  std::vector<bool> loaded_;
  std::vector<rawActions> raw_;
  std::vector<Alias> aliases_;
};

// IsPropertyLevelAction: a dotted action of `velo`, whose variants are documentation only.
bool IsPropertyLevelAction(const ServiceMeta* s, const ActionMeta* a);
// NormalizeVariantToken reads "-" as "_".
std::string NormalizeVariantToken(std::string_view word);
// FindVariantOnAction finds the variant a word names ("-" and "_" alike, letter case kept).
const VariantMeta* FindVariantOnAction(const ActionMeta* a, std::string_view word);
// MergeFixedParams sets a variant's fixed pairs as string members of the parameter object; the
// other members keep their bytes (numbers as written).
base::Result<std::string> MergeFixedParams(std::string_view params,
                                           const std::map<std::string, std::string>& fixed);
// PropertyVariantReferenceDir is an action's folder of reference documents ("bookmarks.content"
// -> "bookmarks-content").
std::string PropertyVariantReferenceDir(std::string_view action);

}  // namespace papyra_cli::catalog
