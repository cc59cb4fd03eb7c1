#include "quillo/core/config.h"

#include <cstdlib>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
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
// Decoding. The file is decoded over the defaults the way the rest of the system's JSON readers
// work: present keys replace, sections replace only the keys they name, unknown keys are ignored,
// keys match exactly or else without regard to case, and null clears only optional values.

namespace {

using J = nlohmann::ordered_json;

base::Error typeError(const J& v, const std::string& path, std::string_view type) {
  std::string kind(base::json::KindName(v));
  if (v.is_number_float() || (v.is_number_unsigned() && type == "int64")) kind += " " + v.dump();
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", kind, path, type);
}

using Setter = std::function<base::Error(const J&, const std::string& path)>;

struct Field {
  std::string_view key;
  Setter set;
};

std::string childPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

base::Error decodeObject(const J& v, const std::string& path, std::span<const Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, path, "object");
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (base::EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (auto err = match->set(value, childPath(path, match->key))) return err;
  }
  return {};
}

Field str(std::string_view key, std::string* dst) {
  return {key, [dst](const J& v, const std::string& path) -> base::Error {
            if (v.is_null()) return {};
            if (!v.is_string()) return typeError(v, path, "string");
            *dst = v.get<std::string>();
            return {};
          }};
}

base::Error readInt(const J& v, const std::string& path, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  return typeError(v, path, "int64");
}

Field i64(std::string_view key, int64_t* dst) {
  return {key, [dst](const J& v, const std::string& path) -> base::Error {
            if (v.is_null()) return {};
            return readInt(v, path, dst);
          }};
}

Field optI64(std::string_view key, std::optional<int64_t>* dst) {
  return {key, [dst](const J& v, const std::string& path) -> base::Error {
            if (v.is_null()) {
              dst->reset();
              return {};
            }
            int64_t n = 0;
            if (auto err = readInt(v, path, &n)) return err;
            *dst = n;
            return {};
          }};
}

Field boolean(std::string_view key, bool* dst) {
  return {key, [dst](const J& v, const std::string& path) -> base::Error {
            if (v.is_null()) return {};
            if (!v.is_boolean()) return typeError(v, path, "bool");
            *dst = v.get<bool>();
            return {};
          }};
}

Field optBool(std::string_view key, std::optional<bool>* dst) {
  return {key, [dst](const J& v, const std::string& path) -> base::Error {
            if (v.is_null()) {
              dst->reset();
              return {};
            }
            if (!v.is_boolean()) return typeError(v, path, "bool");
            *dst = v.get<bool>();
            return {};
          }};
}

Field section(std::string_view key, std::function<base::Error(const J&, const std::string&)> fn) {
  return {key, std::move(fn)};
}

// optSection decodes an optional record: null makes it absent, an object fills it (starting from
// a zero record when it was absent).
template <class T>
Field optSection(std::string_view key, std::optional<T>* dst,
                 std::function<base::Error(const J&, const std::string&, T*)> fn) {
  return {key, [dst, fn](const J& v, const std::string& path) -> base::Error {
            if (v.is_null()) {
              dst->reset();
              return {};
            }
            if (!v.is_object()) return typeError(v, path, "object");
            if (!dst->has_value()) dst->emplace();
            return fn(v, path, &**dst);
          }};
}

base::Error decodeCustomModel(const J& v, const std::string& path, CustomModelConfig* m) {
  const Field fields[] = {
      str("provider", &m->Provider),
      str("model_name", &m->ModelName),
      str("endpoint", &m->Endpoint),
      str("api_key", &m->APIKey),
      optBool("reasoning", &m->Reasoning),
      str("reasoning_effort", &m->ReasoningEffort),
      str("reasoning_content_mode", &m->ReasoningContentMode),
      str("api_format", &m->APIFormat),
      boolean("support_multimodal", &m->SupportMultimodal),
  };
  return decodeObject(v, path, fields);
}

base::Error decodeLLM(const J& v, const std::string& path, LLMConfig* llm) {
  const Field backend[] = {str("endpoint", &llm->Backend.Endpoint)};
  const Field fields[] = {
      section("backend", [&](const J& b, const std::string& p) { return decodeObject(b, p, backend); }),
      section("custom_models",
              [&](const J& list, const std::string& p) -> base::Error {
                if (list.is_null()) {
                  llm->CustomModels.clear();
                  return {};
                }
                if (!list.is_array()) return typeError(list, p, "array");
                std::vector<CustomModelConfig> out(list.size());
                for (size_t i = 0; i < list.size(); ++i) {
                  if (list[i].is_null()) continue;
                  if (!list[i].is_object()) {
                    return typeError(list[i], base::Sprintf("%s[%d]", p, i), "object");
                  }
                  if (auto err = decodeCustomModel(list[i], base::Sprintf("%s[%d]", p, i), &out[i])) {
                    return err;
                  }
                }
                llm->CustomModels = std::move(out);
                return {};
              }),
  };
  return decodeObject(v, path, fields);
}

