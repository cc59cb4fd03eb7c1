// ConfigManager reads and writes single values of the configuration file by dotted key path (the
// client's config/read and config/write), stores the user's custom models for the model catalog,
// and tells the run engine whether the sandbox is on and which workspace folder is set.
//
// The file is read anew on every call; nothing is cached, so edits by other programs are seen. Keys
// the record does not know survive every write. Each state of the file has a version (the SHA-256
// of its bytes) so that concurrent writers notice each other. API keys never leave through a read,
// and a write that does not send them back keeps them. The file is replaced atomically (mode 0600)
// and written with sorted keys, two-space indentation and a final line break.
//
//   auto mgr = core::NewConfigManager(path, &cfg);
//   auto got = mgr->ReadValue(ctx, "sandbox.timeout_seconds");   // {Value "30", Version "e3b0…"}
//   auto v = mgr->WriteValue(ctx, "sandbox", R"({"enabled":true})", got->Version, "upsert");
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/config.h"
#include "quillo/core/custom_models.h"

namespace quillo::core {

struct configJSON;
struct configSchema;

// The fixed errors of configuration reads and writes (config_keys.h), recognisable with base::Is.
extern const base::Error errInvalidClientConfiguration;  // "invalid client configuration"
extern const base::Error errConfigVersionConflict;       // "configuration version conflict"
extern const base::Error errConfigSchemaKeyUnknown;      // "configuration schema key is unknown"
extern const base::Error errConfigFieldNotReadable;      // "configuration field is not readable"

// ConfigReadError is a refused read with its detail code ("configReadValidationError",
// "configReadSchemaUnknownKey", "configReadFieldNotReadable"); its text is the cause's.
class ConfigReadError : public base::ErrorValue {
 public:
  ConfigReadError(std::string code, base::Error cause) : Code(std::move(code)), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_ ? cause_.Text() : "config read failed"; }
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "core.ConfigReadError"; }
  const std::string Code;

 private:
  base::Error cause_;
};

// ConfigWriteError is a refused write with its detail code ("configValidationError",
// "configSchemaUnknownKey", "configVersionConflict"); its text is the cause's.
class ConfigWriteError : public base::ErrorValue {
 public:
  ConfigWriteError(std::string code, base::Error cause) : Code(std::move(code)), cause_(std::move(cause)) {}
  std::string Text() const override { return cause_ ? cause_.Text() : "config write failed"; }
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "core.ConfigWriteError"; }
  const std::string Code;

 private:
  base::Error cause_;
};

// ConfigValueRead is one value read: encoded JSON (null included) and the file's version.
struct ConfigValueRead {
  std::string Value;
  std::string Version;
};

class ConfigManager : public CustomModelStore {
 public:
  // path empty: an in-memory manager whose state is cfg (null: the defaults), replaced by each write.
  ConfigManager(std::string path, const Config* cfg);
  ~ConfigManager() override;

  const std::string& Path() const { return path_; }

  // ReadValue returns the effective value at keyPath (defaults, normalised values and the file's
  // unknown keys), without sensitive members, and the file's version.
  base::Result<ConfigValueRead> ReadValue(const base::Context& ctx, std::string_view keyPath);
  // WriteValue applies value (JSON text; null removes the key) at keyPath with strategy "replace" or
  // "upsert", when expectedVersion is absent or equals the file's version, and returns the new
  // version.
  base::Result<std::string> WriteValue(const base::Context& ctx, std::string_view keyPath, std::string_view value,
                                       const std::optional<std::string>& expectedVersion,
                                       std::string_view strategy);

  // CustomModelStore: llm.custom_models of the file.
  base::Result<std::vector<CustomModelConfig>> ReadCustomModels() override;
  base::Result<std::vector<CustomModelConfig>> UpdateCustomModels(const Change& change) override;

  // SandboxEnabled is sandbox.enabled; the default (on) when the file cannot be read, so that a
  // broken file never lets commands out of their confinement.
  bool SandboxEnabled();
  // WorkspaceFolder is sandbox.workspace_folder trimmed; empty (and a warning) when the file cannot
  // be read.
  std::string WorkspaceFolder();

 private:
  struct document;
  // readLocked gives the document the file holds now (the last one read while its bytes are the same).
  base::Result<std::shared_ptr<const document>> readLocked();
  base::Error writeLocked(const configJSON& doc, const Config& effective);
  base::Error makeDirLocked();

  const std::string path_;
  std::mutex mu_;
  Config fallback_;
  std::unique_ptr<const configSchema> schema_;
  // The last document decoded from the file: a read that finds the same bytes in the file takes it
  // instead of decoding them again. Every read still reads the file, so an edit is seen at once.
  std::shared_ptr<const document> lastRead_;
};

// NewConfigManager makes the manager of the file at path (trimmed by the caller; empty: in memory)
// starting from cfg, or the defaults when cfg is null.
std::shared_ptr<ConfigManager> NewConfigManager(std::string path, const Config* cfg);

// ConfigVersion is the version of a state of the file: the lower-case hex SHA-256 of its bytes.
std::string ConfigVersion(std::string_view bytes);

}  // namespace quillo::core
