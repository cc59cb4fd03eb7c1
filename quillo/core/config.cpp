#include "quillo/core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string_view>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "quillo/core/config_codec.h"
#include "quillo/core/custom_models.h"
#include "quillo/internal/buildinfo/buildinfo.h"

namespace quillo::core {

// The data folder by its real path where the user keeps it elsewhere through a link (dotfiles kept
// in a repository): the sandbox mounts real paths and refuses a writable folder named through a
// link, and the session folders it makes there are writable roots. Without a home it is
// ".quillo" in the working folder.
std::string DefaultDataDir() {
  auto home = base::fs::UserHomeDir();
  if (!home || home->empty()) return ".quillo";
  return base::fs::RealFolderOr(base::fs::Join({*home, ".quillo"}));
}

namespace {

// inDataDir is name in the default data folder; without a home, in the working folder itself.
std::string inDataDir(std::string_view name) {
  const std::string data = DefaultDataDir();
  return data.starts_with('/') ? base::fs::Join({data, name}) : std::string(name);
}

}  // namespace

std::string DefaultConfigPath() { return inDataDir("config.json"); }
std::string DefaultAuthPath() { return inDataDir("auth.json"); }

Config DefaultConfig() {
  Config c;
  c.LLM.CustomModels.emplace();  // an empty list, written []
  c.RuntimeAPI.BaseURL = internal::buildinfo::PublicAPIOrigin();
  c.Auth.AuthFilePath = DefaultAuthPath();
  return c;
}

std::string ResolveLogDir(const Config* cfg) {
  if (const char* env = std::getenv("log_dir"); env && *env) return env;
  if (cfg && !cfg->LogDir.empty()) return cfg->LogDir;
  return base::fs::Join({DefaultDataDir(), "logs"});
}

// ---------------------------------------------------------------------------------------------
// Decoding. The file is decoded over the defaults by the record codec (config_codec.h), the way the
// rest of the system's JSON readers work: present keys replace, sections replace only the keys they
// name, unknown keys are ignored, keys match exactly or else without regard to case, and null clears
// only optional values and lists. A value of the wrong type is named by its path in the file.

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// syntaxAt names where a syntax error of text lies: "line 3, column 14" (both from 1, the column in
// bytes), after the source when one is given ("config.json:3:14").
// The offset counts the bytes read up to the failure: the bad byte is the last of them, and an input
// cut short fails past its end.
std::string syntaxAt(std::string_view text, int64_t offset, bool pastEnd, std::string_view source) {
  int64_t index = pastEnd ? offset : offset - 1;
  size_t at = static_cast<size_t>(std::clamp<int64_t>(index, 0, static_cast<int64_t>(text.size())));
  std::string_view before = text.substr(0, std::min(at, text.size()));
  int64_t line = 1 + std::count(before.begin(), before.end(), '\n');
  size_t nl = before.rfind('\n');
  int64_t column = static_cast<int64_t>(nl == std::string_view::npos ? at + 1 : at - nl);
  if (source.empty()) return base::Sprintf("line %d, column %d", line, column);
  return base::Sprintf("%s:%d:%d", std::string(source), line, column);
}

}  // namespace

base::Result<Config> DecodeConfig(std::string_view text, std::string_view source,
                                  std::vector<std::string>* unknownKeys) {
  size_t end = 0;
  auto first = base::json::FirstValue(text, &end);
  if (!first) {
    if (const auto* syntax = base::As<base::json::SyntaxError>(first.error())) {
      return std::unexpected(base::Errorf(
          "parse config: %s: %w",
          syntaxAt(text, syntax->Offset(), syntax->Text() == "unexpected end of JSON input", source),
          first.error()));
    }
    return std::unexpected(base::Errorf("parse config: %w", first.error()));
  }
  Config cfg = DefaultConfig();
  if (auto err = protocol::Unmarshal(*first, cfg, {.FieldPaths = true, .UnknownFields = unknownKeys})) {
    if (!source.empty())
      return std::unexpected(base::Errorf("parse config: %s: %w", std::string(source), err));
    return std::unexpected(base::Errorf("parse config: %w", err));
  }
  for (size_t i = end; i < text.size(); ++i) {
    if (isJSONSpace(text[i])) continue;
    if (!source.empty()) {
      return std::unexpected(base::Errorf("parse config: trailing data at %s",
                                          syntaxAt(text, static_cast<int64_t>(i) + 1, false, source)));
    }
    return std::unexpected(base::New("parse config: trailing data"));
  }
  return cfg;
}

