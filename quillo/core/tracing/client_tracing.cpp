#include "quillo/core/tracing/client_tracing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>

#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "quillo/core/config.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::tracing {

namespace {

constexpr std::string_view kChatCompletionsPath = "/api/public/v1/agent-runtime/chat/completions";
constexpr std::string_view kAgentRuntimePath = "/api/public/v1/agent-runtime";
constexpr size_t kEnvelopeIVBytes = 16;

std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// pendingClientTracing is a start-up that waits for the backend's envelope.
struct pendingClientTracing {
  core::TracingConfig config;
  std::string dataDir;
  std::string clockEndpoint;
};

struct pendingSlot {
  std::mutex mu;
  std::optional<pendingClientTracing> value;
};

pendingSlot& pendingTracingSlot() {
  static pendingSlot slot;
  return slot;
}

void setPendingTracing(std::string dataDir, std::string clockEndpoint, core::TracingConfig cfg) {
  std::lock_guard g(pendingTracingSlot().mu);
  pendingTracingSlot().value =
      pendingClientTracing{std::move(cfg), std::move(dataDir), std::move(clockEndpoint)};
}

std::optional<pendingClientTracing> takePendingTracing() {
  std::lock_guard g(pendingTracingSlot().mu);
  std::optional<pendingClientTracing> out = std::move(pendingTracingSlot().value);
  pendingTracingSlot().value.reset();
  return out;
}

// A duration text of the backend's configuration is usable when it parses and passes check.
template <class Check>
bool usableDuration(const std::string& text, Check check) {
  auto d = base::ParseDuration(text);
  return d && check(*d);
}

// setQueryValue sets key to value in an encoded query, as a URL's query values are set: the parts
// that do not decode are dropped, and the result is written with its keys sorted.
std::string setQueryValue(std::string_view rawQuery, const std::string& key, const std::string& value) {
  std::map<std::string, std::vector<std::string>> values;
  for (std::string_view part : base::Split(rawQuery, "&")) {
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view k = part, v;
    if (size_t eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    auto dk = base::QueryUnescape(k);
    if (!dk) continue;
    auto dv = base::QueryUnescape(v);
    if (!dv) continue;
    values[*dk].push_back(*dv);
  }
  values[key] = {value};
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += base::QueryEscape(k);
      out += '=';
      out += base::QueryEscape(v);
    }
  }
  return out;
}

// unescapePath decodes a path's %-escapes; unlike a query component, "+" stays "+".
base::Result<std::string> unescapePath(std::string_view escaped) {
  std::string protectedPlus;
  protectedPlus.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '+') {
      protectedPlus += "%2B";
    } else {
      protectedPlus += c;
    }
  }
  return base::QueryUnescape(protectedPlus);
}

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct opensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// firstPEMBlock returns the bytes of the first PEM block of text, whatever its type.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, opensslFree> nameOwner(name), headerOwner(header);
  std::unique_ptr<unsigned char, opensslFree> dataOwner(data);
  ERR_clear_error();
  if (ok != 1 || !data || len < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

}  // namespace

bool TracingEnabled(const core::TracingConfig& cfg) { return !isBlank(cfg.Endpoint); }

TracingEnvelope LocalEnvelope(const core::TracingConfig& cfg) {
  return TracingEnvelope{.PublicKeyPEM = trimmedText(cfg.EnvelopePublicKeyPEM), .IV = cfg.EnvelopeIV};
}

base::Result<ClientConfig> ToClientConfig(const core::TracingConfig& cfg, std::string_view dataDir) {
  TracingEnvelope env = LocalEnvelope(cfg);
  return internal::toClientConfig(cfg, dataDir, env.PublicKeyPEM, env.IV);
}

