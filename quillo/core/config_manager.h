// ConfigManager owns the configuration file the server runs with: it holds a copy of the loaded
// configuration and answers reads of single values by dotted key.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "quillo/core/config.h"

namespace quillo::core {

// ConfigValue is one configuration value: none, a boolean, an integer or a text.
using ConfigValue = std::variant<std::monostate, bool, int64_t, std::string>;

class ConfigManager {
 public:
  ConfigManager(std::string path, Config cfg) : path_(std::move(path)), cfg_(std::move(cfg)) {}

  const std::string& Path() const { return path_; }
  Config Snapshot() const {
    std::lock_guard g(mu_);
    return cfg_;
  }

  // ReadValue reads one value by dotted key; an unknown key fails with "unknown config key %q".
  base::Result<ConfigValue> ReadValue(const base::Context& ctx, std::string_view key) const {
    if (auto err = ctx.Err()) return std::unexpected(err);
    std::lock_guard g(mu_);
    if (key == "sandbox.enabled") return ConfigValue(cfg_.Sandbox.Enabled);
    if (key == "sandbox.workspace_folder") return ConfigValue(cfg_.Sandbox.WorkspaceFolder);
    if (key == "dw.enabled") return ConfigValue(cfg_.DW.Enabled);
    if (key == "metrics.disabled") return ConfigValue(cfg_.Metrics.Disabled);
    if (key == "log_level") return ConfigValue(cfg_.LogLevel);
    return std::unexpected(base::Errorf("unknown config key %q", key));
  }

  // WorkspaceFolder is the configured workspace folder.
  std::string WorkspaceFolder() const {
    std::lock_guard g(mu_);
    return cfg_.Sandbox.WorkspaceFolder;
  }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  Config cfg_;
};

// NewConfigManager makes the manager of the file at path (possibly empty) holding cfg, or the
// defaults when cfg is null.
inline std::shared_ptr<ConfigManager> NewConfigManager(std::string path, const Config* cfg) {
  return std::make_shared<ConfigManager>(std::move(path), cfg ? *cfg : DefaultConfig());
}

}  // namespace quillo::core
