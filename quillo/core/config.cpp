#include "quillo/core/config.h"

#include <cstdlib>
#include <string_view>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "quillo/core/config_codec.h"
#include "quillo/internal/buildinfo/buildinfo.h"

namespace quillo::core {

const base::Error errModelAlreadyExists = base::New("model already exists");
const base::Error errBuiltInModelsReadOnly = base::New("built-in models cannot be modified");

namespace {

std::string homeJoin(std::initializer_list<std::string_view> parts, std::string_view fallback) {
  auto home = base::fs::UserHomeDir();
  if (!home || home->empty()) return std::string(fallback);
  std::string out = *home;
  for (auto p : parts) out = base::fs::Join({out, p});
  return out;
}

}  // namespace

std::string DefaultDataDir() { return homeJoin({".quillo"}, ".quillo"); }
std::string DefaultConfigPath() { return homeJoin({".quillo", "config.json"}, "config.json"); }
std::string DefaultAuthPath() { return homeJoin({".quillo", "auth.json"}, "auth.json"); }

Config DefaultConfig() {
  Config c;
  c.RuntimeAPI.BaseURL = internal::buildinfo::PublicAPIOrigin();
  c.Sandbox.SkillVariant = "local";
  c.Sandbox.Timeout = 30;
  c.Sandbox.SleepTimeout = 300;
  c.Sandbox.SkillListContextTimeout = 3;
  c.Sandbox.ApprovalTimeout = 120;
  c.Sandbox.TimerTaskTimeout = 15;
  c.Sandbox.MaxOutputBytes = 80000;
  c.Sandbox.PythonWorkerIdleReclaimSeconds = 300;
  c.Sandbox.PythonWorkerSupervisorTickSeconds = 30;
  c.Sandbox.PythonWorkerPingTimeoutSeconds = 3;
  c.Sandbox.PythonMemoryAdmissionThresholdMB = 150;
  c.Sandbox.PythonMemorySampleCacheSeconds = 30;
  c.Sandbox.SessionTimeoutSeconds = 3300;
  c.Auth.AuthFilePath = DefaultAuthPath();
  c.DW.Enabled = true;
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

}  // namespace

base::Result<Config> LoadConfig(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) {
    if (base::Is(data.error(), base::ErrNotExist)) return DefaultConfig();
    return std::unexpected(base::Errorf("read config: %w", data.error()));
  }
  size_t end = 0;
  auto first = base::json::FirstValue(*data, &end);
  if (!first) return std::unexpected(base::Errorf("parse config: %w", first.error()));
  Config cfg = DefaultConfig();
  if (auto err = protocol::Unmarshal(*first, cfg, {.FieldPaths = true})) {
    return std::unexpected(base::Errorf("parse config: %w", err));
  }
  for (size_t i = end; i < data->size(); ++i) {
    if (!isJSONSpace((*data)[i])) return std::unexpected(base::New("parse config: trailing data"));
  }
  if (auto err = ValidateConfig(&cfg)) return std::unexpected(err);
  return cfg;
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

base::Error validateEndpoint(std::string_view endpoint) {
  auto u = base::ParseURL(endpoint);
  if (!u || !isHTTPScheme(u->scheme) || u->host.empty()) {
    return base::New("endpoint must be an absolute http(s) URL");
  }
  return {};
}

base::Result<std::string> NormalizeAPIFormat(std::string_view format) {
  std::string f = base::ToLower(format);
  if (f == "chat_completions" || f == "responses" || f == "anthropic") return f;
  return std::unexpected(
      base::Errorf("invalid api_format %q (want chat_completions, responses or anthropic)", format));
}

struct ModelPair {
  std::string provider, modelName;
};

base::Result<ModelPair> normalizeModelNames(std::string_view provider, std::string_view modelName) {
  ModelPair p{base::ToLower(base::TrimSpace(provider)), trimmed(modelName)};
  if (p.provider.empty() || p.modelName.empty()) {
    return std::unexpected(base::New("provider and model_name are required"));
  }
  return p;
}

// normalizeCustomModel checks a user-defined model and returns its stored form.
base::Result<CustomModelConfig> normalizeCustomModel(const CustomModelConfig& m) {
  auto names = normalizeModelNames(m.Provider, m.ModelName);
  if (!names) return std::unexpected(names.error());
  if (names->provider == "quillo") return std::unexpected(errBuiltInModelsReadOnly);
  std::string endpoint = trimmed(m.Endpoint);
  if (auto err = validateEndpoint(endpoint)) return std::unexpected(err);
  std::string format = trimmed(m.APIFormat);
  if (!format.empty()) {
    auto f = NormalizeAPIFormat(format);
    if (!f) return std::unexpected(f.error());
    format = *f;
  }
  const std::string& mode = m.ReasoningContentMode;
  if (!(mode.empty() || mode == "keep_all" || mode == "discard_all" || mode == "discard_previous_turns")) {
    return std::unexpected(base::Errorf("invalid reasoning_content_mode %q", mode));
  }
  CustomModelConfig out = m;
  out.Provider = names->provider;
  out.ModelName = names->modelName;
  out.Endpoint = endpoint;
  out.APIFormat = format;
  return out;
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
      auto names = normalizeModelNames(im.Model.Provider, im.Model.ModelName);
      if (!names) return base::Errorf("im_memory_compact.model: %w", names.error());
      im.Model.Provider = names->provider;
      im.Model.ModelName = names->modelName;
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

  auto& models = cfg->LLM.CustomModels;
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