namespace internal {

base::Error validateServerEnvelope(std::string_view publicKeyPEM, std::string_view iv) {
  auto der = firstPEMBlock(base::TrimSpace(publicKeyPEM));
  if (!der) return base::New("no PEM block");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, pkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  ERR_clear_error();
  if (!key) return base::Errorf("parse public key: %w", base::New("malformed public key"));
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return base::Errorf("parse public key: %w", base::New("trailing data after public key"));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::New("not an RSA public key");
  if (iv.size() != kEnvelopeIVBytes) {
    return base::Errorf("IV must be %d bytes, got %d", static_cast<int64_t>(kEnvelopeIVBytes),
                        static_cast<int64_t>(iv.size()));
  }
  return {};
}

SanitizedServerConfig sanitizeTracingServerConfig(const TracingServerConfig& server) {
  SanitizedServerConfig out;
  TracingServerConfig& clean = out.Clean;
  clean.ServiceName = trimmedText(server.ServiceName);

  const std::string key = trimmedText(server.Envelope.PublicKeyPEM);
  const std::string& iv = server.Envelope.IV;
  if (!key.empty() || !iv.empty()) {
    if (key.empty() || iv.empty()) {
      out.Unusable.push_back("envelope: public key and IV must be configured together");
    } else if (base::Error err = validateServerEnvelope(key, iv)) {
      out.Unusable.push_back("envelope:" + err.Text());
    } else {
      clean.Envelope = TracingEnvelope{.PublicKeyPEM = key, .IV = iv};
    }
  }

  const auto nonNegative = [](base::Duration d) { return d >= base::Duration::zero(); };
  const std::tuple<std::string_view, const std::string*, std::string*> durations[] = {
      {"flush_interval", &server.FlushInterval, &clean.FlushInterval},
      {"flush_jitter", &server.FlushJitter, &clean.FlushJitter},
      {"http_timeout", &server.HTTPTimeout, &clean.HTTPTimeout},
  };
  for (const auto& [name, from, to] : durations) {
    std::string text = trimmedText(*from);
    if (text.empty()) continue;
    if (!usableDuration(text, nonNegative)) {
      out.Unusable.emplace_back(name);
      continue;
    }
    *to = std::move(text);
  }
  if (std::string text = trimmedText(server.ClockSyncInterval); !text.empty()) {
    if (usableDuration(text, [](base::Duration d) { return d > base::Duration::zero(); })) {
      clean.ClockSyncInterval = std::move(text);
    } else {
      out.Unusable.emplace_back("clock_sync_interval");
    }
  }

  if (server.MaxRetries) {
    if (*server.MaxRetries < 0) {
      out.Unusable.emplace_back("max_retries");
    } else {
      clean.MaxRetries = server.MaxRetries;
    }
  }
  if (server.SizeTriggerBytes < 0) {
    out.Unusable.emplace_back("size_trigger_bytes");
  } else {
    clean.SizeTriggerBytes = server.SizeTriggerBytes;
  }
  if (server.SpillMaxBytes < 0) {
    out.Unusable.emplace_back("spill_max_bytes");
  } else {
    clean.SpillMaxBytes = server.SpillMaxBytes;
  }
  return out;
}

core::TracingConfig withServerConfig(const core::TracingConfig& local, const TracingServerConfig& clean) {
  core::TracingConfig merged = local;
  if (isBlank(local.ServiceName)) merged.ServiceName = clean.ServiceName;
  if (isBlank(local.EnvelopePublicKeyPEM) || local.EnvelopeIV.empty()) {
    merged.EnvelopePublicKeyPEM = clean.Envelope.PublicKeyPEM;
    merged.EnvelopeIV = clean.Envelope.IV;
  }
  if (local.FlushInterval.empty()) merged.FlushInterval = clean.FlushInterval;
  if (local.FlushJitter.empty()) merged.FlushJitter = clean.FlushJitter;
  if (local.HTTPTimeout.empty()) merged.HTTPTimeout = clean.HTTPTimeout;
  if (!local.MaxRetries && clean.MaxRetries) merged.MaxRetries = clean.MaxRetries;
  if (local.SizeTriggerBytes < 1) merged.SizeTriggerBytes = clean.SizeTriggerBytes;
  if (local.SpillMaxBytes < 1) merged.SpillMaxBytes = clean.SpillMaxBytes;
  return merged;
}

base::Result<ClientConfig> toClientConfig(const core::TracingConfig& cfg, std::string_view dataDir,
                                          std::string_view publicKeyPEM, std::string_view iv) {
  ClientConfig out;
  std::string endpoint = trimmedText(cfg.Endpoint);
  if (endpoint.empty()) return std::unexpected(base::New("tracing: endpoint is required"));
  std::string key = trimmedText(publicKeyPEM);
  if (key.empty()) return std::unexpected(base::New("tracing: envelope_public_key_pem is required"));
  if (iv.empty()) return std::unexpected(base::New("tracing: envelope_iv is required"));
  out.Endpoint = std::move(endpoint);
  out.ServiceName = trimmedText(cfg.ServiceName);
  out.EnvelopePublicKeyPEM = std::move(key);
  out.EnvelopeIV = std::string(iv);

  const std::tuple<std::string_view, const std::string*, base::Duration*> durations[] = {
      {"flush_interval", &cfg.FlushInterval, &out.FlushInterval},
      {"flush_jitter", &cfg.FlushJitter, &out.FlushJitter},
      {"http_timeout", &cfg.HTTPTimeout, &out.HTTPTimeout},
  };
  for (const auto& [name, text, to] : durations) {
    if (text->empty()) continue;
    auto d = base::ParseDuration(*text);
    if (!d) return std::unexpected(base::Errorf("tracing: %s: %w", name, d.error()));
    *to = *d;
  }
  if (cfg.SizeTriggerBytes > 0) out.SizeTriggerBytes = cfg.SizeTriggerBytes;
  if (cfg.SpillMaxBytes > 0) out.SpillMaxBytes = cfg.SpillMaxBytes;
  if (cfg.MaxRetries) out.MaxRetries = *cfg.MaxRetries;

  if (std::string spill = trimmedText(cfg.SpillDir); !spill.empty()) {
    out.SpillDir = std::move(spill);
  } else {
    std::string dir = trimmedText(dataDir);
    if (dir.empty()) dir = core::DefaultDataDir();
    out.SpillDir = base::fs::Join({dir, "tracing-spill"});
  }
  return out;
}

std::string backendClockEndpoint(std::string_view backendEndpoint, std::string_view region) {
  std::string endpoint = trimmedText(backendEndpoint);
  if (endpoint.empty())
    endpoint = quillo::internal::buildinfo::PublicAPIOrigin() + std::string(kChatCompletionsPath);
  auto u = base::ParseURL(endpoint);
  if (!u || u->host.empty()) return "";
  const std::string scheme = base::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return "";

  std::string path(base::TrimRight(u->EscapedPath(), "/"));
  if (!path.ends_with(kChatCompletionsPath)) return "";
  path.resize(path.size() - kChatCompletionsPath.size());
  path += kAgentRuntimePath;
  path += "/time";
  auto decoded = unescapePath(path);
  if (!decoded) return "";
  u->path = std::move(*decoded);
  u->raw_path = std::move(path);

  if (std::string r = trimmedText(region); !r.empty()) {
    u->raw_query = setQueryValue(u->raw_query, "x_cc_region", r);
  }
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

void ResetPendingClientTracingForTesting() { (void)takePendingTracing(); }

}  // namespace internal

namespace {

bool initClientTracing(const std::string& dataDir, std::string_view publicKeyPEM, std::string_view iv,
                       const std::string& clockEndpoint, base::Duration interval,
                       const core::TracingConfig& section) {
  auto settings = internal::toClientConfig(section, dataDir, publicKeyPEM, iv);
  if (!settings) {
    rer_over::pkg::logs::WithError(settings.error())
        ->Warn("tracing: config incomplete; client tracing disabled");
    return false;
  }
  if (base::Error err = Init(clockEndpoint, interval, *settings)) {
    rer_over::pkg::logs::WithError(err)->Warn("tracing: client tracer disabled");
    return false;
  }
  InjectTypedTracer(Tracer());
  RegisterModelMiddleware();
  InstallHTTPLogging();
  rer_over::pkg::logs::WithFields({"endpoint", settings->Endpoint, "spill_dir", settings->SpillDir,
                                   "flush_interval", base::FormatDuration(settings->FlushInterval)})
      ->Info("tracing: client tracing enabled");
  return true;
}

}  // namespace

void InitClientTracing(const core::Config* cfg, const std::string& dataDir) {
  if (!cfg) return;
  const core::TracingConfig& section = cfg->Tracing;
  if (!TracingEnabled(section)) {
    rer_over::pkg::logs::Info("tracing: endpoint unset; client tracing disabled");
    return;
  }
  std::string clockEndpoint =
      internal::backendClockEndpoint(cfg->LLM.Backend.Endpoint, cfg->BackendAPI.XCCRegion);
  TracingEnvelope env = LocalEnvelope(section);
  if (env.Configured()) {
    (void)initClientTracing(dataDir, env.PublicKeyPEM, env.IV, clockEndpoint, base::Duration::zero(),
                            section);
    return;
  }
  setPendingTracing(dataDir, std::move(clockEndpoint), section);
  rer_over::pkg::logs::WithFields({"endpoint", section.Endpoint})
      ->Info("tracing: envelope not configured locally; will fetch it from the server after login");
}

bool ClientTracingConfigPending() {
  std::lock_guard g(pendingTracingSlot().mu);
  return pendingTracingSlot().value.has_value();
}

bool ApplyClientTracingConfig(const TracingServerConfig& server) {
  internal::SanitizedServerConfig sanitized = internal::sanitizeTracingServerConfig(server);
  if (!sanitized.Unusable.empty()) {
    rer_over::pkg::logs::WithFields({"fields", base::Join(sanitized.Unusable, ",")})
        ->Warn("tracing: server tracing config has unusable fields; those keep the SDK default");
  }
  std::optional<pendingClientTracing> parked = takePendingTracing();
  if (!parked) return false;
  const TracingServerConfig& clean = sanitized.Clean;
  if (!clean.Envelope.Configured()) {
    rer_over::pkg::logs::Warn("tracing: server serves no usable envelope; client tracing stays disabled");
    return false;
  }
  core::TracingConfig merged = internal::withServerConfig(parked->config, clean);
  base::Duration interval = base::ParseDuration(clean.ClockSyncInterval).value_or(base::Duration::zero());
  return initClientTracing(parked->dataDir, trimmedText(merged.EnvelopePublicKeyPEM), merged.EnvelopeIV,
                           parked->clockEndpoint, interval, merged);
}

void ShutdownClientTracing(const base::Context& ctx) {
  if (base::Error err = Shutdown(ctx)) rer_over::pkg::logs::WithError(err)->Warn("tracing: shutdown failed");
}

}  // namespace quillo::core::tracing
