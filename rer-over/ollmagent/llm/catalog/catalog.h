// The built-in model catalogue: for each model key the configuration of a model the system can
// call, in five registries (main, Xiaomi, OpenRouter, search, image search). It is built and checked
// once, before the first lookup, and never changes afterwards; lookups hand out copies.
//
//   if (auto err = catalog::InitModelCatalog()) ...;   // at start-up: a wrongly edited table stops here
//   if (auto cfg = catalog::GetModelConfig("deepseek-v4-flash")) cfg->BuildParamsFunc()(args, params);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rer-over/ollmagent/llm/model_config.h"

namespace rer_over::ollmagent::llm::catalog {

// InitModelCatalog builds the registries, gives every entry its behaviour and validates it. It runs
// once; later calls return the first call's result. A failure names the entry: "invalid model
// behavior: KEY, error: ..." or "invalid model config: KEY, error: ...".
base::Error InitModelCatalog();

// The lookups return a copy of the entry, or none. Keys are compared exactly.
std::optional<ModelConfig> GetModelConfig(std::string_view key);
std::optional<ModelConfig> GetXiaomiModelConfig(std::string_view key);
std::optional<ModelConfig> GetOpenRouterModelConfig(std::string_view key);
// GetAnyModelConfig searches main, OpenRouter, Xiaomi, search and image search; the first hit wins.
std::optional<ModelConfig> GetAnyModelConfig(std::string_view key);

namespace internal {

using registry = std::map<std::string, ModelConfig, std::less<>>;

struct registries {
  registry main;
  registry xiaomi;
  registry openRouter;
  registry search;
  registry imageSearch;
};

// builtinRegistries is the tables as written, before behaviours are attached.
registries builtinRegistries();
// prepareRegistries attaches every entry's behaviour and validates it, registry by registry in the
// order main, search, image search, Xiaomi, OpenRouter; the first failure is returned.
base::Error prepareRegistries(registries& r);
// builtRegistries is the prepared catalogue (empty registries when preparing failed).
const registries& builtRegistries();

// The table parts, one per source file.
void addChatModels(registry& main);
void addMediaModels(registry& main);
void addVendorModels(registries& r);
void addSearchModels(registries& r);

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::catalog
