// Custom models kept in llm.custom_models of the server's JSON configuration file.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/models/models.h"

namespace quillo::core::models {

namespace {

class configFileStore : public CustomModelStore {
 public:
  explicit configFileStore(std::string path) : path_(std::move(path)) {}

  base::Result<std::vector<CustomModelConfig>> ReadCustomModels() override {
    std::lock_guard g(mu_);
    auto cfg = core::LoadConfig(path_);
    if (!cfg) return std::unexpected(cfg.error());
    return cfg->LLM.CustomModels;
  }

  base::Result<std::vector<CustomModelConfig>> UpdateCustomModels(const Change& change) override {
    if (!change) return std::unexpected(base::New("custom model update is required"));
    std::lock_guard g(mu_);
    auto cfg = core::LoadConfig(path_);
    if (!cfg) return std::unexpected(cfg.error());
    auto next = change(cfg->LLM.CustomModels);
    if (!next) return std::unexpected(next.error());
    cfg->LLM.CustomModels = std::move(*next);
    if (auto err = core::ValidateConfig(&*cfg)) return std::unexpected(err);

    // Only the one key changes; whatever else the file holds is written back as it was read.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    if (base::fs::Exists(path_)) {
      auto raw = base::fs::ReadFile(path_);
      if (!raw) return std::unexpected(raw.error());
      auto parsed = base::json::ParseOrdered(*raw);
      if (!parsed || !parsed->is_object()) {
        return std::unexpected(base::Errorf("config file %s is not a JSON object", path_));
      }
      doc = std::move(*parsed);
    }
    auto list = protocol::Marshal(cfg->LLM.CustomModels);
    if (!list) return std::unexpected(list.error());
    auto& llm = doc["llm"];
    if (!llm.is_object()) llm = nlohmann::ordered_json::object();
    llm["custom_models"] = base::json::Raw(*list);
    if (auto dir = base::fs::Dir(path_); !dir.empty() && !base::fs::Exists(dir)) {
      if (auto err = base::fs::MkdirPrivate(dir)) return std::unexpected(err);
    }
    std::string text;
    if (auto err = base::json::Indent(text, base::json::Marshal(doc), "", "  ")) return std::unexpected(err);
    text += '\n';
    if (auto err = base::fs::WriteFileAtomic(path_, text, 0600)) return std::unexpected(err);
    return cfg->LLM.CustomModels;
  }

 private:
  const std::string path_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CustomModelStore> NewConfigFileStore(std::string path) {
  return std::make_shared<configFileStore>(std::move(path));
}

}  // namespace quillo::core::models
