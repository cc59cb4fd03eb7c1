#include "quillo/core/config_manager.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/config_codec.h"
#include "quillo/core/config_keys.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core {

std::vector<base::Error> ConfigReadError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

std::vector<base::Error> ConfigWriteError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

namespace {

base::Error configReadError(std::string_view code, base::Error cause) {
  return base::Error(std::make_shared<ConfigReadError>(std::string(code), std::move(cause)));
}

base::Error configWriteError(std::string_view code, base::Error cause) {
  return base::Error(std::make_shared<ConfigWriteError>(std::string(code), std::move(cause)));
}

// documentOf is a record as a tree: every key it is written with.
base::Result<configJSON> documentOf(const Config& cfg) {
  auto text = protocol::Marshal(cfg);
  if (!text) return std::unexpected(text.error());
  return parseConfigJSON(*text);
}

// decodeEffectiveConfig decodes a document over the defaults as a file is loaded, and validates it.
base::Result<Config> decodeEffectiveConfig(const configJSON& doc) {
  auto cfg = DecodeConfig(encodeConfigJSON(doc));
  if (!cfg) return cfg;
  if (auto err = ValidateConfig(&*cfg)) return std::unexpected(err);
  return cfg;
}

template <class T>
struct isOptionalValue : std::false_type {};
template <class T>
struct isOptionalValue<std::optional<T>> : std::true_type {};

// typedConfigValueAt walks a record along JSON keys, for what the document leaves out: a key omitted
// because it is empty, or an absent optional section (null).
template <class F>
bool typedConfigValueAt(const F& field, const std::vector<std::string>& segments, size_t i, std::string& out) {
  if constexpr (protocol::codec::IsDiscard<F>::value) {
    return false;
  } else if constexpr (isOptionalValue<F>::value) {
    if (!field) {
      out = "null";
      return true;
    }
    return typedConfigValueAt(*field, segments, i, out);
  } else {
    if (i == segments.size()) {
      auto text = protocol::Marshal(field);
      if (!text) return false;
      out = std::move(*text);
      return true;
    }
    if constexpr (protocol::codec::Record<F>) {
      bool found = false;
      auto visit = [&](std::string_view key, const auto& member, unsigned = 0) {
        if (found || key != segments[i]) return;
        found = typedConfigValueAt(member, segments, i + 1, out);
      };
      protocol::codec::VisitFields<F>(field, visit);
      return found;
    } else {
      return false;
    }
  }
}

std::string hexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool onlyJSONSpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string ConfigVersion(std::string_view bytes) { return hexOf(rer_over::pkg::encrypt::SHA256(bytes)); }

struct ConfigManager::document {
  configJSON raw;
  std::string versionBytes;
  Config effective;
};

ConfigManager::ConfigManager(std::string path, const Config* cfg)
    : path_(std::move(path)),
      fallback_(cloneConfig(cfg)),
      schema_(std::make_unique<const configSchema>(newConfigSchema())) {}

ConfigManager::~ConfigManager() = default;

std::shared_ptr<ConfigManager> NewConfigManager(std::string path, const Config* cfg) {
  return std::make_shared<ConfigManager>(std::move(path), cfg);
}

base::Result<std::shared_ptr<const ConfigManager::document>> ConfigManager::readLocked() {
  document d;
  const bool hasPath = !base::TrimSpace(path_).empty();
  std::optional<std::string> data;
  if (hasPath) {
    auto read = base::fs::ReadFile(path_);
    if (read) {
      data = std::move(*read);
    } else if (!base::Is(read.error(), base::ErrNotExist)) {
      return std::unexpected(base::Errorf("read config: %w", read.error()));
    }
  }
  if (data) {
    if (lastRead_ && lastRead_->versionBytes == *data) return lastRead_;
    size_t end = 0;
    auto raw = parseConfigJSON(*data, &end);
    if (!raw || !raw->isObject()) return std::unexpected(base::New("invalid configuration object"));
    if (!onlyJSONSpace(std::string_view(*data).substr(end))) {
      return std::unexpected(base::New("invalid configuration trailing data"));
    }
    d.raw = std::move(*raw);
    d.versionBytes = std::move(*data);
  } else {
    auto raw = documentOf(fallback_);
    if (!raw) return std::unexpected(raw.error());
    d.raw = std::move(*raw);
    // A missing file has the version of no bytes; an in-memory state that of its file form.
    if (!hasPath) d.versionBytes = indentConfigJSON(d.raw);
  }
  auto effective = decodeEffectiveConfig(d.raw);
  if (!effective) return std::unexpected(effective.error());
  d.effective = std::move(*effective);
  auto read = std::make_shared<const document>(std::move(d));
  if (data) lastRead_ = read;
  return read;
}

base::Error ConfigManager::makeDirLocked() {
  if (base::TrimSpace(path_).empty()) return {};
  if (auto err = base::fs::MkdirAll(base::fs::Dir(path_), 0700)) return base::Errorf("create config dir: %w", err);
  return {};
}

base::Error ConfigManager::writeLocked(const configJSON& doc, const Config& effective) {
  if (base::TrimSpace(path_).empty()) {
    fallback_ = effective;
    return {};
  }
  return WriteConfigFile(path_, indentConfigJSON(doc));
}

base::Result<ConfigValueRead> ConfigManager::ReadValue(const base::Context& ctx, std::string_view keyPath) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  const std::string path(base::TrimSpace(keyPath));
  if (path.empty()) {
    return std::unexpected(configReadError(
        "configReadValidationError", base::Errorf("%w: key path is required", errInvalidClientConfiguration)));
  }
  if (!configFieldPolicyOf(path).readable) {
    return std::unexpected(configReadError(
        "configReadFieldNotReadable",
        base::Errorf("%w: %w", errInvalidClientConfiguration, errConfigFieldNotReadable)));
  }
  const auto segments = splitConfigKeyPath(path);
  if (auto node = schemaAtPath(*schema_, segments); !node) {
    const bool unknown = base::Is(node.error(), errConfigSchemaKeyUnknown);
    return std::unexpected(
        configReadError(unknown ? "configReadSchemaUnknownKey" : "configReadValidationError", node.error()));
  }