base::Result<Config> LoadConfig(const std::string& path, ConfigNotes* notes) {
  auto data = base::fs::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) {
      if (notes) notes->Missing = true;
      return DefaultConfig();
    }
    return std::unexpected(base::Errorf("read config: %w", data.error()));
  }
  auto cfg = DecodeConfig(*data, path, notes ? &notes->UnknownKeys : nullptr);
  if (!cfg) return cfg;
  if (auto err = ValidateConfig(&*cfg)) return std::unexpected(err);
  return cfg;
}

Config cloneConfig(const Config* cfg) {
  if (!cfg) return DefaultConfig();
  // Every member is a value, so a copy shares nothing; only the empty list reads as absent.
  Config out = *cfg;
  if (out.LLM.CustomModels && out.LLM.CustomModels->empty()) out.LLM.CustomModels.reset();
  return out;
}

const std::vector<CustomModelConfig>& CustomModelsOf(const Config& cfg) {
  static const std::vector<CustomModelConfig> none;
  return cfg.LLM.CustomModels ? *cfg.LLM.CustomModels : none;
}

// ---------------------------------------------------------------------------------------------
// Saving. Both writers of the file (SaveConfig and the configuration manager) replace it the same
// way: the bytes are on disk before the rename, and the rename is on disk before success is told,
// so a crash leaves the old file or the new one, never an empty one.

namespace {

std::string configTempSuffix() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(mu);
  return std::to_string(rng());
}

}  // namespace

