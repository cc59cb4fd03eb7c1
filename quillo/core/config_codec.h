// The configuration file's records for the record codec: every key of config.json once, in the
// order the file is written, with the keys left out when empty.
#pragma once

#include "quillo/core/config.h"
#include "quillo/core/custom_model_codec.h"
#include "quillo/protocol/codec.h"

namespace base::record {

template <>
struct RecordTraits<quillo::core::BackendConfig> {
  static constexpr std::string_view Name = "BackendConfig";
  static constexpr std::string_view TypeName = "core.BackendConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("endpoint", s.Endpoint);
  }
};

template <>
struct RecordTraits<quillo::core::LLMConfig> {
  static constexpr std::string_view Name = "LLMConfig";
  static constexpr std::string_view TypeName = "core.LLMConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("backend", s.Backend);
    v("custom_models", s.CustomModels);
  }
};

template <>
struct RecordTraits<quillo::core::RuntimeAPIConfig> {
  static constexpr std::string_view Name = "RuntimeAPIConfig";
  static constexpr std::string_view TypeName = "core.RuntimeAPIConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("base_url", s.BaseURL);
    v("tob_base_url", s.ToBBaseUrl);
    v("enable_run_billing", Discarded<bool>);  // an old key, still accepted, then dropped
  }
};

template <>
struct RecordTraits<quillo::core::ServerConfig> {
  static constexpr std::string_view Name = "ServerConfig";
  static constexpr std::string_view TypeName = "core.ServerConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("transport", s.Transport);
    v("host", s.Host);
    v("port", s.Port);
  }
};

template <>
struct RecordTraits<quillo::core::NetworkConfig> {
  static constexpr std::string_view Name = "NetworkConfig";
  static constexpr std::string_view TypeName = "core.NetworkConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("host_overrides_source", s.HostOverridesSource, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::SandboxConfig> {
  static constexpr std::string_view Name = "SandboxConfig";
  static constexpr std::string_view TypeName = "core.SandboxConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("workdir", s.Workdir);
    v("workspace_folder", s.WorkspaceFolder, OmitEmpty);
    v("python_executable_path", s.PythonExecutablePath, OmitEmpty);
    v("python_runtime_root", s.PythonRuntimeRoot, OmitEmpty);
    v("bash_executable_path", s.BashExecutablePath, OmitEmpty);
    v("linux_sandbox_executable_path", s.LinuxSandboxExecutablePath, OmitEmpty);
    v("linux_network_namespace", s.LinuxNetworkNamespace, OmitEmpty);
    v("environment_allowlist", s.EnvironmentAllowlist, OmitEmpty);
    v("shown_credential_stores", s.ShownCredentialStores, OmitEmpty);
    v("hidden_credential_stores", s.HiddenCredentialStores, OmitEmpty);
    v("writable_home_entries", s.WritableHomeEntries, OmitEmpty);
    v("browser_in_app_port", s.BrowserInAppPort, OmitEmpty);
    v("node_path", s.NodePath, OmitEmpty);
    v("papyra_cli_path", s.PapyraCliPath, OmitEmpty);
    v("velo_cli_path", s.VeloCliPath, OmitEmpty);
    v("skill_variant", s.SkillVariant, OmitEmpty);
    v("timeout_seconds", s.Timeout);
    v("sleep_timeout_seconds", s.SleepTimeout);
    v("skill_list_context_timeout_seconds", s.SkillListContextTimeout);
    v("approval_timeout_seconds", s.ApprovalTimeout);
    v("timer_task_timeout_seconds", s.TimerTaskTimeout);
    v("max_output_bytes", s.MaxOutputBytes);
    v("python_worker_idle_reclaim_seconds", s.PythonWorkerIdleReclaimSeconds);
    v("python_warm_sessions", s.PythonWarmSessions, OmitEmpty);
    v("python_worker_supervisor_tick_seconds", s.PythonWorkerSupervisorTickSeconds);
    v("python_worker_ping_timeout_seconds", s.PythonWorkerPingTimeoutSeconds);
    v("python_memory_admission_threshold_mb", s.PythonMemoryAdmissionThresholdMB);
    v("python_memory_sample_cache_seconds", s.PythonMemorySampleCacheSeconds);
    v("session_timeout_seconds", s.SessionTimeoutSeconds);
  }
};

template <>
struct RecordTraits<quillo::core::CacheExpireSnipConfig> {
  static constexpr std::string_view Name = "CacheExpireSnipConfig";
  static constexpr std::string_view TypeName = "core.CacheExpireSnipConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("gap_minutes", s.GapMinutes);
    v("keep_recent", s.KeepRecent);
  }
};

template <>
struct RecordTraits<quillo::core::CompactConfig> {
  static constexpr std::string_view Name = "CompactConfig";
  static constexpr std::string_view TypeName = "core.CompactConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("cache_expire_snip", s.CacheExpireSnip);
  }
};