  std::lock_guard g(mu_);
  auto doc = readLocked();
  if (!doc) return std::unexpected(doc.error());
  auto view = documentOf((*doc)->effective);
  if (!view) return std::unexpected(view.error());
  mergeUnknownConfig(*view, (*doc)->raw, *schema_);

  std::optional<configJSON> value;
  const configJSON* cur = &*view;
  for (const auto& seg : segments) {
    cur = cur->member(seg);
    if (!cur) break;
  }
  if (cur) {
    value = *cur;
  } else {
    std::string text;
    if (typedConfigValueAt((*doc)->effective, segments, 0, text)) {
      if (auto parsed = parseConfigJSON(text)) value = std::move(*parsed);
    }
  }
  if (!value) {
    return std::unexpected(configReadError(
        "configReadValidationError", base::Errorf("%w: unknown key path %s", errInvalidClientConfiguration, path)));
  }
  return ConfigValueRead{encodeConfigJSON(sanitizeConfigReadValue(*value, segments)),
                         ConfigVersion((*doc)->versionBytes)};
}

base::Result<std::string> ConfigManager::WriteValue(const base::Context& ctx, std::string_view keyPath,
                                                    std::string_view value,
                                                    const std::optional<std::string>& expectedVersion,
                                                    std::string_view strategy) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  std::lock_guard g(mu_);
  if (auto err = makeDirLocked()) return std::unexpected(err);
  auto doc = readLocked();
  if (!doc) return std::unexpected(doc.error());
  const configJSON old = (*doc)->raw;
  if (expectedVersion && *expectedVersion != ConfigVersion((*doc)->versionBytes)) {
    return std::unexpected(configWriteError("configVersionConflict", errConfigVersionConflict));
  }
  configJSON next = (*doc)->raw;
  if (auto err = applyConfigValue(next, *schema_, keyPath, value, strategy)) {
    const bool unknown = base::Is(err, errConfigSchemaKeyUnknown);
    return std::unexpected(configWriteError(unknown ? "configSchemaUnknownKey" : "configValidationError", err));
  }
  preserveRedactedCustomModelAPIKeys(next, old);
  mergeUnknownConfig(next, old, *schema_);
  auto effective = decodeEffectiveConfig(next);
  if (!effective) {
    return std::unexpected(configWriteError(
        "configValidationError", base::Errorf("%w: %w", errInvalidClientConfiguration, effective.error())));
  }
  if (auto err = writeLocked(next, *effective)) return std::unexpected(err);
  if (base::TrimSpace(path_).empty()) {
    // The in-memory state is the record, so its version is that of the record's file form, as the
    // next read reports it.
    auto stored = documentOf(fallback_);
    if (!stored) return std::unexpected(stored.error());
    return ConfigVersion(indentConfigJSON(*stored));
  }
  return ConfigVersion(indentConfigJSON(next));
}

base::Result<std::vector<CustomModelConfig>> ConfigManager::ReadCustomModels() {
  std::lock_guard g(mu_);
  auto doc = readLocked();
  if (!doc) return std::unexpected(doc.error());
  return CustomModelsOf((*doc)->effective);
}

base::Result<std::vector<CustomModelConfig>> ConfigManager::UpdateCustomModels(const Change& change) {
  if (!change) return std::unexpected(base::New("custom model update is required"));
  std::lock_guard g(mu_);
  if (auto err = makeDirLocked()) return std::unexpected(err);
  auto doc = readLocked();
  if (!doc) return std::unexpected(doc.error());
  const configJSON old = (*doc)->raw;
  auto list = change(CustomModelsOf((*doc)->effective));
  if (!list) return std::unexpected(list.error());
  Config cfg = (*doc)->effective;
  cfg.LLM.CustomModels = std::move(*list);
  // The file held a valid configuration: what the change made of it is the caller's to mend.
  if (auto err = ValidateConfig(&cfg)) return std::unexpected(base::Wrap(err.Text(), {errInvalidModelSetting, err}));
  auto text = protocol::Marshal(*cfg.LLM.CustomModels);
  if (!text) return std::unexpected(base::Errorf("marshal custom models: %w", text.error()));
  configJSON next = (*doc)->raw;
  if (auto err = applyConfigValue(next, *schema_, "llm.custom_models", *text, "replace")) return std::unexpected(err);
  mergeUnknownConfig(next, old, *schema_);
  auto effective = decodeEffectiveConfig(next);
  if (!effective) return std::unexpected(effective.error());
  if (auto err = writeLocked(next, *effective)) return std::unexpected(err);
  return *cfg.LLM.CustomModels;
}

bool ConfigManager::SandboxEnabled() {
  std::lock_guard g(mu_);
  auto doc = readLocked();
  if (!doc) return DefaultConfig().Sandbox.Enabled;
  return (*doc)->effective.Sandbox.Enabled;
}

std::string ConfigManager::WorkspaceFolder() {
  std::lock_guard g(mu_);
  auto doc = readLocked();
  if (!doc) {
    rer_over::pkg::logs::WithError(doc.error())->Warn("read sandbox.workspace_folder failed; returning empty");
    return "";
  }
  return std::string(base::TrimSpace((*doc)->effective.Sandbox.WorkspaceFolder));
}

}  // namespace quillo::core