base::Error decodeRuntimeAPI(const J& v, const std::string& path, RuntimeAPIConfig* r) {
  // enable_run_billing is an old key that is still accepted and then dropped.
  const Field fields[] = {
      str("base_url", &r->BaseURL),
      str("tob_base_url", &r->ToBBaseUrl),
      {"enable_run_billing",
       [](const J& b, const std::string& p) -> base::Error {
         if (b.is_null() || b.is_boolean()) return {};
         return typeError(b, p, "bool");
       }},
  };
  return decodeObject(v, path, fields);
}

base::Error decodeSandbox(const J& v, const std::string& path, SandboxConfig* s) {
  const Field fields[] = {
      boolean("enabled", &s->Enabled),
      str("workdir", &s->Workdir),
      str("workspace_folder", &s->WorkspaceFolder),
      str("python_executable_path", &s->PythonExecutablePath),
      str("python_runtime_root", &s->PythonRuntimeRoot),
      str("bash_executable_path", &s->BashExecutablePath),
      i64("browser_in_app_port", &s->BrowserInAppPort),
      str("node_path", &s->NodePath),
      str("papyra_cli_path", &s->PapyraCliPath),
      str("velo_cli_path", &s->VeloCliPath),
      str("skill_variant", &s->SkillVariant),
      i64("timeout_seconds", &s->Timeout),
      i64("sleep_timeout_seconds", &s->SleepTimeout),
      i64("skill_list_context_timeout_seconds", &s->SkillListContextTimeout),
      i64("approval_timeout_seconds", &s->ApprovalTimeout),
      i64("timer_task_timeout_seconds", &s->TimerTaskTimeout),
      i64("max_output_bytes", &s->MaxOutputBytes),
      i64("python_worker_idle_reclaim_seconds", &s->PythonWorkerIdleReclaimSeconds),
      i64("python_worker_supervisor_tick_seconds", &s->PythonWorkerSupervisorTickSeconds),
      i64("python_worker_ping_timeout_seconds", &s->PythonWorkerPingTimeoutSeconds),
      i64("python_memory_admission_threshold_mb", &s->PythonMemoryAdmissionThresholdMB),
      i64("python_memory_sample_cache_seconds", &s->PythonMemorySampleCacheSeconds),
      i64("session_timeout_seconds", &s->SessionTimeoutSeconds),
  };
  return decodeObject(v, path, fields);
}

base::Error decodeTracing(const J& v, const std::string& path, TracingConfig* t) {
  const Field fields[] = {
      str("service_name", &t->ServiceName),
      str("endpoint", &t->Endpoint),
      str("envelope_public_key_pem", &t->EnvelopePublicKeyPEM),
      str("envelope_iv", &t->EnvelopeIV),
      str("flush_interval", &t->FlushInterval),
      str("flush_jitter", &t->FlushJitter),
      i64("size_trigger_bytes", &t->SizeTriggerBytes),
      i64("spill_max_bytes", &t->SpillMaxBytes),
      str("spill_dir", &t->SpillDir),
      str("http_timeout", &t->HTTPTimeout),
      optI64("max_retries", &t->MaxRetries),
  };
  return decodeObject(v, path, fields);
}