template <>
struct RecordTraits<quillo::core::AgentConfig> {
  static constexpr std::string_view Name = "AgentConfig";
  static constexpr std::string_view TypeName = "core.AgentConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("max_generate_times", s.MaxGenerateTimes, OmitEmpty);
    v("max_concurrent_runs", s.MaxConcurrentRuns, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::AuthConfig> {
  static constexpr std::string_view Name = "AuthConfig";
  static constexpr std::string_view TypeName = "core.AuthConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("auth_file", s.AuthFilePath, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::BackendAPIConfig> {
  static constexpr std::string_view Name = "BackendAPIConfig";
  static constexpr std::string_view TypeName = "core.BackendAPIConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("x_cc_region", s.XCCRegion, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::DWConfig> {
  static constexpr std::string_view Name = "DWConfig";
  static constexpr std::string_view TypeName = "core.DWConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
  }
};

template <>
struct RecordTraits<quillo::core::MetricsConfig> {
  static constexpr std::string_view Name = "MetricsConfig";
  static constexpr std::string_view TypeName = "core.MetricsConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("disabled", s.Disabled);
    v("endpoint", s.Endpoint, OmitEmpty);
    v("flush_interval_seconds", s.FlushIntervalSeconds, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::IMMemoryCompactModelConfig> {
  static constexpr std::string_view Name = "IMMemoryCompactModelConfig";
  static constexpr std::string_view TypeName = "core.IMMemoryCompactModelConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("provider", s.Provider, OmitEmpty);
    v("model_name", s.ModelName, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::IMMemoryCompactConfig> {
  static constexpr std::string_view Name = "IMMemoryCompactConfig";
  static constexpr std::string_view TypeName = "core.IMMemoryCompactConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("token_threshold", s.TokenThreshold, OmitEmpty);
    v("model", s.Model, OmitEmpty);  // a record is never empty: always written, as the peers do
  }
};

template <>
struct RecordTraits<quillo::core::LLMRequestDumpConfig> {
  static constexpr std::string_view Name = "LLMRequestDumpConfig";
  static constexpr std::string_view TypeName = "core.LLMRequestDumpConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("output_dir", s.OutputDir, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::FaultInjectionConfig> {
  static constexpr std::string_view Name = "FaultInjectionConfig";
  static constexpr std::string_view TypeName = "core.FaultInjectionConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("enabled", s.Enabled);
    v("error_code", s.ErrorCode, OmitEmpty);
    v("intercept_limit", s.InterceptLimit, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::DebugConfig> {
  static constexpr std::string_view Name = "DebugConfig";
  static constexpr std::string_view TypeName = "core.DebugConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("llm_request_dump", s.LLMRequestDump);
    v("fault_injection", s.FaultInjection);
  }
};

template <>
struct RecordTraits<quillo::core::TracingConfig> {
  static constexpr std::string_view Name = "TracingConfig";
  static constexpr std::string_view TypeName = "core.TracingConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("service_name", s.ServiceName, OmitEmpty);
    v("endpoint", s.Endpoint, OmitEmpty);
    v("envelope_public_key_pem", s.EnvelopePublicKeyPEM, OmitEmpty);
    v("envelope_iv", s.EnvelopeIV, OmitEmpty);
    v("flush_interval", s.FlushInterval, OmitEmpty);
    v("flush_jitter", s.FlushJitter, OmitEmpty);
    v("size_trigger_bytes", s.SizeTriggerBytes, OmitEmpty);
    v("spill_max_bytes", s.SpillMaxBytes, OmitEmpty);
    v("spill_dir", s.SpillDir, OmitEmpty);
    v("http_timeout", s.HTTPTimeout, OmitEmpty);
    v("max_retries", s.MaxRetries, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::MemoryConfig> {
  static constexpr std::string_view Name = "MemoryConfig";
  static constexpr std::string_view TypeName = "core.MemoryConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("skip_single_group_filter", s.SkipSingleGroupFilter, OmitEmpty);
    v("generate_memories", s.GenerateMemories, OmitEmpty);
    v("max_rollout_age_days", s.MaxRolloutAgeDays, OmitEmpty);
    v("min_rollout_idle_hours", s.MinRolloutIdleHours, OmitEmpty);
    v("min_rollout_group_length", s.MinRolloutGroupLength, OmitEmpty);
    v("max_rollouts_per_startup", s.MaxRolloutsPerStartup, OmitEmpty);
    v("max_raw_memories_for_consolidation", s.MaxRawMemoriesForConsolidation, OmitEmpty);
    v("max_unused_days", s.MaxUnusedDays, OmitEmpty);
    v("consolidation_interval_hours", s.ConsolidationIntervalHours, OmitEmpty);
    v("max_message_tokens", s.MaxMessageTokens, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::MyQuilloConfig> {
  static constexpr std::string_view Name = "MyQuilloConfig";
  static constexpr std::string_view TypeName = "core.MyQuilloConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("generation_interval_minutes", s.GenerationIntervalMinutes, OmitEmpty);
  }
};

template <>
struct RecordTraits<quillo::core::RemoteLogConfig> {
  static constexpr std::string_view Name = "RemoteLogConfig";
  static constexpr std::string_view TypeName = "core.RemoteLogConfig";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("level", s.Level, OmitEmpty);
  }
};

// The broker registrar and socket directory are set at run time and never part of the file.
template <>
struct RecordTraits<quillo::core::Config> {
  static constexpr std::string_view Name = "Config";
  static constexpr std::string_view TypeName = "core.Config";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("llm", s.LLM);
    v("runtime_api", s.RuntimeAPI);
    v("server", s.Server);
    v("network", s.Network);
    v("sandbox", s.Sandbox);
    v("compact", s.Compact);
    v("agent", s.Agent);
    v("auth", s.Auth);
    v("backend_api", s.BackendAPI);
    v("dw", s.DW);
    v("metrics", s.Metrics);
    v("im_memory_compact", s.IMMemoryCompact, OmitEmpty);
    v("enable_message_group_reads", s.EnableMessageGroupReads, OmitEmpty);
    v("orb_base_endpoint", s.OrbBaseEndpoint, OmitEmpty);
    v("debug", s.Debug);
    v("log_level", s.LogLevel, OmitEmpty);
    v("log_dir", s.LogDir, OmitEmpty);
    v("tracing", s.Tracing);
    v("memories", s.Memories, OmitEmpty);
    v("my_quillo", s.MyQuillo, OmitEmpty);
    v("remote_log", s.RemoteLog);
  }
};

}  // namespace base::record