base::Error WriteConfigFile(const std::string& path, std::string_view data) {
  const std::string dir = base::fs::Dir(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = base::fs::Join({dir, ".config-" + configTempSuffix() + ".json"});
    fd = base::fs::RetryEINTR([&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::Errorf("create config temp file: %w", base::PathErr("open", tmp, errno));
  bool renamed = false;
  struct cleanup {
    const std::string& tmp;
    int& fd;
    bool& renamed;
    ~cleanup() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(tmp.c_str());
    }
  } guard{tmp, fd, renamed};

  if (::fchmod(fd, 0600) != 0) return base::Errorf("set config permissions: %w", base::PathErr("chmod", tmp, errno));
  if (base::Error err = base::WriteFull(fd, data, tmp)) return base::Errorf("write config: %w", err);
  if (base::fs::RetryEINTR([&] { return ::fsync(fd); }) != 0) {
    return base::Errorf("sync config: %w", base::PathErr("sync", tmp, errno));
  }
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return base::Errorf("close config: %w", base::PathErr("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Errorf("replace config: %w", base::PathErr("rename", tmp + " " + path, errno));
  }
  renamed = true;
  if (::chmod(path.c_str(), 0600) != 0) return base::Errorf("protect config: %w", base::PathErr("chmod", path, errno));
  if (auto err = base::fs::SyncDir(dir)) return base::Errorf("sync config dir: %w", err);
  return {};
}

bool IsConfigTempName(std::string_view name) {
  constexpr std::string_view prefix = ".config-", suffix = ".json";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Error SaveConfig(const std::string& path, const Config& cfg) {
  if (auto err = base::fs::MkdirAll(base::fs::Dir(path), 0700)) return base::Errorf("create config dir: %w", err);
  auto compact = protocol::Marshal(cfg);
  if (!compact) return base::Errorf("marshal config: %w", compact.error());
  std::string text;
  if (auto err = base::json::Indent(text, *compact, "", "  ")) return base::Errorf("marshal config: %w", err);
  return WriteConfigFile(path, text);
}

// ---------------------------------------------------------------------------------------------
// Validation.

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Result<std::string> normalizeLogLevel(std::string_view level) {
  std::string l = base::ToLower(base::TrimSpace(level));
  if (l.empty() || l == "debug" || l == "info" || l == "warn" || l == "error" || l == "fatal") return l;
  return std::unexpected(base::New("must be empty or one of debug, info, warn, error, fatal"));
}

bool isHTTPScheme(std::string_view scheme) {
  std::string s = base::ToLower(scheme);
  return s == "http" || s == "https";
}

base::Result<std::string> normalizeRuntimeAPIOrigin(std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u || !isHTTPScheme(u->scheme) || u->host.empty()) {
    return std::unexpected(base::New("must be an absolute http(s) origin"));
  }
  bool hasPath = !u->path.empty() && u->path != "/";
  bool hasQuery = u->force_query || !u->raw_query.empty();
  bool hasFragment = !u->fragment.empty() || !u->raw_fragment.empty() || raw.find('#') != raw.npos;
  if (u->user.has_value() || hasPath || hasQuery || hasFragment) {
    return std::unexpected(base::New("must be an http(s) origin without path, query, or fragment"));
  }
  return std::string(base::TrimRight(raw, "/"));
}

base::Error validateTracingEndpoint(std::string_view endpoint) {
  auto u = base::ParseURL(endpoint);
  if (!u || u->host.empty() || !isHTTPScheme(u->scheme)) return base::New("must be an absolute http(s) URL");
  if (base::ToLower(u->scheme) == "http") {
    std::string host = u->Hostname();
    if (!(host == "::1" || host == "[::1]" || host.starts_with("127."))) {
      return base::New("must use https (http is allowed only for loopback, e.g. local tracing collectors)");
    }
  }
  return {};
}

base::Error validateTracingConfig(TracingConfig* t) {
  t->Endpoint = trimmed(t->Endpoint);
  t->EnvelopePublicKeyPEM = trimmed(t->EnvelopePublicKeyPEM);
  t->SpillDir = trimmed(t->SpillDir);
  if (t->Endpoint.empty()) {
    if (!t->EnvelopePublicKeyPEM.empty() || !t->EnvelopeIV.empty()) {
      return base::New("endpoint is required when envelope settings are present");
    }
    return {};
  }
  if (auto err = validateTracingEndpoint(t->Endpoint)) return base::Errorf("endpoint: %w", err);
  if (t->EnvelopePublicKeyPEM.empty() != t->EnvelopeIV.empty()) {
    return base::New(
        "envelope_public_key_pem and envelope_iv must be configured together, or both omitted to fetch "
        "them from the server");
  }
  const std::pair<std::string_view, const std::string*> durations[] = {
      {"flush_interval", &t->FlushInterval},
      {"flush_jitter", &t->FlushJitter},
      {"http_timeout", &t->HTTPTimeout},
  };
  for (const auto& [key, value] : durations) {
    if (value->empty()) continue;
    auto d = base::ParseDuration(*value);
    if (!d) return base::Errorf("%s: %w", key, d.error());
    if (d->count() < 0) return base::Errorf("%s: must not be negative", key);
  }
  if (t->SizeTriggerBytes < 0) return base::New("size_trigger_bytes: must not be negative");
  if (t->SpillMaxBytes < 0) return base::New("spill_max_bytes: must not be negative");
  if (t->MaxRetries && *t->MaxRetries < 0) return base::New("max_retries: must not be negative");
  return {};
}

}  // namespace

base::Error ValidateConfig(Config* cfg) {
  if (!cfg) return base::New("config is required");

  auto level = normalizeLogLevel(cfg->LogLevel);
  if (!level) return base::Errorf("log_level: %w", level.error());
  cfg->LogLevel = *level;

  if (cfg->Agent.MaxGenerateTimes < 0) return base::New("agent.max_generate_times: must be non-negative");
  if (cfg->Agent.MaxConcurrentRuns < 0) return base::New("agent.max_concurrent_runs: must be non-negative");

  if (cfg->Memories && cfg->Memories->MinRolloutGroupLength && *cfg->Memories->MinRolloutGroupLength < 0) {
    return base::New("memories.min_rollout_group_length: must be non-negative");
  }

  if (cfg->MyQuillo && (cfg->MyQuillo->GenerationIntervalMinutes < 0 ||
                        cfg->MyQuillo->GenerationIntervalMinutes > MaxMyQuilloGenerationIntervalMinutes)) {
    return base::New(
        "my_quillo.generation_interval_minutes: must be a non-negative duration in whole minutes");
  }

  if (cfg->IMMemoryCompact) {
    auto& im = *cfg->IMMemoryCompact;
    if (im.TokenThreshold < 0) return base::New("im_memory_compact.token_threshold: must be non-negative");
    bool providerBlank = base::TrimSpace(im.Model.Provider).empty();
    bool modelBlank = base::TrimSpace(im.Model.ModelName).empty();
    if (providerBlank != modelBlank) {
      return base::New("im_memory_compact.model: provider and model_name must be configured together");
    }
    if (!im.Model.Provider.empty() || !im.Model.ModelName.empty()) {
      auto names = normalizeModelRef(ModelRef{.Provider = im.Model.Provider, .ModelName = im.Model.ModelName});
      if (!names) return base::Errorf("im_memory_compact.model: %w", names.error());
      im.Model.Provider = names->Provider;
      im.Model.ModelName = names->ModelName;
    }
  }

  cfg->Sandbox.PythonExecutablePath = trimmed(cfg->Sandbox.PythonExecutablePath);
  cfg->Sandbox.PythonRuntimeRoot = trimmed(cfg->Sandbox.PythonRuntimeRoot);

  if (std::string endpoint = trimmed(cfg->LLM.Backend.Endpoint); !endpoint.empty()) {
    if (auto err = validateEndpoint(endpoint)) return base::Errorf("llm.backend.endpoint: %w", err);
    cfg->LLM.Backend.Endpoint = endpoint;
  }

  if (std::string baseURL = trimmed(cfg->RuntimeAPI.BaseURL); baseURL.empty()) {
    cfg->RuntimeAPI.BaseURL = internal::buildinfo::PublicAPIOrigin();
  } else {
    auto origin = normalizeRuntimeAPIOrigin(baseURL);
    if (!origin) return base::Errorf("runtime_api.base_url: %w", origin.error());
    cfg->RuntimeAPI.BaseURL = *origin;
  }

  cfg->RuntimeAPI.ToBBaseUrl = trimmed(cfg->RuntimeAPI.ToBBaseUrl);
  if (!cfg->RuntimeAPI.ToBBaseUrl.empty()) {
    auto origin = normalizeRuntimeAPIOrigin(cfg->RuntimeAPI.ToBBaseUrl);
    if (!origin) return base::Errorf("runtime_api.tob_base_url: %w", origin.error());
    cfg->RuntimeAPI.ToBBaseUrl = *origin;
  }

  cfg->Metrics.Endpoint = trimmed(cfg->Metrics.Endpoint);
  if (!cfg->Metrics.Endpoint.empty()) {
    auto origin = normalizeRuntimeAPIOrigin(cfg->Metrics.Endpoint);
    if (!origin) return base::Errorf("metrics.endpoint: %w", origin.error());
    cfg->Metrics.Endpoint = *origin;
  }

  if (auto err = validateTracingConfig(&cfg->Tracing)) return base::Errorf("tracing: %w", err);

  if (!cfg->LLM.CustomModels) return {};
  auto& models = *cfg->LLM.CustomModels;
  for (size_t i = 0; i < models.size(); ++i) {
    auto normalized = normalizeCustomModel(models[i]);
    if (!normalized) return base::Errorf("llm.custom_models[%d]: %w", i, normalized.error());
    for (size_t j = 0; j < i; ++j) {
      if (models[j].Provider == normalized->Provider && models[j].ModelName == normalized->ModelName) {
        return base::Errorf("llm.custom_models[%d]: %w", i, errModelAlreadyExists);
      }
    }
    models[i] = std::move(*normalized);
  }
  return {};
}

}  // namespace quillo::core