base::Error decodeConfig(const J& v, Config* c) {
  const Field server[] = {str("transport", &c->Server.Transport), str("host", &c->Server.Host),
                          i64("port", &c->Server.Port)};
  const Field network[] = {str("host_overrides_source", &c->Network.HostOverridesSource)};
  const Field snip[] = {i64("gap_minutes", &c->Compact.CacheExpireSnip.GapMinutes),
                        i64("keep_recent", &c->Compact.CacheExpireSnip.KeepRecent)};
  const Field compact[] = {section(
      "cache_expire_snip", [&](const J& s, const std::string& p) { return decodeObject(s, p, snip); })};
  const Field agent[] = {i64("max_generate_times", &c->Agent.MaxGenerateTimes)};
  const Field auth[] = {str("auth_file", &c->Auth.AuthFilePath)};
  const Field backendAPI[] = {str("x_cc_region", &c->BackendAPI.XCCRegion)};
  const Field dw[] = {boolean("enabled", &c->DW.Enabled)};
  const Field metrics[] = {boolean("disabled", &c->Metrics.Disabled), str("endpoint", &c->Metrics.Endpoint),
                           i64("flush_interval_seconds", &c->Metrics.FlushIntervalSeconds)};
  const Field dump[] = {boolean("enabled", &c->Debug.LLMRequestDump.Enabled),
                        str("output_dir", &c->Debug.LLMRequestDump.OutputDir)};
  const Field fault[] = {boolean("enabled", &c->Debug.FaultInjection.Enabled),
                         str("error_code", &c->Debug.FaultInjection.ErrorCode),
                         i64("intercept_limit", &c->Debug.FaultInjection.InterceptLimit)};
  const Field debug[] = {
      section("llm_request_dump", [&](const J& s, const std::string& p) { return decodeObject(s, p, dump); }),
      section("fault_injection", [&](const J& s, const std::string& p) { return decodeObject(s, p, fault); }),
  };
  const Field remoteLog[] = {str("level", &c->RemoteLog.Level)};

  auto sub = [](std::span<const Field> fields) {
    return [fields](const J& s, const std::string& p) { return decodeObject(s, p, fields); };
  };

  const Field fields[] = {
      section("llm", [&](const J& s, const std::string& p) { return decodeLLM(s, p, &c->LLM); }),
      section("runtime_api",
              [&](const J& s, const std::string& p) { return decodeRuntimeAPI(s, p, &c->RuntimeAPI); }),
      section("server", sub(server)),
      section("network", sub(network)),
      section("sandbox", [&](const J& s, const std::string& p) { return decodeSandbox(s, p, &c->Sandbox); }),
      section("compact", sub(compact)),
      section("agent", sub(agent)),
      section("auth", sub(auth)),
      section("backend_api", sub(backendAPI)),
      section("dw", sub(dw)),
      section("metrics", sub(metrics)),
      optSection<IMMemoryCompactConfig>(
          "im_memory_compact", &c->IMMemoryCompact,
          [](const J& s, const std::string& p, IMMemoryCompactConfig* m) -> base::Error {
            const Field model[] = {str("provider", &m->Model.Provider),
                                   str("model_name", &m->Model.ModelName)};
            const Field f[] = {
                i64("token_threshold", &m->TokenThreshold),
                section("model", [&](const J& x, const std::string& q) { return decodeObject(x, q, model); }),
            };
            return decodeObject(s, p, f);
          }),
      boolean("enable_message_group_reads", &c->EnableMessageGroupReads),
      str("orb_base_endpoint", &c->OrbBaseEndpoint),
      section("debug", sub(debug)),
      str("log_level", &c->LogLevel),
      str("log_dir", &c->LogDir),
      section("tracing", [&](const J& s, const std::string& p) { return decodeTracing(s, p, &c->Tracing); }),
      optSection<MemoryConfig>("memories", &c->Memories,
                               [](const J& s, const std::string& p, MemoryConfig* m) -> base::Error {
                                 const Field f[] = {
                                     optBool("skip_single_group_filter", &m->SkipSingleGroupFilter),
                                     optBool("generate_memories", &m->GenerateMemories),
                                     optI64("max_rollout_age_days", &m->MaxRolloutAgeDays),
                                     optI64("min_rollout_idle_hours", &m->MinRolloutIdleHours),
                                     optI64("min_rollout_group_length", &m->MinRolloutGroupLength),
                                     optI64("max_rollouts_per_startup", &m->MaxRolloutsPerStartup),
                                     optI64("max_raw_memories_for_consolidation",
                                            &m->MaxRawMemoriesForConsolidation),
                                     optI64("max_unused_days", &m->MaxUnusedDays),
                                     optI64("consolidation_interval_hours", &m->ConsolidationIntervalHours),
                                     optI64("max_message_tokens", &m->MaxMessageTokens),
                                 };
                                 return decodeObject(s, p, f);
                               }),
      optSection<MyQuilloConfig>("my_quillo", &c->MyQuillo,
                                 [](const J& s, const std::string& p, MyQuilloConfig* m) -> base::Error {
                                   const Field f[] = {
                                       i64("generation_interval_minutes", &m->GenerationIntervalMinutes)};
                                   return decodeObject(s, p, f);
                                 }),
      section("remote_log", sub(remoteLog)),
  };
  return decodeObject(v, "", fields);
}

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
  auto doc = base::json::ParseOrdered(*first);
  if (!doc) return std::unexpected(base::Errorf("parse config: %w", doc.error()));
  Config cfg = DefaultConfig();
  if (auto err = decodeConfig(*doc, &cfg)) return std::unexpected(base::Errorf("parse config: %w", err));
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
