// The server's configuration file (config.json): its record with the built-in defaults, the default
// locations, the log directory rule, loading with validation, and saving (crash-safe, mode 0600).
// A header that only names the record (a pointer, a reference, a shared_ptr) includes
// config_fwd.h instead, and a custom model's entry is in custom_model_config.h: a new key changes
// this header and rebuilds what includes it, not every unit that passes a configuration on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillo/core/broker_session.h"
#include "quillo/core/config_fwd.h"
#include "quillo/core/custom_model_config.h"

namespace quillo::core {

struct BackendConfig {
  std::string Endpoint;
  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

struct LLMConfig {
  BackendConfig Backend;
  // Absent (written null) is distinct from an empty list (written []), as in the file.
  std::optional<std::vector<CustomModelConfig>> CustomModels;
  friend bool operator==(const LLMConfig&, const LLMConfig&) = default;
};

struct RuntimeAPIConfig {
  std::string BaseURL;
  std::string ToBBaseUrl;
  friend bool operator==(const RuntimeAPIConfig&, const RuntimeAPIConfig&) = default;
};

struct ServerConfig {
  std::string Transport;
  std::string Host;
  int64_t Port = 0;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct NetworkConfig {
  std::string HostOverridesSource;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// SandboxConfig: durations are whole seconds, sizes whole bytes or megabytes, as the keys say.
struct SandboxConfig {
  // Commands are confined wherever the platform sandbox works; "enabled": false turns it off.
  bool Enabled = true;
  std::string Workdir;
  std::string WorkspaceFolder;
  std::string PythonExecutablePath;
  std::string PythonRuntimeRoot;
  std::string BashExecutablePath;
  // LinuxSandboxExecutablePath is the bubblewrap program that confines sandboxed commands on Linux
  // (empty: /usr/bin/bwrap; a bare name is looked up in /usr/bin alone); resolved and opened once
  // at the start, refused unless it and its folders are root's and writable by no one else.
  std::string LinuxSandboxExecutablePath;
  // LinuxNetworkNamespace gives every sandboxed command a network namespace of its own, its open
  // network through the server's proxy, even where the kernel's Landlock could keep it from the
  // host's abstract sockets in the host's namespace (which is what happens by default).
  bool LinuxNetworkNamespace = false;
  // EnvironmentAllowlist names variables of the server's environment that confined commands and
  // cells inherit beyond the fixed allow-list (PATH, HOME, LANG, the proxies, ...); a value that
  // carries URL user information is dropped all the same.
  std::vector<std::string> EnvironmentAllowlist;
  // ShownCredentialStores names, separated by commas, the credential stores of the home the
  // sandbox shows although it hides them by default (".aws,.kube": the texts of
  // adk::sandbox::policy::DefaultCredentialStores).
  std::string ShownCredentialStores;
  // HiddenCredentialStores names, separated by commas, more credential stores the sandbox hides
  // (paths relative to the home, or absolute: ".config/acme/token"), beside the well-known ones.
  std::string HiddenCredentialStores;
  // WritableHomeEntries names, separated by commas, entries of the home (".cache,.npm": one path
  // element each) that a sandbox whose writable roots hold the home leaves writable; it holds
  // every other entry whose name begins with a dot read-only.
  std::string WritableHomeEntries;
  int64_t BrowserInAppPort = 0;
  std::string NodePath;
  std::string PapyraCliPath;
  std::string VeloCliPath;
  std::string SkillVariant = "local";
  int64_t Timeout = 30;
  int64_t SleepTimeout = 300;
  int64_t SkillListContextTimeout = 3;
  int64_t ApprovalTimeout = 120;
  int64_t TimerTaskTimeout = 15;
  int64_t MaxOutputBytes = 80000;
  int64_t PythonWorkerIdleReclaimSeconds = 300;
  // PythonWarmSessions: how many sessions keep warmed Python workers, the least recently used
  // retired first.
  int64_t PythonWarmSessions = 4;
  int64_t PythonWorkerSupervisorTickSeconds = 30;
  int64_t PythonWorkerPingTimeoutSeconds = 3;
  int64_t PythonMemoryAdmissionThresholdMB = 150;
  int64_t PythonMemorySampleCacheSeconds = 30;
  int64_t SessionTimeoutSeconds = 3300;
  friend bool operator==(const SandboxConfig&, const SandboxConfig&) = default;
};

struct CacheExpireSnipConfig {
  int64_t GapMinutes = 0;
  int64_t KeepRecent = 0;
  friend bool operator==(const CacheExpireSnipConfig&, const CacheExpireSnipConfig&) = default;
};

struct CompactConfig {
  CacheExpireSnipConfig CacheExpireSnip;
  friend bool operator==(const CompactConfig&, const CompactConfig&) = default;
};

struct AgentConfig {
  int64_t MaxGenerateTimes = 0;
  // MaxConcurrentRuns (agent.max_concurrent_runs) bounds how many agent runs run at once; a run
  // past it waits for a running one to end, in the order the runs came. 0 or absent: as many as
  // the open-file limit and the threads carry (runs::RunSlotsFor).
  int64_t MaxConcurrentRuns = 0;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

struct AuthConfig {
  std::string AuthFilePath;
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct BackendAPIConfig {
  std::string XCCRegion;
  friend bool operator==(const BackendAPIConfig&, const BackendAPIConfig&) = default;
};

struct DWConfig {
  bool Enabled = true;
  friend bool operator==(const DWConfig&, const DWConfig&) = default;
};

struct MetricsConfig {
  bool Disabled = false;
  std::string Endpoint;
  int64_t FlushIntervalSeconds = 0;
  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

struct IMMemoryCompactModelConfig {
  std::string Provider;
  std::string ModelName;
  friend bool operator==(const IMMemoryCompactModelConfig&, const IMMemoryCompactModelConfig&) = default;
};

struct IMMemoryCompactConfig {
  int64_t TokenThreshold = 0;
  IMMemoryCompactModelConfig Model;
  friend bool operator==(const IMMemoryCompactConfig&, const IMMemoryCompactConfig&) = default;
};

struct LLMRequestDumpConfig {
  bool Enabled = false;
  std::string OutputDir;
  friend bool operator==(const LLMRequestDumpConfig&, const LLMRequestDumpConfig&) = default;
};

struct FaultInjectionConfig {
  bool Enabled = false;
  std::string ErrorCode;
  int64_t InterceptLimit = 0;
  friend bool operator==(const FaultInjectionConfig&, const FaultInjectionConfig&) = default;
};

struct DebugConfig {
  LLMRequestDumpConfig LLMRequestDump;
  FaultInjectionConfig FaultInjection;
  friend bool operator==(const DebugConfig&, const DebugConfig&) = default;
};

// TracingConfig is the tracing section; durations are duration texts such as "300ms" or "1h30m".
struct TracingConfig {
  std::string ServiceName;
  std::string Endpoint;
  std::string EnvelopePublicKeyPEM;
  std::string EnvelopeIV;
  std::string FlushInterval;
  std::string FlushJitter;
  int64_t SizeTriggerBytes = 0;
  int64_t SpillMaxBytes = 0;
  std::string SpillDir;
  std::string HTTPTimeout;
  std::optional<int64_t> MaxRetries;  // absent keeps the export client's default; 0 is a value
  friend bool operator==(const TracingConfig&, const TracingConfig&) = default;
};

// MemoryConfig: every member is optional; absent means the memory pipeline's default.
struct MemoryConfig {
  std::optional<bool> SkipSingleGroupFilter;
  std::optional<bool> GenerateMemories;
  std::optional<int64_t> MaxRolloutAgeDays;
  std::optional<int64_t> MinRolloutIdleHours;
  std::optional<int64_t> MinRolloutGroupLength;
  std::optional<int64_t> MaxRolloutsPerStartup;
  std::optional<int64_t> MaxRawMemoriesForConsolidation;
  std::optional<int64_t> MaxUnusedDays;
  std::optional<int64_t> ConsolidationIntervalHours;
  std::optional<int64_t> MaxMessageTokens;
  friend bool operator==(const MemoryConfig&, const MemoryConfig&) = default;
};

struct MyQuilloConfig {
  int64_t GenerationIntervalMinutes = 0;  // 0: not set
  friend bool operator==(const MyQuilloConfig&, const MyQuilloConfig&) = default;
};

struct RemoteLogConfig {
  std::string Level;
  friend bool operator==(const RemoteLogConfig&, const RemoteLogConfig&) = default;
};

// Config is the configuration file's record. A Config is a plain value: copying it copies
// everything except the broker registrar, which is shared.
struct Config {
  LLMConfig LLM;
  RuntimeAPIConfig RuntimeAPI;
  ServerConfig Server;
  NetworkConfig Network;
  SandboxConfig Sandbox;
  CompactConfig Compact;
  AgentConfig Agent;
  AuthConfig Auth;
  BackendAPIConfig BackendAPI;
  DWConfig DW;
  MetricsConfig Metrics;
  std::optional<IMMemoryCompactConfig> IMMemoryCompact;
  bool EnableMessageGroupReads = false;
  std::string OrbBaseEndpoint;
  DebugConfig Debug;
  std::string LogLevel;
  std::string LogDir;
  TracingConfig Tracing;
  std::optional<MemoryConfig> Memories;
  std::optional<MyQuilloConfig> MyQuillo;
  RemoteLogConfig RemoteLog;

  // Set at run time while the velocli broker runs; never part of the file. Each session runtime
  // opens its own session on it.
  std::shared_ptr<BrokerRootRegistrar> VELOCLIBrokerRootRegistrar;

  friend bool operator==(const Config&, const Config&) = default;
};

// The largest number of whole minutes whose nanosecond count fits a signed 64-bit integer.
inline constexpr int64_t MaxMyQuilloGenerationIntervalMinutes = 153722867;

// DefaultConfig returns the built-in defaults: a key's constant default is its field's initialiser
// above; this adds only what is known at run time (the public API origin of the build, the
// credential file under the home folder) and writes the model list as an empty one.
Config DefaultConfig();

// DefaultDataDir is ~/.quillo (".quillo" when the home directory is unknown).
std::string DefaultDataDir();
// DefaultConfigPath is ~/.quillo/config.json ("config.json" when the home directory is unknown).
std::string DefaultConfigPath();
// DefaultAuthPath is ~/.quillo/auth.json ("auth.json" when the home directory is unknown).
std::string DefaultAuthPath();

// ResolveLogDir picks the log directory: the environment variable log_dir when non-empty, else the
// configuration's log_dir, else "logs" under DefaultDataDir. The server's data directory plays no
// part.
std::string ResolveLogDir(const Config* cfg);

// cloneConfig is a copy sharing nothing the caller could change; null gives DefaultConfig. An
// empty model list is copied as an absent one.
Config cloneConfig(const Config* cfg);

// CustomModelsOf is the model list of cfg, empty when absent.
const std::vector<CustomModelConfig>& CustomModelsOf(const Config& cfg);

// ConfigNotes is what a load noticed that is not an error: the caller logs it once the log is set up.
struct ConfigNotes {
  bool Missing = false;                  // no file at the path: the built-in defaults were taken
  std::vector<std::string> UnknownKeys;  // keys no setting declares ("llm.base_ur"), ignored
};

// LoadConfig reads and validates the file at path. A missing file gives DefaultConfig. A file that
// does not parse is named with the place: "parse config: PATH:LINE:COLUMN: ...".
base::Result<Config> LoadConfig(const std::string& path, ConfigNotes* notes = nullptr);

// SaveConfig replaces the file at path with cfg (two-space indentation, keys in declaration order),
// creating its directory with mode 0700; the file gets mode 0600. It does not validate.
base::Error SaveConfig(const std::string& path, const Config& cfg);

// DecodeConfig decodes text (one JSON value, then only white space) over DefaultConfig as
// LoadConfig decodes a file, without validating; errors read "parse config: ..." and name the
// place of a syntax error ("line 3, column 14", or "SOURCE:3:14" with a source). unknownKeys, when
// set, receives the keys that no setting declares.
base::Result<Config> DecodeConfig(std::string_view text, std::string_view source = {},
                                  std::vector<std::string>* unknownKeys = nullptr);

// WriteConfigFile replaces the file at path with data: a ".config-*.json" temporary file in the
// same directory (mode 0600), synced, renamed over path, mode 0600, then the directory synced. The
// directory must exist. The temporary file never outlives the call, unless the process is killed.
base::Error WriteConfigFile(const std::string& path, std::string_view data);

// IsConfigTempName reports whether name is one of WriteConfigFile's temporary files
// (".config-" + a decimal number + ".json").
bool IsConfigTempName(std::string_view name);

// ValidateConfig checks cfg and normalises it in place; it stops at the first failing rule.
base::Error ValidateConfig(Config* cfg);

}  // namespace quillo::core
