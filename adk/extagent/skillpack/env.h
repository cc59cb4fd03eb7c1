// The environment of skill processes: a fixed set of variables the host fills through the skills
// extension's configuration. A key the host leaves blank gets the placeholder "AdkDefault", so a
// skill always finds its variable set and tells "configured" from "not configured" by comparing.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/skillpack/invocation.h"

namespace adk::extagent::skillpack {

// EnvDefault is the value of every blank key after defaults.
inline constexpr std::string_view EnvDefault = "AdkDefault";

// EnvConfig holds one text per variable; Fields names each under its variable (YAML and JSON keys
// alike), in this order.
struct EnvConfig {
  std::string TmpQuUUID;
  std::string VeloSID;
  std::string VeloSIDLower;
  std::string ParleyAgentToken;
  std::string VeloAPIBase;
  std::string VeloV5APIBase;
  std::string PptxTranscoderBaseURL;  // the one key without a default
  std::string ServerBranch;
  std::string DocxTranscoderTimeout;
  std::string DocxNodeExe;
  std::string DocxLocalNodeCheckTimeout;
  std::string DocxTranscoderMaxRefBytes;
  std::string Output;
  std::string OutputDir;
  std::string NativeHostPort;
  std::string BrowserBrief;
  std::string BrowserRunID;
  std::string BrowserPluginMode;
  std::string BrowserInAppPort;
  std::string BrowserExecutablePath;
  std::string SessionID;
  std::string OrpaBrowserExecutablePath;
  std::string PapyraCliCDN;
  std::string PapyraSkillName;
  std::string ParleyClisPath;
  std::string PapyraCliVersion;
  std::string PapyraCliArch;
  std::string Private;
  std::string XOrigin;
  std::string VeloParleyPrefix;
  std::string VeloDocsAllowRoot;
  std::string PapyraCliPath;
  std::string Velo365AuthSkewSeconds;
  std::string Velo365SkillRoot;
  std::string Velo365SkillName;
  std::string Velo365CliName;
  std::string CloudIDE;

  static constexpr std::string_view kRecordName = "EnvConfig";
  static constexpr std::string_view kRecordPackage = "skillpack";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("TMP_QU_UUID", s.TmpQuUUID);
    v("VELO_SID", s.VeloSID);
    v("velo_sid", s.VeloSIDLower);
    v("PARLEY_AGENT_TOKEN", s.ParleyAgentToken);
    v("VELO_API_BASE", s.VeloAPIBase);
    v("VELO_V5_API_BASE", s.VeloV5APIBase);
    v("PPTX_TRANSCODER_BASE_URL", s.PptxTranscoderBaseURL);
    v("SERVER_BRANCH", s.ServerBranch);
    v("DOCX_TRANSCODER_TIMEOUT", s.DocxTranscoderTimeout);
    v("DOCX_NODE_EXE", s.DocxNodeExe);
    v("DOCX_LOCAL_NODE_CHECK_TIMEOUT", s.DocxLocalNodeCheckTimeout);
    v("DOCX_TRANSCODER_MAX_REF_BYTES", s.DocxTranscoderMaxRefBytes);
    v("OUTPUT", s.Output);
    v("OUTPUT_DIR", s.OutputDir);
    v("NATIVE_HOST_PORT", s.NativeHostPort);
    v("BROWSER_BRIEF", s.BrowserBrief);
    v("BROWSER_RUN_ID", s.BrowserRunID);
    v("BROWSER_PLUGIN_MODE", s.BrowserPluginMode);
    v("BROWSER_IN_APP_PORT", s.BrowserInAppPort);
    v("BROWSER_EXECUTABLE_PATH", s.BrowserExecutablePath);
    v("SESSION_ID", s.SessionID);
    v("ORPA_BROWSER_EXECUTABLE_PATH", s.OrpaBrowserExecutablePath);
    v("PAPYRA_CLI_CDN", s.PapyraCliCDN);
    v("PAPYRA_SKILL_NAME", s.PapyraSkillName);
    v("PARLEY_CLIS_PATH", s.ParleyClisPath);
    v("PAPYRA_CLI_VERSION", s.PapyraCliVersion);
    v("PAPYRA_CLI_ARCH", s.PapyraCliArch);
    v("PRIVATE", s.Private);
    v("X_ORIGIN", s.XOrigin);
    v("VELO_PARLEY_PREFIX", s.VeloParleyPrefix);
    v("VELO_DOCS_ALLOW_ROOT", s.VeloDocsAllowRoot);
    v("PAPYRA_CLI_PATH", s.PapyraCliPath);
    v("VELO365_AUTH_SKEW_SECONDS", s.Velo365AuthSkewSeconds);
    v("VELO365_SKILL_ROOT", s.Velo365SkillRoot);
    v("VELO365_SKILL_NAME", s.Velo365SkillName);
    v("VELO365_CLI_NAME", s.Velo365CliName);
    v("CLOUD_IDE", s.CloudIDE);
  }

  // Values maps every variable to its value after defaults (PPTX_TRANSCODER_BASE_URL as given).
  StringMap Values() const;
  // Validate checks nothing: every value is acceptable.
  base::Error Validate() const { return {}; }
  // With is a copy changed by each option in turn.
  EnvConfig With(std::initializer_list<std::function<void(EnvConfig&)>> opts) const;
  bool operator==(const EnvConfig&) const = default;
};

// EnvOption changes an EnvConfig in place.
using EnvOption = std::function<void(EnvConfig&)>;

// EnvKeys are the variable names in field order.
const std::vector<std::string_view>& EnvKeys();

namespace internal {

struct resolvedEnv {
  EnvConfig Config;
  std::vector<std::string> Blank;  // the keys that were blank, in field order
};

// resolveDefaults gives every blank key but PPTX_TRANSCODER_BASE_URL the placeholder; other values
// stay exactly as given.
resolvedEnv resolveDefaults(const EnvConfig& cfg);

}  // namespace internal
}  // namespace adk::extagent::skillpack
